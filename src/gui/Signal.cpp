/*
 * Connects signals to slots through intrusive lists: a slot sits in the list of its signal and, if
 * it has a target, in the target's list too. Whichever side dies first deletes the slot, and the
 * slot unlinks itself from the other. Emissions register a guard on the stack, which Disconnect
 * and the signal's destructor adjust, so a called function may remove slots or delete the signal.
 */
#include "gui/Signal.h"

#include <stdexcept>

#include "core/Assert.h"
#include "core/MemoryManager.h"

namespace {

// One entry per emission running on this thread, innermost first. An emission remembers the
// slot it calls next, so that disconnecting that slot (or deleting the signal) during a call
// cannot make the walk touch freed memory.
struct EmitGuard_s {
  SlotBase* m_pCurrent { nullptr };
  SlotBase* m_pNext { nullptr };
  SignalBase_c* m_pSignal { nullptr };
  EmitGuard_s* m_pPrevious { nullptr };
};

// Guards are visible to their own thread only, so a signal must not be changed on one thread while
// another emits it.
thread_local EmitGuard_s* t_pEmitGuards = nullptr;

EmitGuard_s* GetThisThreadEmitGuardPtr() { return t_pEmitGuards; }

class EmitGuardScope_c {
 public:
  explicit EmitGuardScope_c(SignalBase_c* pSignal) {
    m_Guard.m_pSignal = pSignal;
    m_Guard.m_pPrevious = t_pEmitGuards;
    t_pEmitGuards = &m_Guard;
  }
  ~EmitGuardScope_c() {
    if (GetThisThreadEmitGuardPtr() != &m_Guard) {
      AssertFailed("GetThisThreadEmitGuardPtr() == this", "SignalBase", 0, 0);
    }
    t_pEmitGuards = m_Guard.m_pPrevious;
  }
  EmitGuardScope_c(const EmitGuardScope_c&) = delete;
  EmitGuardScope_c& operator=(const EmitGuardScope_c&) = delete;

  EmitGuard_s m_Guard;
};

}  // namespace

// ---- SlotBase ----------------------------------------------------------------------------------

void* SlotBase::operator new(size_t nSize) {
  // Every slot gets a block of the same fixed size, so a larger slot type would write past its
  // end.
  if (nSize > SIGNAL_SlotBlockSize) {
    AssertFailed("nSize <= SIGNAL_SlotBlockSize", "SignalSystem", 0, ASSERTFLAG_Fatal);
  }
  return MemAlloc(SIGNAL_SlotBlockSize, alignof(std::max_align_t), 0);
}

void SlotBase::operator delete(void* pBlock) { MemFree(pBlock); }

void SlotBase::Attach(SignalBase_c& signal, SignalTarget* pTarget) {
  m_Signal = &signal;
  // New slots go to the front: the latest connection is called first, and a slot added during an
  // emission is not reached by that walk.
  m_pNextInSignal = signal.m_pFirstSlot;
  if (m_pNextInSignal) m_pNextInSignal->m_pPreviousInSignal = this;
  signal.m_pFirstSlot = this;

  m_pTarget = pTarget;
  if (pTarget) {
    m_pNextInTarget = pTarget->m_pFirstSlot;
    if (m_pNextInTarget) m_pNextInTarget->m_pPreviousInTarget = this;
    pTarget->m_pFirstSlot = this;
  }
}

SlotBase::~SlotBase() {
  // Passes false because this slot is already being destroyed. After Disconnect with true,
  // m_Signal is null here and only the target's list is left to fix.
  if (m_Signal) m_Signal->Disconnect(this, false);
  if (m_pTarget) {
    if (m_pPreviousInTarget) {
      m_pPreviousInTarget->m_pNextInTarget = m_pNextInTarget;
    } else {
      m_pTarget->m_pFirstSlot = m_pNextInTarget;
    }
    if (m_pNextInTarget) m_pNextInTarget->m_pPreviousInTarget = m_pPreviousInTarget;
    m_pTarget = nullptr;
  }
}

