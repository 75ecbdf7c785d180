// Typed signals and slots that cut themselves loose when either end dies.
//
// A signal (Signal_c<R(Args...)>) keeps a list of slots; connecting puts the new slot at the head
// of the signal's list and at the head of its target's list, so slots connected later run first.
// A slot (SlotFull0..SlotFull3) calls a member function of an object that derives from
// SignalTarget, with the first 0 to 3 of the signal's arguments. Deleting the signal deletes its
// slots; deleting the target deletes the slots bound to it; either may happen while the signal
// is being emitted (the emission skips deleted slots and stops when the signal itself dies).
//
// Slots are fixed-size blocks from the memory manager's small-block buckets. Signals, slots and
// targets belong to one thread; the emit guards that keep emissions safe are per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

class SignalBase_c;
class SignalTarget;

// Every slot type fits into one block of this size.
inline constexpr size_t SIGNAL_SlotBlockSize = 96;

class SlotBase {
 public:
  static void* operator new(size_t nSize);
  static void operator delete(void* pBlock);

  // Unlinks the slot from its signal and from its target.
  virtual ~SlotBase();
  // A new slot with the same target, function and object, connected to signal.
  virtual SlotBase* CloneOnto(SignalBase_c& signal) const = 0;
  // Calls the function with the first m_nArity arguments; apArgs[i] points to argument i (of the
  // slot's decayed argument type). pResult, when not null, receives the result.
  virtual void Invoke(void* pResult, void* const* apArgs) = 0;

  SignalBase_c* m_Signal { nullptr };
  SignalTarget* m_pTarget { nullptr };
  uint32_t m_nArity { 0 };
  SlotBase* m_pPreviousInSignal { nullptr };
  SlotBase* m_pNextInSignal { nullptr };
  SlotBase* m_pPreviousInTarget { nullptr };
  SlotBase* m_pNextInTarget { nullptr };

 protected:
  SlotBase() = default;
  SlotBase(const SlotBase&) = delete;
  SlotBase& operator=(const SlotBase&) = delete;
  // Links the slot at the head of both lists.
  void Attach(SignalBase_c& signal, SignalTarget* pTarget);
};

// An object that slots may call. Destroying it deletes every slot bound to it.
class SignalTarget {
 public:
  SignalTarget() = default;
  virtual ~SignalTarget();
  SignalTarget(const SignalTarget&) = delete;
  SignalTarget& operator=(const SignalTarget&) = delete;

  SlotBase* GetFirstSlot() const { return m_pFirstSlot; }

 private:
  friend class SlotBase;
  SlotBase* m_pFirstSlot { nullptr };
};

class SignalBase_c {
 public:
  SignalBase_c() = default;
  // Stops emissions of this signal on this thread, then disconnects and deletes every slot.
  ~SignalBase_c();
  SignalBase_c(const SignalBase_c&) = delete;
  SignalBase_c& operator=(const SignalBase_c&) = delete;

  // Unlinks the slot (it must belong to this signal); an emission of this thread that would call
  // it next moves on to its successor. bDelete deletes the slot.
  void Disconnect(SlotBase* pSlot, bool bDelete);
  void DisconnectAll();
  SlotBase* GetFirstSlot() const { return m_pFirstSlot; }
  bool IsConnected() const { return m_pFirstSlot != nullptr; }

 protected:
  // Calls every slot; false when the signal was destroyed during the emission ("interrupted").
  bool EmitRaw(void* const* apArgs, uint32_t nArgCount);
  // Calls the head slot alone. Throws std::runtime_error("pure virtual call to VFConnector")
  // when there is none or it wants more arguments than nArgCount.
  void CallFirstRaw(void* pResult, void* const* apArgs, uint32_t nArgCount);

 private:
  friend class SlotBase;
  SlotBase* m_pFirstSlot { nullptr };
};

namespace SignalDetail_n {

template <class... A>
struct TypeList {};

// True when the slot's argument types (decayed) are the first arguments of the signal.
template <class SlotList, class SignalList>
struct IsPrefix : std::false_type {};
template <class... S>
struct IsPrefix<TypeList<>, TypeList<S...>> : std::true_type {};
template <class A, class... As, class B, class... Bs>
struct IsPrefix<TypeList<A, As...>, TypeList<B, Bs...>>
    : std::bool_constant<std::is_same_v<std::decay_t<A>, std::decay_t<B>> &&
                         IsPrefix<TypeList<As...>, TypeList<Bs...>>::value> {};

}  // namespace SignalDetail_n

