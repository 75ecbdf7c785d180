// The layout of the companion's message exchange, shared by every process that takes part: the
// names of the two named objects and the byte layout of the shared memory. Both the collector
// (PelloraIPC_c) and any writer include this one header.
//
// Shared memory, 3,278,524 bytes, integers little-endian:
//   0    10 x int32   process id of each directory entry (0 = free; entry 0 is the owner's)
//   40   10 x int64   heartbeat of each entry, calendar time in whole seconds
//   120  uint32       change counter (a writer changes it after adding messages)
//   124  100 slots of 32,784 bytes: recipient (int32, 0 = empty), sequence number (int32),
//        message type (uint32), data length (uint32), 32,768 bytes of data
//
// IpcView_c reads and writes these fields in place. Every field access is a single atomic
// 32- or 64-bit load or store, so readers that do not hold the mutex (the heartbeat, the own
// directory entry, the change counter) never see a torn value; on this little-endian target
// that is also the layout's byte order. Slot contents are only touched under the named mutex.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace IpcLayout_n {

static_assert(std::endian::native == std::endian::little, "the exchange layout is little-endian");

inline constexpr uint32_t kObjectNumber = 44507;
inline constexpr const char* kMutexNameFormat = "PelloraIPCMutex-%u";
inline constexpr const char* kSharedMemoryNameFormat = "PelloraIPCSharedMemory-%u";

inline constexpr int kDirectoryEntryCount = 10;
inline constexpr int kFirstParticipantEntry = 1;  // entry 0 belongs to the owner
inline constexpr size_t kProcessIdOffset = 0;
inline constexpr size_t kHeartbeatOffset = 40;
inline constexpr size_t kChangeCounterOffset = 120;
inline constexpr size_t kSlotAreaOffset = 124;

inline constexpr int kSlotCount = 100;
inline constexpr size_t kSlotSize = 32784;
inline constexpr size_t kSlotRecipientOffset = 0;
inline constexpr size_t kSlotSequenceOffset = 4;
inline constexpr size_t kSlotTypeOffset = 8;
inline constexpr size_t kSlotDataLengthOffset = 12;
inline constexpr size_t kSlotDataOffset = 16;
inline constexpr size_t kSlotDataCapacity = 32768;

inline constexpr size_t kSharedMemorySize = 3278524;

static_assert(kHeartbeatOffset == kProcessIdOffset + kDirectoryEntryCount * 4);
static_assert(kChangeCounterOffset == kHeartbeatOffset + kDirectoryEntryCount * 8);
static_assert(kSlotSize == kSlotDataOffset + kSlotDataCapacity);
static_assert(kSharedMemorySize == kSlotAreaOffset + kSlotCount * kSlotSize);
// Atomic access needs natural alignment: the view is page-aligned, every int64 sits at a
// multiple of 8 and every slot at a multiple of 4.
static_assert(kHeartbeatOffset % 8 == 0 && kSlotAreaOffset % 4 == 0 && kSlotSize % 4 == 0);

// "PelloraIPCMutex-44507" and "PelloraIPCSharedMemory-44507" for the product's number. These are
// the names every participant passes to the platform layer, which makes each one the user's own
// (CompanionPlatform_n::SharedObjectName adds the user id: "/PelloraIPCMutex-44507-uid1000").
std::string MutexName(uint32_t nNumber = kObjectNumber);
std::string SharedMemoryName(uint32_t nNumber = kObjectNumber);

}  // namespace IpcLayout_n

// A view of a mapped exchange block. Does not own the memory.
class IpcView_c {
 public:
  IpcView_c() = default;
  explicit IpcView_c(uint8_t* pBase) : m_pBase(pBase) {}
  bool IsValid() const { return m_pBase != nullptr; }

