// Intrusive reference counting: PtrTarget_c is the base of every shared object, Ptr_c<T> the
// counted reference, WeakPtrTarget_c the shared block that weak references (WeakPtr_c<T>) hold.
//
// A new object starts with the count e_PreInitRefCount, so references taken and dropped while it
// is being constructed never delete it; adopting it into its first Ptr_c (Ptr_c<T>(new T) or
// MakePtr) brings the count down to 1. An object whose count is exactly e_StaticMarker does its
// own counting through the virtual static operations. Counts change only with atomic operations,
// so references may be taken and dropped on any thread; the object itself is not made
// thread-safe by this.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

class PtrTarget_c;

// Told when an object's count reaches 0 (before it is deleted). No object of this program has
// one; the hook is kept minimal.
class PtrTargetNotifier_c {
 public:
  virtual ~PtrTargetNotifier_c() = default;
  // True keeps the object alive (the notifier took it over); false lets it be deleted.
  virtual bool OnLastReference(PtrTarget_c* pTarget) = 0;
};

// The block weak references share with their object. It lives while the object or a weak
// reference holds it; its target pointer is cleared when the object dies.
class WeakPtrTarget_c {
 public:
  explicit WeakPtrTarget_c(PtrTarget_c* pTarget) : m_pTarget(pTarget) {}
  WeakPtrTarget_c(const WeakPtrTarget_c&) = delete;
  WeakPtrTarget_c& operator=(const WeakPtrTarget_c&) = delete;

  void AddRef() { m_nCount.fetch_add(1); }
  // Frees the block when the count reaches 0.
  void Release();
  // A new counted reference to the object, or nullptr once it is dying or dead.
  [[nodiscard]] PtrTarget_c* LockTarget();

 private:
  friend class PtrTarget_c;
  std::recursive_mutex m_Lock;
  std::atomic<int32_t> m_nCount { 1 };  // the object's own reference
  PtrTarget_c* m_pTarget;               // Guarded by m_Lock
};

class PtrTarget_c {
 public:
  enum : int32_t {
    e_PreInitRefCount = 1000000000,
    e_StaticMarker = 2000000000,
  };

  PtrTarget_c() = default;
  virtual ~PtrTarget_c();
  // Copies are new objects: they get a fresh count and no weak block.
  PtrTarget_c(const PtrTarget_c&) {}
  PtrTarget_c& operator=(const PtrTarget_c&) { return *this; }

  // Deletes the object; true. Null-safe as a static helper: DeleteObject(nullptr) is false.
  virtual bool DeleteThis();
  // The static-marker operations. The base raises an assertion for the first three: an object
  // that uses the marker must provide them.
  virtual void ReleaseStatic();
  virtual void AddRefStatic();
  virtual bool AddRefThroughPrevious();
  virtual int32_t GetStaticPtrCount();
  virtual void OnFirstPointerStatic() {}

  void AddPtrRef();
  void ReleasePtr();
  // The last reference is gone (or the count went wrong): notifier, weak block, delete.
  void ReleasePtrRef();
  // The first Ptr_c takes the object over (see the header comment).
  void AdoptFirstPtr();
  [[nodiscard]] int32_t GetPtrCount() const { return m_nReferenceCount.load(); }

  // The weak block, created on first use.
  [[nodiscard]] WeakPtrTarget_c* GetWeakBlock();
  void SetNotifier(PtrTargetNotifier_c* pNotifier) { m_pNotifier = pNotifier; }

 protected:
  // For objects that count themselves: sets the count to e_StaticMarker.
  void MakeStatic() { m_nReferenceCount.store(e_StaticMarker); }

 private:
  friend class WeakPtrTarget_c;
  std::atomic<WeakPtrTarget_c*> m_pWeakBlock { nullptr };
  std::atomic<int32_t> m_nReferenceCount { e_PreInitRefCount };
  PtrTargetNotifier_c* m_pNotifier { nullptr };
};

