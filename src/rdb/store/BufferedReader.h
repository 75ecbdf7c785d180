// BufferedReader_c: a read-only IOBase over another stream (usually an IOFile) that reads it in
// large blocks, so that the index readers can decode small fields one by one without a system
// call per field. Reads of a block or more go straight to the source.
//
// The reader does not own the source; the source must not be used by anyone else while the
// reader is in use. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "core/IOBase.h"

class BufferedReader_c : public IOBase {
 public:
  explicit BufferedReader_c(IOBase& source, uint32_t nBlockSize = 262144);

  uint64_t Read(void* pBuffer, uint64_t n) override;
  // Read-only: writes fail and set the error bit.
  uint64_t Write(const void* pBuffer, uint64_t n) override;
  uint64_t GetSize() override { return m_nSourceSize; }
  bool SetSize(uint64_t) override { return false; }
  uint64_t GetPosition() override { return m_nPosition; }
  bool Seek(int64_t nOffset, int nOrigin) override;

  // Bytes between the position and the end of the source.
  uint64_t GetBytesLeft() const { return m_nPosition < m_nSourceSize ? m_nSourceSize - m_nPosition : 0; }

 private:
  IOBase& m_Source;
  uint64_t m_nSourceSize { 0 };
  uint64_t m_nPosition { 0 };    // logical position
  uint64_t m_nBlockStart { 0 };  // source offset of m_Block[0]
  std::vector<uint8_t> m_Block;  // the bytes last read, m_nBlockFill of them valid
  uint64_t m_nBlockFill { 0 };
  uint32_t m_nBlockSize;
};
