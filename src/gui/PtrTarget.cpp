#include "gui/PtrTarget.h"

#include "core/Assert.h"
#include "core/Debug.h"

void WeakPtrTarget_c::Release() {
  if (m_nCount.fetch_sub(1) == 1) delete this;
}

PtrTarget_c* WeakPtrTarget_c::LockTarget() {
  std::lock_guard<std::recursive_mutex> guard(m_Lock);
  PtrTarget_c* pTarget = m_pTarget;
  if (!pTarget) return nullptr;
  // Only a living object gains a reference: a count of 0 means its last reference is being
  // dropped right now (ReleasePtrRef waits for this lock before it deletes the object).
  int32_t nCount = pTarget->m_nReferenceCount.load();
  while (true) {
    if (nCount == PtrTarget_c::e_StaticMarker) {
      pTarget->AddRefStatic();
      return pTarget;
    }
    if (nCount <= 0) return nullptr;
    if (pTarget->m_nReferenceCount.compare_exchange_weak(nCount, nCount + 1)) return pTarget;
  }
}

PtrTarget_c::~PtrTarget_c() {
  if (WeakPtrTarget_c* pBlock = m_pWeakBlock.exchange(nullptr)) {
    {
      std::lock_guard<std::recursive_mutex> guard(pBlock->m_Lock);
      pBlock->m_pTarget = nullptr;
    }
    pBlock->Release();
  }
}

bool PtrTarget_c::DeleteThis() {
  delete this;
  return true;
}

void PtrTarget_c::ReleaseStatic() { AssertFailed("false", "PtrTarget", 224, 0); }
void PtrTarget_c::AddRefStatic() { AssertFailed("false", "PtrTarget", 225, 0); }
bool PtrTarget_c::AddRefThroughPrevious() {
  AddRefStatic();
  return true;
}
int32_t PtrTarget_c::GetStaticPtrCount() {
  AssertFailed("false", "PtrTarget", 227, 0);
  return 0;
}

void PtrTarget_c::AddPtrRef() {
  if (m_nReferenceCount.load() == e_StaticMarker) {
    AddRefStatic();
    return;
  }
  m_nReferenceCount.fetch_add(1);
}

void PtrTarget_c::ReleasePtr() {
  if (m_nReferenceCount.load() == e_StaticMarker) {
    ReleaseStatic();
    return;
  }
  if (m_nReferenceCount.fetch_sub(1) >= 2) return;
  ReleasePtrRef();
}

void PtrTarget_c::AdoptFirstPtr() {
  if (m_nReferenceCount.load() == e_StaticMarker) {
    OnFirstPointerStatic();
    return;
  }
  m_nReferenceCount.fetch_add(1);
  if (!(GetPtrCount() > e_PreInitRefCount)) {
    AssertFailed("( i_pcObj->GetPtrCount() > PtrTarget_c::e_PreInitRefCount )", "Ptr", 0, 0);
    return;  // an object adopted twice keeps the reference just taken rather than losing 10^9
  }
  m_nReferenceCount.fetch_sub(e_PreInitRefCount);
}

void PtrTarget_c::ReleasePtrRef() {
  int32_t nCount = GetPtrCount();
  if (nCount < 0) {
    dbPrint(DBLEVEL_Error, "PtrTarget", "PtrTarget_c::ReleasePtrRef(): Invalid refcount %d, should be >=0", nCount);
    AssertFailed("GetPtrCount() >= 0", "PtrTarget", 291, 0);
    return;  // deleting an object whose count went wrong would free it a second time
  }
  if (m_pNotifier && m_pNotifier->OnLastReference(this)) return;
  if (WeakPtrTarget_c* pBlock = m_pWeakBlock.load()) {
    // Weak references lock the block before they take a reference, so none can appear while
    // the object is deleted. The block outlives the deletion through the reference taken here.
    pBlock->AddRef();
    {
      std::lock_guard<std::recursive_mutex> guard(pBlock->m_Lock);
      if (m_nReferenceCount.load() != 0) {
        AssertFailed("vxAtomicRead( &m_nReferenceCount ) == 0", "PtrTarget", 296, 0);
      }
      m_nReferenceCount.fetch_add(1);
      DeleteThis();
    }
    pBlock->Release();
    return;
  }
  m_nReferenceCount.fetch_add(1);
  DeleteThis();
}

WeakPtrTarget_c* PtrTarget_c::GetWeakBlock() {
  WeakPtrTarget_c* pBlock = m_pWeakBlock.load();
  if (pBlock) return pBlock;
  auto* pNew = new WeakPtrTarget_c(this);
  if (m_pWeakBlock.compare_exchange_strong(pBlock, pNew)) return pNew;
  delete pNew;
  return pBlock;
}
