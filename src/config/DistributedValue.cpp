/*
 * Keeps a process-wide table of named values and tells observers when one changes. The static
 * calls take the registry lock, find the entry by name and work on it under that lock; SetValue
 * also runs the callbacks before letting go. A binding is recorded on both sides, as a name in the
 * observer and a pointer in the entry, so Observe and the destructor have to update both. The
 * table does not own its observers: the destructor takes their pointers out.
 */
#include "config/DistributedValue.h"

#include <algorithm>
#include <map>

#include "core/Assert.h"

namespace {

// m_Min and m_Max count only while their flags are true; otherwise they are void placeholders.
struct Target_s {
  Variant m_Current;
  Variant m_Default;
  Variant m_Min;
  Variant m_Max;
  bool m_bSavable { true };
  bool m_bHasMin { false };
  bool m_bHasMax { false };
  uint32_t m_nCategory { DVCATEGORY_Other };
  // Not owned, in binding order, which is also the order of notification.
  std::vector<DistributedValue_c*> m_cObserverList;
};

struct Registry_s {
  // Recursive because callbacks run with it held: one that sets a value or destroys an observer
  // locks it again on the same thread, where a plain mutex would hang.
  std::recursive_mutex m_Lock;
  std::map<String, Target_s, std::less<>> s_cTargetMap;  // Guarded by m_Lock
  std::vector<DistributedValue_c*> m_GlobalObservers;    // Guarded by m_Lock
};

// Lives until the process ends, so observers destroyed during exit still find it.
Registry_s& Registry() {
  static Registry_s* s_pRegistry = new Registry_s();
  return *s_pRegistry;
}

// The caller must hold the lock. nCategory applies to a new entry only: observing a name of
// category 1 leaves it at 1. The reference stays good while other names are added, until this
// entry is erased.
Target_s& GetOrCreateLocked(Registry_s& registry, std::string_view name, uint32_t nCategory, bool* pCreated) {
  auto it = registry.s_cTargetMap.find(name);
  if (pCreated != nullptr) *pCreated = it == registry.s_cTargetMap.end();
  if (it != registry.s_cTargetMap.end()) return it->second;
  Target_s& target = registry.s_cTargetMap[String(name)];
  target.m_nCategory = nCategory;
  return target;
}

bool Contains(const std::vector<DistributedValue_c*>& list, const DistributedValue_c* pObserver) {
  return std::find(list.begin(), list.end(), pObserver) != list.end();
}

// Observer pointers are reduced to a count, so the copy can be used after the lock is released.
DistributedValueInfo_s InfoOf(const Target_s& target) {
  DistributedValueInfo_s info;
  info.m_Current = target.m_Current;
  info.m_Default = target.m_Default;
  info.m_Min = target.m_Min;
  info.m_Max = target.m_Max;
  info.m_bSavable = target.m_bSavable;
  info.m_bHasMin = target.m_bHasMin;
  info.m_bHasMax = target.m_bHasMax;
  info.m_nCategory = target.m_nCategory;
  info.m_nObserverCount = target.m_cObserverList.size();
  return info;
}

}  // namespace

DistributedValue_c::DistributedValue_c(const String& name) { Observe(name); }

DistributedValue_c::~DistributedValue_c() {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  for (const String& name : m_ObservedNames) {
    auto j = registry.s_cTargetMap.find(name);
    // RemoveValue keeps entries that have observers, so only ResetRegistry leads here. The loop
    // goes on, so the remaining names are still unbound.
    if (j == registry.s_cTargetMap.end()) {
      AssertFailedFormat("j != s_cTargetMap.end()", __FILE__, __LINE__, ASSERTFLAG_ReturnToBreak,
                         "Could not find target '%s' in target map!\n", name.c_str());
      continue;
    }
    std::erase(j->second.m_cObserverList, this);
  }
  if (m_bGlobal) std::erase(registry.m_GlobalObservers, this);
}

void DistributedValue_c::Observe(const String& name) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  // A repeated name stops here; a second pointer in the list would mean two calls per change.
  if (!m_ObservedNames.insert(name).second) return;
  Target_s& target = GetOrCreateLocked(registry, name, DVCATEGORY_Observed, nullptr);
  target.m_cObserverList.push_back(this);
}

void DistributedValue_c::ObserveAll() {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  // The flag keeps this object in the list once. An object that is both bound to a name and global
  // still hears that name's changes twice, once from each list.
  if (m_bGlobal) return;
  m_bGlobal = true;
  registry.m_GlobalObservers.push_back(this);
}

std::set<String> DistributedValue_c::GetObservedNames() const {
  std::lock_guard<std::recursive_mutex> guard(Registry().m_Lock);
  return m_ObservedNames;
}

void DistributedValue_c::OnValueChanged(const String&, uint32_t, const Variant&) {}

void DistributedValue_c::ConnectChanged(ChangeSlot_t slot) { m_Slots.push_back(std::move(slot)); }

// This object must outlive the call, since m_Slots is read after OnValueChanged and between slots:
// a callback may destroy other observers, but not the one being told.
void DistributedValue_c::Notify(const String& name, uint32_t nCategory, const Variant& value) {
  OnValueChanged(name, nCategory, value);
  for (const ChangeSlot_t& slot : m_Slots) slot(value, name, nCategory);
}

Variant DistributedValue_c::GetValue(std::string_view name) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  auto it = registry.s_cTargetMap.find(name);
  // Void also comes back for an entry that holds void; ValueExists tells the two apart.
  return it != registry.s_cTargetMap.end() ? it->second.m_Current : Variant();
}