// ---- SignalTarget ------------------------------------------------------------------------------

SignalTarget::~SignalTarget() {
  // Each slot unlinks itself from its signal and from this target.
  while (m_pFirstSlot) delete m_pFirstSlot;
}

// ---- SignalBase_c ------------------------------------------------------------------------------

SignalBase_c::~SignalBase_c() {
  // Nested emissions of the same signal each have a guard, so the loop goes through all of them.
  // It must run before the slots are deleted, as EmitRaw checks the cleared pointer after each
  // call.
  for (EmitGuard_s* pGuard = t_pEmitGuards; pGuard; pGuard = pGuard->m_pPrevious) {
    if (pGuard->m_pSignal == this) {
      pGuard->m_pSignal = nullptr;
      pGuard->m_pNext = nullptr;
      pGuard->m_pCurrent = nullptr;
    }
  }
  DisconnectAll();
}

void SignalBase_c::DisconnectAll() {
  while (m_pFirstSlot) Disconnect(m_pFirstSlot, true);
}

void SignalBase_c::Disconnect(SlotBase* pSlot, bool bDelete) {
  if (pSlot == nullptr) return;
  if (!(pSlot->m_Signal == this)) {
    AssertFailed("( slot->m_Signal == this )", "SignalSystem", 269, 0);
    return;
  }
  for (EmitGuard_s* pGuard = t_pEmitGuards; pGuard; pGuard = pGuard->m_pPrevious) {
    // If the first of three slots disconnects the second during its call, the walk goes on with
    // the third.
    if (pGuard->m_pNext == pSlot) pGuard->m_pNext = pSlot->m_pNextInSignal;
    if (pGuard->m_pCurrent == pSlot) pGuard->m_pCurrent = nullptr;
  }
  if (pSlot->m_pPreviousInSignal) {
    pSlot->m_pPreviousInSignal->m_pNextInSignal = pSlot->m_pNextInSignal;
  } else {
    m_pFirstSlot = pSlot->m_pNextInSignal;
  }
  if (pSlot->m_pNextInSignal) pSlot->m_pNextInSignal->m_pPreviousInSignal = pSlot->m_pPreviousInSignal;
  pSlot->m_pPreviousInSignal = nullptr;
  pSlot->m_pNextInSignal = nullptr;
  // Must be cleared before the delete, or the slot's destructor would call Disconnect again.
  pSlot->m_Signal = nullptr;
  if (bDelete) delete pSlot;
}

bool SignalBase_c::EmitRaw(void* const* apArgs, uint32_t nArgCount) {
  EmitGuardScope_c scope(this);
  EmitGuard_s& guard = scope.m_Guard;
  SlotBase* pSlot = m_pFirstSlot;
  while (pSlot) {
    guard.m_pCurrent = pSlot;
    guard.m_pNext = pSlot->m_pNextInSignal;
    // Typed connection guarantees the arity; a slot wanting more than was emitted is skipped.
    if (pSlot->m_nArity <= nArgCount) pSlot->Invoke(nullptr, apArgs);
    // Tested before anything else, because this object may no longer exist.
    if (guard.m_pSignal == nullptr) return false;  // the signal died during the call
    // The next slot comes from the guard, not from pSlot, which the call may have deleted.
    pSlot = guard.m_pNext;
  }
  return true;
}

// Calls only the front slot, the one connected last, and stores its result in pResult. With no
// slot, or one that wants more arguments than given, it throws; the scope still removes its guard.
// No member is touched after the call, so the signal may die during it.
void SignalBase_c::CallFirstRaw(void* pResult, void* const* apArgs, uint32_t nArgCount) {
  EmitGuardScope_c scope(this);
  SlotBase* pSlot = m_pFirstSlot;
  if (pSlot == nullptr || pSlot->m_nArity > nArgCount) throw std::runtime_error("pure virtual call to VFConnector");
  scope.m_Guard.m_pCurrent = pSlot;
  scope.m_Guard.m_pNext = pSlot->m_pNextInSignal;
  pSlot->Invoke(pResult, apArgs);
}