// A counted reference. Constructing from a raw pointer adopts a new object (its count must still
// hold e_PreInitRefCount); use FromExisting for an object that is already referenced.
template <class T>
class Ptr_c {
 public:
  Ptr_c() = default;
  Ptr_c(std::nullptr_t) {}
  explicit Ptr_c(T* pObject) : m_pObject(pObject) {
    if (m_pObject) m_pObject->AdoptFirstPtr();
  }
  Ptr_c(const Ptr_c& other) : m_pObject(other.m_pObject) {
    if (m_pObject) m_pObject->AddPtrRef();
  }
  template <class U>
  Ptr_c(const Ptr_c<U>& other) : m_pObject(other.Get()) {
    if (m_pObject) m_pObject->AddPtrRef();
  }
  Ptr_c(Ptr_c&& other) noexcept : m_pObject(std::exchange(other.m_pObject, nullptr)) {}
  ~Ptr_c() { Reset(); }

  Ptr_c& operator=(const Ptr_c& other) {
    if (other.m_pObject) other.m_pObject->AddPtrRef();
    T* pOld = std::exchange(m_pObject, other.m_pObject);
    if (pOld) pOld->ReleasePtr();
    return *this;
  }
  Ptr_c& operator=(Ptr_c&& other) noexcept {
    if (this != &other) {
      T* pOld = std::exchange(m_pObject, std::exchange(other.m_pObject, nullptr));
      if (pOld) pOld->ReleasePtr();
    }
    return *this;
  }

  // A new reference to an object that already has one.
  [[nodiscard]] static Ptr_c FromExisting(T* pObject) {
    Ptr_c ptr;
    ptr.m_pObject = pObject;
    if (pObject) pObject->AddPtrRef();
    return ptr;
  }

  void Reset() {
    if (T* pOld = std::exchange(m_pObject, nullptr)) pOld->ReleasePtr();
  }
  T* Get() const { return m_pObject; }
  T* operator->() const { return m_pObject; }
  T& operator*() const { return *m_pObject; }
  explicit operator bool() const { return m_pObject != nullptr; }
  friend bool operator==(const Ptr_c& a, const Ptr_c& b) { return a.m_pObject == b.m_pObject; }

 private:
  T* m_pObject { nullptr };
};

template <class T, class... Args>
[[nodiscard]] Ptr_c<T> MakePtr(Args&&... args) {
  return Ptr_c<T>(new T(std::forward<Args>(args)...));
}

// A reference that does not keep its object alive.
template <class T>
class WeakPtr_c {
 public:
  WeakPtr_c() = default;
  explicit WeakPtr_c(T* pObject) {
    if (pObject) {
      m_pBlock = pObject->GetWeakBlock();
      m_pBlock->AddRef();
    }
  }
  WeakPtr_c(const Ptr_c<T>& ptr) : WeakPtr_c(ptr.Get()) {}
  WeakPtr_c(const WeakPtr_c& other) : m_pBlock(other.m_pBlock) {
    if (m_pBlock) m_pBlock->AddRef();
  }
  WeakPtr_c& operator=(const WeakPtr_c& other) {
    if (other.m_pBlock) other.m_pBlock->AddRef();
    if (m_pBlock) m_pBlock->Release();
    m_pBlock = other.m_pBlock;
    return *this;
  }
  ~WeakPtr_c() {
    if (m_pBlock) m_pBlock->Release();
  }

  // A counted reference while the object lives; empty afterwards.
  [[nodiscard]] Ptr_c<T> Lock() const {
    Ptr_c<T> ptr;
    if (!m_pBlock) return ptr;
    PtrTarget_c* pTarget = m_pBlock->LockTarget();
    if (!pTarget) return ptr;
    ptr = Ptr_c<T>::FromExisting(static_cast<T*>(pTarget));
    pTarget->ReleasePtr();  // FromExisting took its own reference
    return ptr;
  }

 private:
  WeakPtrTarget_c* m_pBlock { nullptr };
};
