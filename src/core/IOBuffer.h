// IOBuffer: a growable memory stream; the base of downloaded bodies, resource buffers and
// bug-report parts. It owns its storage unless it was built over foreign memory. It can unpack
// its own contents when they start with "IOz1" (zlib) or "IOz2" (raw LZMA).
//
// IOMapping is an IOBuffer that remembers the file offset its contents were read from.
// Neither is thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/IOBase.h"

class IOFile;

// Storage grows in multiples of this.
constexpr uint64_t IOBUFFER_GrowStep = 65536;
// The tags of the compressed formats, as read with ReadU32 from a little-endian stream.
constexpr uint32_t IOBUFFER_TagIOz1 = 0x317A4F49;  // "IOz1"
constexpr uint32_t IOBUFFER_TagIOz2 = 0x327A4F49;  // "IOz2"

// The largest LZMA dictionary an "IOz2" stream may need: the packer never uses a larger one (it
// is xz's largest preset), and the decoders never allocate a larger one whatever the header
// says, so each unpacking holds at most this much besides its output.
constexpr uint32_t IOBUFFER_MaxLzmaDictionary = 64u << 20;
// The dictionary a decoder allocates for a header's dictionary size and unpacked size: never
// more than the data (a larger one is never used) nor IOBUFFER_MaxLzmaDictionary, at least 4 KiB.
uint32_t LzmaDecoderDictionary(uint32_t nHeaderDictionary, uint64_t nUnpackedSize);

// True when the bytes start with one of those tags.
bool HasCompressionTag(const void* pData, uint64_t nSize);
inline bool HasCompressionTag(std::string_view bytes) { return HasCompressionTag(bytes.data(), bytes.size()); }

class IOBuffer : public IOBase {
 public:
  // Own, empty storage; readable and writable.
  IOBuffer();
  // Over foreign memory, never freed and never grown (used read-only).
  IOBuffer(const void* pData, uint64_t nSize);
  ~IOBuffer() override;
  IOBuffer(const IOBuffer&) = delete;
  IOBuffer& operator=(const IOBuffer&) = delete;
  IOBuffer(IOBuffer&& other) noexcept;
  IOBuffer& operator=(IOBuffer&& other) noexcept;

  uint64_t Read(void* pBuffer, uint64_t n) override;
  uint64_t Write(const void* pBuffer, uint64_t n) override;
  uint64_t GetSize() override { return m_nSize; }
  // Grows the storage when needed; the position is not changed.
  bool SetSize(uint64_t nSize) override;
  uint64_t GetPosition() override { return m_nPosition; }
  // A negative result is clamped to 0.
  bool Seek(int64_t nOffset, int nOrigin) override;

  // Grows the storage to at least nCapacity. False with fixed storage or when memory runs out.
  [[nodiscard]] bool Reserve(uint64_t nCapacity);
  // Position and size 0, error bit cleared. With bFreeStorage owned storage is released and
  // the buffer becomes an ordinary growable one.
  void Clear(bool bFreeStorage = false);

  uint8_t* GetData() { return m_pData; }
  const uint8_t* GetData() const { return m_pData; }
  uint64_t GetCapacity() const { return m_nCapacity; }
  std::string_view View() const { return { reinterpret_cast<const char*>(m_pData), static_cast<size_t>(m_nSize) }; }

  // Unpacks the contents from the current position when they carry a compression tag; see the
  // .cpp. nLimit caps the unpacked size. False (contents unchanged) on other bytes or errors.
  [[nodiscard]] bool Decompress(uint64_t nLimit = UINT32_MAX);
  // Unpacks pSource into this buffer (replacing its contents); without a tag the source is
  // copied unchanged, at most nLimit bytes. Owned storage that is large enough is reused (a
  // failure then leaves the buffer empty); otherwise a failure leaves it unchanged.
  [[nodiscard]] bool DecompressFrom(const void* pSource, uint64_t nSourceSize, uint64_t nLimit = UINT32_MAX);

  // Reads a whole file (size = file size, position 0).
  [[nodiscard]] static bool LoadFile(IOBuffer& buffer, const char* pzName, bool bExplicitPath);
  // Writes the whole buffer to a file (recreated, explicit path).
  [[nodiscard]] static bool SaveFile(IOBuffer& buffer, const char* pzName);
  // Copies the whole source from its start in 64 KiB chunks, then restores its position.
  static bool CopyStream(IOBase& source, IOBase& destination);

 protected:
  // Takes over malloc'd storage.
  void Adopt(uint8_t* pData, uint64_t nSize, uint64_t nCapacity);

 private:
  void FreeStorage();

  uint8_t* m_pData { nullptr };
  uint64_t m_nPosition { 0 };
  uint64_t m_nSize { 0 };
  uint64_t m_nCapacity { 0 };
};

class IOMapping : public IOBuffer {
 public:
  // Clears the buffer (keeping its storage), reads nSize bytes at nOffset of the file and
  // records the offset. True only when all of them arrived; sizes of 4 GiB or more are refused.
  [[nodiscard]] bool ReadWindow(IOFile& file, uint64_t nOffset, uint64_t nSize);
  uint64_t GetFileOffset() const { return m_nFileOffset; }
  void SetFileOffset(uint64_t nOffset) { m_nFileOffset = nOffset; }
  void Clear(bool bFreeStorage = false) {
    IOBuffer::Clear(bFreeStorage);
    m_nFileOffset = 0;
  }

 private:
  uint64_t m_nFileOffset { 0 };
};
