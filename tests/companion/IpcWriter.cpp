// A writer of the companion's exchange for the end-to-end tests: it plays the chat client's side,
// filling free slots under the same named mutex and changing the change counter afterwards.
//
//   pellora_ipc_writer MUTEX MEMORY send RECIPIENT SEQUENCE TYPE TEXT
//       one message; exit 2 when no slot is free
//   pellora_ipc_writer MUTEX MEMORY send-many RECIPIENT COUNT FIRST_SEQUENCE
//       COUNT messages "message <sequence>" of type 1 with ascending sequence numbers, waiting
//       for free slots; exit 3 when they do not all fit within 20 seconds
//   pellora_ipc_writer MUTEX MEMORY hold
//       takes the mutex, prints "locked" and keeps it until killed
// Exit 1 on a usage error or when the exchange cannot be opened.
#include "companion/CompanionPlatform.h"
#include "companion/IpcLayout.h"
#include "companion/SharedMemory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int FillFreeSlots(IpcView_c& view, int32_t nRecipient, int32_t& nNextSequence, int32_t nEndSequence, uint32_t nType,
                  const std::string* pFixedText) {
  int nFilled = 0;
  for (int nSlot = 0; nSlot < IpcLayout_n::kSlotCount && nNextSequence < nEndSequence; ++nSlot) {
    if (view.SlotRecipient(nSlot) != 0) continue;
    std::string text = pFixedText ? *pFixedText : "message " + std::to_string(nNextSequence);
    view.FillSlot(nSlot, nRecipient, nNextSequence, nType, text.data(), static_cast<uint32_t>(text.size()));
    ++nNextSequence;
    ++nFilled;
  }
  if (nFilled > 0) view.SetChangeCounter(view.ChangeCounter() + 1);
  return nFilled;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: pellora_ipc_writer MUTEX MEMORY send|send-many|hold ...\n");
    return 1;
  }
  SharedMemory_c shared;
  if (!shared.OpenMutex(argv[1]) || !shared.OpenMemory(argv[2])) {
    fprintf(stderr, "pellora_ipc_writer: cannot open the exchange\n");
    return 1;
  }
  IpcView_c view(shared.View());
  std::string command = argv[3];

  if (command == "hold") {
    if (!shared.Lock()) return 1;
    printf("locked\n");
    fflush(stdout);
    for (;;) CompanionPlatform_n::SleepMilliseconds(1000);
  }

  if (command == "send" && argc == 8) {
    int32_t nRecipient = atoi(argv[4]);
    int32_t nSequence = atoi(argv[5]);
    uint32_t nType = static_cast<uint32_t>(strtoul(argv[6], nullptr, 10));
    std::string text = argv[7];
    if (!shared.Lock()) return 1;
    int nFilled = FillFreeSlots(view, nRecipient, nSequence, nSequence + 1, nType, &text);
    shared.Unlock();
    return nFilled == 1 ? 0 : 2;
  }

  if (command == "send-many" && argc == 7) {
    int32_t nRecipient = atoi(argv[4]);
    int32_t nCount = atoi(argv[5]);
    int32_t nNextSequence = atoi(argv[6]);
    int32_t nEndSequence = nNextSequence + nCount;
    uint64_t nDeadline = CompanionPlatform_n::MonotonicMilliseconds() + 20000;
    while (nNextSequence < nEndSequence) {
      if (shared.Lock()) {
        FillFreeSlots(view, nRecipient, nNextSequence, nEndSequence, 1, nullptr);
        shared.Unlock();
      }
      if (nNextSequence >= nEndSequence) break;
      if (CompanionPlatform_n::MonotonicMilliseconds() > nDeadline) return 3;
      CompanionPlatform_n::SleepMilliseconds(2);
    }
    return 0;
  }

  fprintf(stderr, "pellora_ipc_writer: unknown command or wrong arguments\n");
  return 1;
}
