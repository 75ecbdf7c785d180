/*
 * Turns stored bytes into the resource a caller gets, peeling up to three layers: an outer IOz
 * packing, the "RDBH" wrapper and an IOz packing of the deciphered payload. DecodeResource handles
 * the first and reads the wrapper's tag, version and encryption word. DecryptResource then carries
 * on from the buffer position those reads left, so their order must match the layout.
 */
#include "rdb/store/ResourceDecode.h"

#include <vector>

#include "core/Assert.h"
#include "core/Debug.h"
#include "core/Tea.h"
#include "rdb/store/RDBFormats.h"

namespace {

constexpr const char* kCategory = "RDBSource";

// Unpacks IOz data in place; data without a tag stays. False when tagged data cannot be
// unpacked (delivering the packed bytes as the resource would be wrong).
bool UnpackInPlace(IOBuffer& buffer) {
  const uint64_t nPosition = buffer.GetPosition();
  // The position is compared first because the remaining size is unsigned and would wrap to a huge
  // value.
  if (nPosition > buffer.GetSize() || !HasCompressionTag(buffer.GetData() + nPosition, buffer.GetSize() - nPosition))
    return true;
  if (!buffer.Decompress()) return false;
  (void)buffer.Seek(0, IOSEEK_Start);
  return true;
}

}  // namespace

RDBFetchResult_e DecodeResource(ResourceBuffer& buffer, const ResourceID_t& id, uint32_t nRequestFlags) {
  if (buffer.IsFailed()) {
    dbPrint(DBLEVEL_Error, kCategory, "Tried to Decode a failed resource buffer %u:%u\n", id.m_nType, id.m_nInstance);
    return RDBFETCH_Failed;
  }
  // The raw flag spares only the outer packing: an "RDBH" resource that is not packed is still
  // decrypted, and its payload unpacked.
  if (!(nRequestFlags & RESMNGRFLAG_Raw) && !UnpackInPlace(buffer)) return RDBFETCH_Failed;
  // Taken after unpacking, which moves the position to 0, so a resource without the wrapper is
  // rewound to its real start.
  uint64_t nStart = buffer.GetPosition();
  uint32_t nTag = buffer.ReadU32();
  if (buffer.HasError() || nTag != RDBH_Tag) {
    // Data shorter than a tag, such as "ab", sets the read error, yet it is a valid plain
    // resource.
    buffer.ClearError();
    (void)buffer.Seek(static_cast<int64_t>(nStart), IOSEEK_Start);
    return RDBFETCH_Ok;  // plain resource
  }
  uint32_t nVersion = buffer.ReadU32();
  if (nVersion != RDBH_Version) {
    dbPrint(DBLEVEL_Error, kCategory, "Resources %u:%u has unknown RDBH version %d\n", id.m_nType, id.m_nInstance,
            static_cast<int>(nVersion));
    return RDBFETCH_Failed;
  }
  uint32_t nEncryption = buffer.ReadU32();
  if (buffer.HasError() || (nEncryption & 0xF) != RDBH_EncryptionTea) {
    dbPrint(DBLEVEL_Error, kCategory, "Resources %u:%u has unknown encryption %d\n", id.m_nType, id.m_nInstance,
            static_cast<int>(nEncryption & 0xF));
    return RDBFETCH_Failed;
  }
  RDBFetchResult_e nResult = DecryptResource(id, buffer);
  if (nResult != RDBFETCH_Ok) {
    dbPrint(DBLEVEL_Error, kCategory, "Failed to decrypt resources %u:%u\n", id.m_nType, id.m_nInstance);
  }
  return nResult;
}

RDBFetchResult_e DecryptResource(const ResourceID_t& id, ResourceBuffer& buffer) {
  if (id.GetDecryptionKey().IsNull()) {
    AssertFailedFormat("!cID.GetDecryptionKey().IsNull()", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak,
                       "Resource %u:%u does not have a decryption key", id.m_nType, id.m_nInstance);
    // Emptied so that enciphered bytes are not delivered under RDBFETCH_Ok.
    buffer.Reset();
    return RDBFETCH_Ok;
  }
  uint32_t nRealSize = buffer.ReadU32();
  (void)buffer.ReadU32();  // reserved
  if (buffer.HasError()) return RDBFETCH_Failed;
  const uint8_t* pCipher = buffer.GetData() + buffer.GetPosition();
  uint64_t nCipherSize = buffer.GetSize() - buffer.GetPosition();
  uint64_t nPlainSize = (nCipherSize + 7) & ~uint64_t { 7 };  // whole pairs
  // With 67 cipher bytes the limit is 72. A larger real size would make the later SetSize grow the
  // buffer past what was deciphered.
  if (nRealSize > nPlainSize) return RDBFETCH_Failed;

  IOBuffer plain;
  if (!plain.SetSize(nPlainSize)) return RDBFETCH_Failed;
  uint8_t* pPlain = plain.GetData();
  const uint32_t* pKey = id.GetDecryptionKey().m_aWords;
  // A word that runs past the end of the data reads as zero, as a short typed read does.
  auto word = [&](uint64_t nOffset) { return nOffset + 4 <= nCipherSize ? LoadLE32(pCipher + nOffset) : 0u; };
  for (uint64_t nOffset = 0; nOffset < nPlainSize; nOffset += 8) {
    uint32_t v[2] = { word(nOffset), word(nOffset + 4) };
    TeaDecipher(v, pKey);
    StoreLE32(pPlain + nOffset, v[0]);
    StoreLE32(pPlain + nOffset + 4, v[1]);
  }
  (void)plain.SetSize(nRealSize);
  (void)plain.Seek(0, IOSEEK_Start);
  if (!UnpackInPlace(plain)) return RDBFETCH_Failed;
  (void)plain.Seek(0, IOSEEK_Start);
  // Replaces the IOBuffer part only; the reference count and the failed mark of the ResourceBuffer
  // stay as they are.
  static_cast<IOBuffer&>(buffer) = std::move(plain);
  return RDBFETCH_Ok;
}
