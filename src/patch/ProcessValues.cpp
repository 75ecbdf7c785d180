/*
 * Keeps the process-wide values in one heap object made on first use. String getters and setters
 * go through Read and Write, which choose the field by member pointer and lock around the copy;
 * the flags are independent atomics that need no lock. Two values are therefore never read or
 * changed as one unit.
 */
#include "patch/ProcessValues.h"

#include <atomic>
#include <mutex>

namespace {

// Reset repeats these start values by hand, so a change to one here needs the same change there.
struct Values_s {
  std::mutex m_Lock;
  // Guarded by m_Lock
  String m_LanguageCode { "en" };
  String m_PatcherExePath;
  String m_PatcherExeHash;

  std::atomic<bool> m_bAutoLaunchMode { false };
  std::atomic<bool> m_bMediaCenterMode { false };
  std::atomic<bool> m_bSkipSelfUpdate { false };
  std::atomic<bool> m_bHoldClientLaunch { true };
};

Values_s& Values() {
  static Values_s* s_pValues = new Values_s();  // lives until exit: read by late threads
  return *s_pValues;
}

// Returns by value: the copy is finished before the guard releases the lock, so no caller holds a
// reference to a string that Write may be changing.
String Read(String Values_s::*pField) {
  Values_s& values = Values();
  std::lock_guard<std::mutex> guard(values.m_Lock);
  return values.*pField;
}

void Write(String Values_s::*pField, const String& value) {
  Values_s& values = Values();
  std::lock_guard<std::mutex> guard(values.m_Lock);
  values.*pField = value;
}

}  // namespace

namespace ProcessValues_n {

String GetLanguageCode() { return Read(&Values_s::m_LanguageCode); }
void SetLanguageCode(const String& code) { Write(&Values_s::m_LanguageCode, code); }
String GetPatcherExePath() { return Read(&Values_s::m_PatcherExePath); }
void SetPatcherExePath(const String& path) { Write(&Values_s::m_PatcherExePath, path); }
String GetPatcherExeHash() { return Read(&Values_s::m_PatcherExeHash); }
void SetPatcherExeHash(const String& hash) { Write(&Values_s::m_PatcherExeHash, hash); }

bool IsAutoLaunchMode() { return Values().m_bAutoLaunchMode.load(); }
void SetAutoLaunchMode(bool bOn) { Values().m_bAutoLaunchMode.store(bOn); }
bool IsMediaCenterMode() { return Values().m_bMediaCenterMode.load(); }
void SetMediaCenterMode(bool bOn) { Values().m_bMediaCenterMode.store(bOn); }
bool IsSkipSelfUpdate() { return Values().m_bSkipSelfUpdate.load(); }
void SetSkipSelfUpdate(bool bOn) { Values().m_bSkipSelfUpdate.store(bOn); }
bool IsHoldClientLaunch() { return Values().m_bHoldClientLaunch.load(); }
void SetHoldClientLaunch(bool bOn) { Values().m_bHoldClientLaunch.store(bOn); }

// Each setter works on its own, so a concurrent reader can see some values reset and others not
// yet.
void Reset() {
  SetLanguageCode("en");
  SetPatcherExePath({});
  SetPatcherExeHash({});
  SetAutoLaunchMode(false);
  SetMediaCenterMode(false);
  SetSkipSelfUpdate(false);
  SetHoldClientLaunch(true);
}

}  // namespace ProcessValues_n
