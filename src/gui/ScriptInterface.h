// The script side of the user-interface bridge: the movie view interface, typed script callbacks
// (SFCallback0..SFCallback3) grouped into a function table (SFActionScriptInterface), script
// objects (ObsoleteActionScriptClass), the registry of script objects by class name, the current
// movie (SetMovie) and the dispatch of the movie's external-interface calls.
//
// An external call is (method name, arguments): the first argument is the class name of a
// registered script object, the rest are the function's arguments. The dispatch looks the object
// and the function up, converts the arguments (number, boolean or string to int, unsigned, bool or
// String), calls the function and hands its result to the movie view. Every failure is logged
// (category "Scaleform") and leaves the result undefined.
//
// Threads: the registry, the current movie and the dispatch belong to the main thread, like
// everything of the movie. Reference counts may be dropped on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/String.h"
#include "gui/MovieValue.h"
#include "gui/PtrTarget.h"
#include "gui/Signal.h"

// The movie as the program sees it. The window, the browser transport and the console front end
// implement it.
class MovieView_c : public PtrTarget_c {
 public:
  // Invokes a method of the movie ("_global.com.PatcherInterface.Patcher.SignalInitialize.Emit")
  // with typed arguments. False when the movie cannot take the call.
  virtual bool Invoke(const String& method, const std::vector<MovieValue_t>& args) = 0;
  // Sets the result of the external call being dispatched.
  virtual void SetExternalInterfaceRetVal(const MovieValue_t& value) = 0;
  // Advances the movie (SetMovie advances by 0 seconds with catch-up count 0).
  virtual void Advance(float fDeltaSeconds, uint32_t nFrameCatchUpCount) {
    (void)fDeltaSeconds;
    (void)nFrameCatchUpCount;
  }
  // Reads a movie variable; false when the movie has none of that name.
  virtual bool GetVariable(const String& name, MovieValue_t& out) {
    (void)name;
    out = MovieValue_t();
    return false;
  }
  // A new empty object of the movie.
  virtual MovieValue_t CreateObject() { return MovieValue_t::Composite(MOVIEVALUE_Object, "{}"); }
};

// Argument conversion from movie values (booleans give 0 or 1, numbers are truncated toward 0,
// strings go through atoi; other kinds give 0, false or the empty string).
[[nodiscard]] int32_t MovieValueToInt(const MovieValue_t& value);
[[nodiscard]] uint32_t MovieValueToUnsigned(const MovieValue_t& value);
[[nodiscard]] bool MovieValueToBool(const MovieValue_t& value);
// Booleans give "1" or "0", numbers "%f", strings their text.
[[nodiscard]] String MovieValueToString(const MovieValue_t& value);