// The slot of a member function taking N arguments (N = sizeof...(A), 0 to 3).
template <class T, class R, class... A>
class SlotFull final : public SlotBase {
 public:
  using Function_t = R (T::*)(A...);

  SlotFull(SignalBase_c& signal, T* pObject, Function_t pFunction) : m_pObject(pObject), m_pFunction(pFunction) {
    static_assert(sizeof...(A) <= 3, "slots take at most three arguments");
    m_nArity = sizeof...(A);
    Attach(signal, pObject);
  }

  SlotBase* CloneOnto(SignalBase_c& signal) const override { return new SlotFull(signal, m_pObject, m_pFunction); }

  void Invoke(void* pResult, void* const* apArgs) override {
    InvokeWith(pResult, apArgs, std::index_sequence_for<A...> {});
  }

 private:
  template <size_t... I>
  void InvokeWith(void* pResult, void* const* apArgs, std::index_sequence<I...>) {
    // The call may delete this slot (its target or signal dies): nothing is read afterwards.
    T* pObject = m_pObject;
    Function_t pFunction = m_pFunction;
    if constexpr (std::is_void_v<R>) {
      (void)pResult;
      (pObject->*pFunction)(*static_cast<std::decay_t<A>*>(apArgs[I])...);
    } else if (pResult) {
      *static_cast<R*>(pResult) = (pObject->*pFunction)(*static_cast<std::decay_t<A>*>(apArgs[I])...);
    } else {
      (void)(pObject->*pFunction)(*static_cast<std::decay_t<A>*>(apArgs[I])...);
    }
  }

  T* m_pObject;
  Function_t m_pFunction;
};

template <class T, class R>
using SlotFull0 = SlotFull<T, R>;
template <class T, class R, class A1>
using SlotFull1 = SlotFull<T, R, A1>;
template <class T, class R, class A1, class A2>
using SlotFull2 = SlotFull<T, R, A1, A2>;
template <class T, class R, class A1, class A2, class A3>
using SlotFull3 = SlotFull<T, R, A1, A2, A3>;

template <class Signature>
class Signal_c;

template <class R, class... Args>
class Signal_c<R(Args...)> : public SignalBase_c {
 public:
  // Connects a member function of pObject (a SignalTarget) that takes the first arguments of the
  // signal. For signals with a result the function's result type must be R.
  template <class T, class SR, class... SA>
  SlotBase* Connect(T* pObject, SR (T::*pFunction)(SA...)) {
    static_assert(std::is_base_of_v<SignalTarget, T>, "slot objects derive from SignalTarget");
    static_assert(SignalDetail_n::IsPrefix<SignalDetail_n::TypeList<SA...>, SignalDetail_n::TypeList<Args...>>::value,
                  "the slot's arguments must be the first arguments of the signal");
    static_assert(std::is_void_v<R> || std::is_same_v<R, SR>, "the slot's result type must be the signal's");
    static_assert(sizeof(SlotFull<T, SR, SA...>) <= SIGNAL_SlotBlockSize, "slot larger than its block");
    return new SlotFull<T, SR, SA...>(*this, pObject, pFunction);
  }

  // Calls every slot, the most recently connected first. False when the signal was destroyed
  // during the emission.
  bool Emit(const std::decay_t<Args>&... args) {
    void* apArgs[sizeof...(Args) + 1] = { const_cast<void*>(static_cast<const void*>(&args))..., nullptr };
    return EmitRaw(apArgs, sizeof...(Args));
  }

  // Calls the head slot alone and returns its result. With a result type, a signal without a
  // slot throws std::runtime_error; without one, it does nothing.
  R Call(const std::decay_t<Args>&... args) {
    void* apArgs[sizeof...(Args) + 1] = { const_cast<void*>(static_cast<const void*>(&args))..., nullptr };
    if constexpr (std::is_void_v<R>) {
      if (GetFirstSlot() == nullptr) return;
      CallFirstRaw(nullptr, apArgs, sizeof...(Args));
    } else {
      R result {};
      CallFirstRaw(&result, apArgs, sizeof...(Args));
      return result;
    }
  }
};