String DistributedValue_c::GetValueText(std::string_view name, std::string_view defaultText) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  auto it = registry.s_cTargetMap.find(name);
  return it != registry.s_cTargetMap.end() ? it->second.m_Current.ToDisplayText() : String(defaultText);
}

bool DistributedValue_c::ValueExists(std::string_view name) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  return registry.s_cTargetMap.find(name) != registry.s_cTargetMap.end();
}

void DistributedValue_c::SetValue(std::string_view name, const Variant& valueIn) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  auto it = registry.s_cTargetMap.find(name);
  if (it == registry.s_cTargetMap.end()) return;
  Target_s& target = it->second;
  Variant value = valueIn;
  // The limit replaces the value together with its type: -3.5 against a minimum of int32 0 stores
  // int32 0. Comparison results other than -1 here and 1 below leave the value alone. Should min
  // exceed max, max wins, being applied last.
  if (target.m_bHasMin && Variant::CompareForLimits(value, target.m_Min) == -1) value = target.m_Min;
  if (target.m_bHasMax && Variant::CompareForLimits(value, target.m_Max) == 1) value = target.m_Max;
  // Compared after clamping: with a maximum and current value of 10, setting 15 becomes 10 and
  // nobody is told.
  if (value == target.m_Current) return;
  target.m_Current = value;
  // Key and category are copied because a callback may remove the entry, after which it and target
  // must not be used.
  const String key = it->first;
  uint32_t nCategory = target.m_nCategory;
  // Copies, because an observer may bind or unbind others; each is checked again before its
  // call so one destroyed meanwhile (on this thread) is not called.
  std::vector<DistributedValue_c*> observers = target.m_cObserverList;
  // An observer bound to this name during the loop is not in the copy and first hears the next
  // change. A nested SetValue finishes before this loop goes on, so GetValue may already return
  // something newer than the value passed here.
  for (DistributedValue_c* pObserver : observers) {
    auto itNow = registry.s_cTargetMap.find(key);
    if (itNow == registry.s_cTargetMap.end() || !Contains(itNow->second.m_cObserverList, pObserver)) continue;
    pObserver->Notify(key, nCategory, value);
  }
  // Copied only now, so a global observer added by a callback above still hears this change.
  std::vector<DistributedValue_c*> globals = registry.m_GlobalObservers;
  for (DistributedValue_c* pObserver : globals) {
    if (Contains(registry.m_GlobalObservers, pObserver)) pObserver->Notify(key, nCategory, value);
  }
}

bool DistributedValue_c::GetOrCreateValue(std::string_view name) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  bool bCreated = false;
  (void)GetOrCreateLocked(registry, name, DVCATEGORY_Other, &bCreated);
  return bCreated;
}

bool DistributedValue_c::RemoveValue(std::string_view name) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  auto it = registry.s_cTargetMap.find(name);
  if (it == registry.s_cTargetMap.end()) return false;
  if (it->second.m_cObserverList.empty()) {
    registry.s_cTargetMap.erase(it);
    return true;
  }
  // Set aside before the reset, which would otherwise drop the pointers while the observers still
  // list the name, and Observe would then refuse to bind them again.
  std::vector<DistributedValue_c*> observers = std::move(it->second.m_cObserverList);
  it->second = Target_s {};
  it->second.m_cObserverList = std::move(observers);
  // Needed because a fresh Target_s starts out savable.
  it->second.m_bSavable = false;
  return true;
}

void DistributedValue_c::DefineValue(std::string_view name, const Variant& value, const Variant* pMin,
                                     const Variant* pMax) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  Target_s& target = GetOrCreateLocked(registry, name, DVCATEGORY_Other, nullptr);
  target.m_Current = value;
  // Also applies to a reused entry: one that an observer created with category 4 becomes a
  // preference here.
  target.m_nCategory = DVCATEGORY_Preference;
  target.m_bHasMin = pMin != nullptr;
  // Cleared when absent, so redefining a value without limits does not keep the earlier ones.
  target.m_Min = pMin != nullptr ? *pMin : Variant();
  target.m_bHasMax = pMax != nullptr;
  target.m_Max = pMax != nullptr ? *pMax : Variant();
  target.m_Default = target.m_Current;
}

bool DistributedValue_c::GetValueInfo(std::string_view name, DistributedValueInfo_s& info) {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  auto it = registry.s_cTargetMap.find(name);
  if (it == registry.s_cTargetMap.end()) return false;
  info = InfoOf(it->second);
  return true;
}

std::vector<std::pair<String, DistributedValueInfo_s>> DistributedValue_c::GetAllValues() {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  std::vector<std::pair<String, DistributedValueInfo_s>> values;
  values.reserve(registry.s_cTargetMap.size());
  for (const auto& [name, target] : registry.s_cTargetMap) values.emplace_back(name, InfoOf(target));
  return values;
}

std::unique_lock<std::recursive_mutex> DistributedValue_c::LockRegistry() {
  // The lock moves to the caller and ends with the variable that holds it.
  return std::unique_lock<std::recursive_mutex>(Registry().m_Lock);
}

void DistributedValue_c::ResetRegistry() {
  Registry_s& registry = Registry();
  std::lock_guard<std::recursive_mutex> guard(registry.m_Lock);
  registry.s_cTargetMap.clear();
  registry.m_GlobalObservers.clear();
}
