// The stream family for files and memory: IOBase is an abstract binary stream with typed
// little-endian reads and writes (big-endian when IOSTATE_SwapBytes is set), length-prefixed
// strings and a line reader.
//
// A short read or write sets the sticky error bit (IOSTATE_Error); typed reads then give 0.
// Callers check the results or HasError once per record. Streams are not thread-safe: each is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// clang-format off
enum : uint32_t {
  IOSTATE_Readable       = 0x1,
  IOSTATE_Writable       = 0x2,
  IOSTATE_Error          = 0x4,
  IOSTATE_SwapBytes      = 0x8,
  IOSTATE_FixedStorage   = 0x100,   // memory streams: storage cannot grow
  IOSTATE_ForeignStorage = 0x200,   // memory streams: storage belongs to someone else
  IOSTATE_PageStorage    = 0x400,   // memory streams: storage from the page allocator
  IOSTATE_SafeSave       = 0x4000,  // files: safe save in progress
};
// clang-format on

enum : int { IOSEEK_Start = 0, IOSEEK_Current = 1, IOSEEK_End = 2 };

class IOBase {
 public:
  virtual ~IOBase() = default;

  // Moves up to n bytes; returns the count moved. Fewer than n sets the error bit.
  virtual uint64_t Read(void* pBuffer, uint64_t n) = 0;
  virtual uint64_t Write(const void* pBuffer, uint64_t n) = 0;
  virtual uint64_t GetSize() = 0;
  virtual bool SetSize(uint64_t nSize) = 0;
  virtual uint64_t GetPosition() = 0;
  virtual bool Seek(int64_t nOffset, int nOrigin) = 0;

  // Length prefix (uint16 when bShortLength, else uint32) then the bytes. The length must be
  // below nBufferSize; the text is zero-terminated.
  [[nodiscard]] bool ReadString(char* pzBuffer, size_t nBufferSize, bool bShortLength);
  [[nodiscard]] bool ReadString(std::string& text, bool bShortLength);
  bool WriteString(std::string_view text, bool bShortLength);
  // Reads one line (see the .cpp for the line-end rules); false at the end of the stream.
  [[nodiscard]] bool ReadLine(char* pzBuffer, size_t nBufferSize, bool bKeepLineEnds);
  // The bytes of text, plus a zero byte when asked; an empty text writes nothing.
  bool WriteText(std::string_view text, bool bIncludeTerminator);
  // Exactly n bytes: text cut or padded with zero bytes.
  bool WriteFixed(std::string_view text, size_t n);

  bool ReadBool() { return ReadU8() != 0; }
  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  uint64_t ReadU64();
  float ReadFloat();
  double ReadDouble();
  int32_t ReadS32() { return static_cast<int32_t>(ReadU32()); }

  bool WriteBool(bool bValue) { return WriteU8(bValue ? 1 : 0); }
  bool WriteU8(uint8_t nValue);
  bool WriteU16(uint16_t nValue);
  bool WriteU32(uint32_t nValue);
  bool WriteU64(uint64_t nValue);
  bool WriteFloat(float fValue);
  bool WriteDouble(double fValue);

  uint32_t GetState() const { return m_nState; }
  bool HasError() const { return (m_nState & IOSTATE_Error) != 0; }
  void ClearError() { m_nState &= ~IOSTATE_Error; }
  void SetError() { m_nState |= IOSTATE_Error; }
  void SetSwapBytes(bool bSwap);
  bool IsEndOfStream() { return GetPosition() >= GetSize(); }

 protected:
  uint32_t m_nState { 0 };

 private:
  template <typename T>
  T ReadValue();
  template <typename T>
  bool WriteValue(T value);
};