template <class T>
T ConvertMovieArgument(const MovieValue_t& value) {
  if constexpr (std::is_same_v<T, int32_t>) {
    return MovieValueToInt(value);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return MovieValueToUnsigned(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    return MovieValueToBool(value);
  } else {
    static_assert(std::is_same_v<T, String>, "script arguments are int, unsigned, bool or String");
    return MovieValueToString(value);
  }
}

// ---- helpers for callbacks (current movie) ----
// A movie string; undefined (and the log line) without a current movie.
[[nodiscard]] MovieValue_t CreateMovieString(const String& text);
// Reads a variable of the current movie; logs and gives undefined without one.
[[nodiscard]] MovieValue_t GetMovieVariable(const String& name);
// An empty object of the current movie; logs and gives undefined without one.
[[nodiscard]] MovieValue_t CreateMovieObject();

// ---- callbacks ----
class SFCallbackBase : public PtrTarget_c {
 public:
  uint32_t GetArgCount() const { return m_nArgCount; }
  // Converts the arguments (the call's arguments after the class name; at least GetArgCount),
  // calls the bound function and sets its result on pMovie. Throws std::runtime_error when a
  // callback with a result has no bound function.
  virtual void Invoke(MovieView_c* pMovie, const MovieValue_t* pArgs, uint32_t nCount) = 0;

 protected:
  explicit SFCallbackBase(uint32_t nArgCount) : m_nArgCount(nArgCount) {}

 private:
  uint32_t m_nArgCount;
};

// Result types: void, bool, int32_t, double, String. Argument types: int32_t, uint32_t, bool,
// String. The bound function may take its arguments by value or const reference.
template <class R, class... A>
class SFCallback final : public SFCallbackBase {
 public:
  static_assert(sizeof...(A) <= 3, "script functions take at most three arguments");

  template <class T, class SR, class... SA>
  SFCallback(T* pObject, SR (T::*pFunction)(SA...)) : SFCallbackBase(sizeof...(A)) {
    static_assert(std::is_same_v<R, SR>, "the function's result type must be the callback's");
    m_Signal.Connect(pObject, pFunction);
  }

  void Invoke(MovieView_c* pMovie, const MovieValue_t* pArgs, uint32_t nCount) override {
    (void)nCount;
    InvokeWith(pMovie, pArgs, std::index_sequence_for<A...> {});
  }

  Signal_c<R(A...)>& GetSignal() { return m_Signal; }

 private:
  template <size_t... I>
  void InvokeWith(MovieView_c* pMovie, const MovieValue_t* pArgs, std::index_sequence<I...>) {
    std::tuple<A...> args { ConvertMovieArgument<A>(pArgs[I])... };
    (void)pArgs;
    if constexpr (std::is_void_v<R>) {
      (void)pMovie;
      m_Signal.Call(std::get<I>(args)...);
    } else {
      R result = m_Signal.Call(std::get<I>(args)...);
      if (pMovie == nullptr) return;
      if constexpr (std::is_same_v<R, String>) {
        pMovie->SetExternalInterfaceRetVal(CreateMovieString(result));
      } else if constexpr (std::is_same_v<R, bool>) {
        pMovie->SetExternalInterfaceRetVal(MovieValue_t::Boolean(result));
      } else {
        static_assert(std::is_same_v<R, int32_t> || std::is_same_v<R, double>, "unsupported result type");
        pMovie->SetExternalInterfaceRetVal(MovieValue_t::Number(static_cast<double>(result)));
      }
    }
  }

  Signal_c<R(A...)> m_Signal;  // one connector: the bound function
};

template <class R>
using SFCallback0 = SFCallback<R>;
template <class R, class A1>
using SFCallback1 = SFCallback<R, A1>;
template <class R, class A1, class A2>
using SFCallback2 = SFCallback<R, A1, A2>;
template <class R, class A1, class A2, class A3>
using SFCallback3 = SFCallback<R, A1, A2, A3>;

// The named functions of one script object, ordered by name.
class SFActionScriptInterface : public PtrTarget_c {
 public:
  // Replaces an existing entry of that name.
  void Register(const String& name, Ptr_c<SFCallbackBase> pCallback) { m_Functions[name] = std::move(pCallback); }
  [[nodiscard]] Ptr_c<SFCallbackBase> Find(const String& name) const {
    auto it = m_Functions.find(name);
    return it == m_Functions.end() ? Ptr_c<SFCallbackBase>() : it->second;
  }
  const std::map<String, Ptr_c<SFCallbackBase>>& GetFunctions() const { return m_Functions; }

 private:
  std::map<String, Ptr_c<SFCallbackBase>> m_Functions;
};

// A script object: a counted SignalTarget with its own function table. The callbacks' slots are
// bound to the object, so they disconnect themselves when it dies.
class ObsoleteActionScriptClass : public PtrTarget_c, public SignalTarget {
 public:
  ObsoleteActionScriptClass() : m_pInterface(new SFActionScriptInterface) {}
  SFActionScriptInterface* GetInterface() const { return m_pInterface.Get(); }

 protected:
  // Registers a member function of the derived class under name. The callback's argument types
  // are the function's, decayed.
  template <class T, class R, class... SA>
  void RegisterFunction(const char* pzName, R (T::*pFunction)(SA...)) {
    auto* pCallback = new SFCallback<R, std::decay_t<SA>...>(static_cast<T*>(this), pFunction);
    m_pInterface->Register(pzName, Ptr_c<SFCallbackBase>(pCallback));
  }

 private:
  Ptr_c<SFActionScriptInterface> m_pInterface;
};

// Told about movie changes (newer-style script classes; none in this program).
class MovieChangeListener_c {
 public:
  virtual ~MovieChangeListener_c() = default;
  virtual void OnMovieRemoved() {}
  virtual void OnMovieInstall(MovieView_c* pMovie) { (void)pMovie; }
  virtual void OnMovieInstalled() {}
};

// ---- registry and current movie (main thread) ----
void RegisterScriptObject(const String& className, Ptr_c<ObsoleteActionScriptClass> pObject);
void UnregisterScriptObject(const String& className);
[[nodiscard]] Ptr_c<ObsoleteActionScriptClass> FindScriptObject(const String& className);
// Empties the registry (the host's destruction).
void ClearScriptRegistry();
void AddMovieChangeListener(MovieChangeListener_c* pListener);
void RemoveMovieChangeListener(MovieChangeListener_c* pListener);
// Makes pMovie (or none) the current movie; see the .cpp for the steps.
void SetMovie(MovieView_c* pMovie);
[[nodiscard]] MovieView_c* GetMovie();

// The external-interface handler's entry: dispatches one call. The result (if any) is set on
// pMovie; failures are logged.
void DispatchExternalCall(const String& method, const MovieValue_t* pArgs, uint32_t nCount, MovieView_c* pMovie);
// The call as the log lines show it: class "." method "(" arguments ") ".
[[nodiscard]] String DescribeExternalCall(const String* pMethod, const MovieValue_t* pArgs, uint32_t nCount);