  int32_t EntryProcessId(int nEntry) const {
    return Load32(IpcLayout_n::kProcessIdOffset + 4 * static_cast<size_t>(nEntry));
  }
  void SetEntryProcessId(int nEntry, int32_t nProcessId) {
    Store32(IpcLayout_n::kProcessIdOffset + 4 * static_cast<size_t>(nEntry), nProcessId);
  }
  int64_t EntryHeartbeat(int nEntry) const {
    return Load64(IpcLayout_n::kHeartbeatOffset + 8 * static_cast<size_t>(nEntry));
  }
  void SetEntryHeartbeat(int nEntry, int64_t nTime) {
    Store64(IpcLayout_n::kHeartbeatOffset + 8 * static_cast<size_t>(nEntry), nTime);
  }

  uint32_t ChangeCounter() const { return static_cast<uint32_t>(Load32(IpcLayout_n::kChangeCounterOffset)); }
  void SetChangeCounter(uint32_t nValue) { Store32(IpcLayout_n::kChangeCounterOffset, static_cast<int32_t>(nValue)); }

  int32_t SlotRecipient(int nSlot) const { return Load32(SlotOffset(nSlot) + IpcLayout_n::kSlotRecipientOffset); }
  int32_t SlotSequence(int nSlot) const { return Load32(SlotOffset(nSlot) + IpcLayout_n::kSlotSequenceOffset); }
  uint32_t SlotType(int nSlot) const {
    return static_cast<uint32_t>(Load32(SlotOffset(nSlot) + IpcLayout_n::kSlotTypeOffset));
  }
  uint32_t SlotDataLength(int nSlot) const {
    return static_cast<uint32_t>(Load32(SlotOffset(nSlot) + IpcLayout_n::kSlotDataLengthOffset));
  }
  const uint8_t* SlotData(int nSlot) const { return m_pBase + SlotOffset(nSlot) + IpcLayout_n::kSlotDataOffset; }
  uint8_t* SlotData(int nSlot) { return m_pBase + SlotOffset(nSlot) + IpcLayout_n::kSlotDataOffset; }

  // Fills a slot (the caller holds the mutex). `nLength` is at most kSlotDataCapacity.
  void FillSlot(int nSlot, int32_t nRecipient, int32_t nSequence, uint32_t nType, const void* pData, uint32_t nLength) {
    std::memcpy(SlotData(nSlot), pData, nLength);
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotSequenceOffset, nSequence);
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotTypeOffset, static_cast<int32_t>(nType));
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotDataLengthOffset, static_cast<int32_t>(nLength));
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotRecipientOffset, nRecipient);
  }
  // Writes the four header fields as they stand (tests build slots whose header lies).
  void SetSlotHeader(int nSlot, int32_t nRecipient, int32_t nSequence, uint32_t nType, uint32_t nLength) {
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotSequenceOffset, nSequence);
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotTypeOffset, static_cast<int32_t>(nType));
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotDataLengthOffset, static_cast<int32_t>(nLength));
    Store32(SlotOffset(nSlot) + IpcLayout_n::kSlotRecipientOffset, nRecipient);
  }
  // Sets recipient, sequence number, type and data length to 0 (the caller holds the mutex).
  void ClearSlot(int nSlot) { SetSlotHeader(nSlot, 0, 0, 0, 0); }

 private:
  static size_t SlotOffset(int nSlot) {
    return IpcLayout_n::kSlotAreaOffset + IpcLayout_n::kSlotSize * static_cast<size_t>(nSlot);
  }
  int32_t Load32(size_t nOffset) const {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(m_pBase + nOffset)).load(std::memory_order_acquire);
  }
  void Store32(size_t nOffset, int32_t nValue) {
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(m_pBase + nOffset)).store(nValue, std::memory_order_release);
  }
  int64_t Load64(size_t nOffset) const {
    return std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(m_pBase + nOffset)).load(std::memory_order_acquire);
  }
  void Store64(size_t nOffset, int64_t nValue) {
    std::atomic_ref<int64_t>(*reinterpret_cast<int64_t*>(m_pBase + nOffset)).store(nValue, std::memory_order_release);
  }

  uint8_t* m_pBase = nullptr;
};
