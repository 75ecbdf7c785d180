/*
 * Serves small reads from one in-memory block and refills it from the source on a miss. Seek moves
 * just the logical position; Read repositions the source right before reading it, so seeks inside
 * the current block cost no source call.
 */
#include "rdb/store/BufferedReader.h"

#include <algorithm>
#include <cstring>

BufferedReader_c::BufferedReader_c(IOBase& source, uint32_t nBlockSize)
    : m_Source(source), m_nBlockSize(std::max<uint32_t>(nBlockSize, 4096)) {
  m_nSourceSize = source.GetSize();
  m_nPosition = source.GetPosition();
  m_nBlockStart = m_nPosition;
  m_nState = IOSTATE_Readable;
}

uint64_t BufferedReader_c::Read(void* pBuffer, uint64_t n) {
  auto* pOut = static_cast<uint8_t*>(pBuffer);
  uint64_t nDone = 0;
  while (nDone < n) {
    // Serve what the current block holds.
    if (m_nPosition >= m_nBlockStart && m_nPosition < m_nBlockStart + m_nBlockFill) {
      uint64_t nInBlock = m_nPosition - m_nBlockStart;
      uint64_t nCount = std::min(n - nDone, m_nBlockFill - nInBlock);
      memcpy(pOut + nDone, m_Block.data() + nInBlock, static_cast<size_t>(nCount));
      nDone += nCount;
      m_nPosition += nCount;
      continue;
    }
    if (m_nPosition >= m_nSourceSize) break;
    uint64_t nWanted = n - nDone;
    if (!m_Source.Seek(static_cast<int64_t>(m_nPosition), IOSEEK_Start)) break;
    m_Source.ClearError();
    // What is still missing decides: with 4096-byte blocks, a 5000-byte read that finds 96 bytes
    // in the block takes the other 4904 directly. The block is left as it was and can still serve
    // its range.
    if (nWanted >= m_nBlockSize) {
      // Large reads bypass the block.
      uint64_t nCount = m_Source.Read(pOut + nDone, nWanted);
      nDone += nCount;
      m_nPosition += nCount;
      break;
    }
    // The block is never larger than what is left of the source (small files stay cheap).
    uint64_t nFill = std::min<uint64_t>(m_nBlockSize, m_nSourceSize - m_nPosition);
    if (m_Block.size() < nFill) m_Block.resize(static_cast<size_t>(nFill));
    m_nBlockStart = m_nPosition;
    m_nBlockFill = m_Source.Read(m_Block.data(), nFill);
    if (m_nBlockFill == 0) break;
  }
  // A shortfall sets the error bit, also at the end of the source; the bytes that did arrive are
  // counted and the position stands after them.
  if (nDone < n) SetError();
  return nDone;
}

uint64_t BufferedReader_c::Write(const void*, uint64_t) {
  SetError();
  return 0;
}

bool BufferedReader_c::Seek(int64_t nOffset, int nOrigin) {
  int64_t nBase = nOrigin == IOSEEK_Start     ? 0
                  : nOrigin == IOSEEK_Current ? static_cast<int64_t>(m_nPosition)
                                              : static_cast<int64_t>(m_nSourceSize);
  int64_t nTarget = nBase + nOffset;
  // A target beyond the end is accepted; the next read of at least one byte then returns 0.
  if (nTarget < 0) return false;
  m_nPosition = static_cast<uint64_t>(nTarget);
  return true;
}
