/*
 * Builds typed values, strings and lines on the virtual Read, Write and Seek of a stream. Numbers
 * pass through ReadValue and WriteValue, where the swap bit is applied; floating-point values and
 * string lengths take the same path as integers. A failed typed read yields 0, which is also a
 * valid value, so the string readers look at the error bit before they use a length. ReadLine
 * reads ahead in chunks and seeks back to the end of what it used.
 */
#include "core/IOBase.h"

#include <cstring>
#include <vector>

#include "core/Assert.h"

namespace {

// Works on a copy of the bytes, so T needs no shift operators: 0x11223344 becomes 0x44332211, and
// a one-byte value stays as it is.
template <typename T>
T ByteSwap(T value) {
  uint8_t bytes[sizeof(T)];
  memcpy(bytes, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
  memcpy(&value, bytes, sizeof(T));
  return value;
}

constexpr size_t kLineChunk = 8192;

}  // namespace

void IOBase::SetSwapBytes(bool bSwap) {
  if (bSwap) {
    m_nState |= IOSTATE_SwapBytes;
  } else {
    m_nState &= ~IOSTATE_SwapBytes;
  }
}

// Values are stored little-endian (the machine's order); the swap bit stores them big-endian.
template <typename T>
T IOBase::ReadValue() {
  T value;
  if (Read(&value, sizeof(T)) != sizeof(T)) return T(0);
  return (m_nState & IOSTATE_SwapBytes) ? ByteSwap(value) : value;
}

template <typename T>
bool IOBase::WriteValue(T value) {
  if (m_nState & IOSTATE_SwapBytes) value = ByteSwap(value);
  return Write(&value, sizeof(T)) == sizeof(T);
}

uint8_t IOBase::ReadU8() { return ReadValue<uint8_t>(); }
uint16_t IOBase::ReadU16() { return ReadValue<uint16_t>(); }
uint32_t IOBase::ReadU32() { return ReadValue<uint32_t>(); }
uint64_t IOBase::ReadU64() { return ReadValue<uint64_t>(); }
float IOBase::ReadFloat() {
  // Swapping is done on the integer; swapped bits held in a float could form a NaN whose bits
  // change when copied.
  uint32_t nBits = ReadU32();
  float fValue;
  memcpy(&fValue, &nBits, sizeof(fValue));
  return fValue;
}
double IOBase::ReadDouble() {
  uint64_t nBits = ReadU64();
  double fValue;
  memcpy(&fValue, &nBits, sizeof(fValue));
  return fValue;
}

bool IOBase::WriteU8(uint8_t nValue) { return WriteValue(nValue); }
bool IOBase::WriteU16(uint16_t nValue) { return WriteValue(nValue); }
bool IOBase::WriteU32(uint32_t nValue) { return WriteValue(nValue); }
bool IOBase::WriteU64(uint64_t nValue) { return WriteValue(nValue); }
bool IOBase::WriteFloat(float fValue) {
  uint32_t nBits;
  memcpy(&nBits, &fValue, sizeof(nBits));
  return WriteU32(nBits);
}
bool IOBase::WriteDouble(double fValue) {
  uint64_t nBits;
  memcpy(&nBits, &fValue, sizeof(nBits));
  return WriteU64(nBits);
}

bool IOBase::ReadString(char* pzBuffer, size_t nBufferSize, bool bShortLength) {
  uint32_t nLength = bShortLength ? ReadU16() : ReadU32();
  if (HasError() || nBufferSize == 0) return false;
  // The zero terminator needs a place too: a 16-byte buffer takes at most 15 characters.
  if (nLength >= nBufferSize) {
    AssertFailed("nLength < nDestSize", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak);
    pzBuffer[0] = '\0';
    SetError();
    return false;
  }
  bool bOk = Read(pzBuffer, nLength) == nLength;
  pzBuffer[bOk ? nLength : 0] = '\0';
  return bOk;
}

bool IOBase::ReadString(std::string& text, bool bShortLength) {
  uint32_t nLength = bShortLength ? ReadU16() : ReadU32();
  if (HasError()) return false;
  // Never trust the length: it must fit in what remains before anything is allocated.
  uint64_t nPosition = GetPosition();
  uint64_t nSize = GetSize();
  // Testing the position first keeps the subtraction from wrapping. At position 10 of 12 a length
  // of 3 is refused, as 2 bytes remain, and text keeps its old contents.
  if (nPosition > nSize || nLength > nSize - nPosition) {
    SetError();
    return false;
  }
  text.resize(nLength);
  return Read(text.data(), nLength) == nLength;
}

bool IOBase::WriteString(std::string_view text, bool bShortLength) {
  if (bShortLength) {
    if (text.size() > UINT16_MAX) return false;
    if (!WriteU16(static_cast<uint16_t>(text.size()))) return false;
  } else {
    if (text.size() > UINT32_MAX) return false;
    if (!WriteU32(static_cast<uint32_t>(text.size()))) return false;
  }
  return Write(text.data(), text.size()) == text.size();
}

bool IOBase::ReadLine(char* pzBuffer, size_t nBufferSize, bool bKeepLineEnds) {
  if (nBufferSize == 0) return false;
  pzBuffer[0] = '\0';
  uint64_t nStart = GetPosition();
  uint64_t nSize = GetSize();
  if (nStart >= nSize) return false;

  // Chunks never read past the end, so the last line does not set the error bit.
  char chunk[kLineChunk];
  size_t nStored = 0;      // characters in pzBuffer
  uint64_t nConsumed = 0;  // bytes of the stream taken by this line
  bool bDone = false;
  while (!bDone && nStored < nBufferSize - 1 && nStart + nConsumed < nSize) {
    uint64_t nRemaining = nSize - (nStart + nConsumed);
    // Asks for one byte more than the buffer has room for, so that a "\r\n" whose "\r" falls on
    // the last free place can still be seen whole within the chunk.
    size_t nWant = static_cast<size_t>(
        std::min<uint64_t>(std::min<uint64_t>(kLineChunk, nRemaining), nBufferSize - 1 - nStored + 1));
    // The look-ahead below may have moved the stream, so a chunk starts from the counted position.
    if (!Seek(static_cast<int64_t>(nStart + nConsumed), IOSEEK_Start)) break;
    size_t nGot = static_cast<size_t>(Read(chunk, nWant));
    if (nGot == 0) break;
    size_t i = 0;
    while (i < nGot && nStored < nBufferSize - 1) {
      char c = chunk[i];
      if (c == '\n' || c == '\r') {
        size_t nEndLength = 1;
        if (c == '\r') {
          // "\r\n" counts as one line end; the "\n" may lie in the next chunk.
          if (i + 1 < nGot) {
            if (chunk[i + 1] == '\n') nEndLength = 2;
          } else if (nStart + nConsumed + i + 1 < nSize) {
            // At the very end of the stream no look-ahead is made, since a short read would set
            // the error bit.
            char next = 0;
            if (Read(&next, 1) == 1 && next == '\n') nEndLength = 2;
          }
        }
        i += nEndLength;
        if (bKeepLineEnds) {
          pzBuffer[nStored++] = '\n';
          if (i > nGot) {  // the "\n" came from the following chunk
            nConsumed += 1;
            i = nGot;
          }
          continue;
        }
        bDone = true;
        break;
      }
      pzBuffer[nStored++] = c;
      ++i;
    }
    // For a "\r" at index 8191 of a full first chunk with its "\n" in the next, the count comes to
    // 8193.
    nConsumed += i;
  }
  // A full buffer ends the line early: with 4 bytes, "abcdef" gives "abc", and the seek below
  // leaves the stream at "d" for the next call.
  pzBuffer[nStored] = '\0';
  (void)Seek(static_cast<int64_t>(nStart + nConsumed), IOSEEK_Start);
  return true;
}

bool IOBase::WriteText(std::string_view text, bool bIncludeTerminator) {
  if (text.empty()) return true;
  if (Write(text.data(), text.size()) != text.size()) return false;
  if (bIncludeTerminator) return WriteU8(0);
  return true;
}

bool IOBase::WriteFixed(std::string_view text, size_t n) {
  size_t nText = std::min(text.size(), n);
  if (Write(text.data(), nText) != nText) return false;
  static const char kZeros[256] = {};
  // Padding goes out in parts of up to 256 bytes: 10 characters in a field of 600 are followed by
  // 256, 256 and 78 zeros.
  for (size_t nLeft = n - nText; nLeft > 0;) {
    size_t nPart = std::min(nLeft, sizeof(kZeros));
    if (Write(kZeros, nPart) != nPart) return false;
    nLeft -= nPart;
  }
  return true;
}
