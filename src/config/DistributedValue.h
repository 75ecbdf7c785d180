// Named values: the player's preferences. A process-wide registry ordered by name holds, per
// name, the current value, the default the default file gave, optional limits, a category and
// the observers bound to that name; one more list of observers hears every change.
//
// Categories: DVCATEGORY_Preference (1) for values defined by a default preference file (only
// these are saved), DVCATEGORY_Observed (4) for entries created because an observer bound itself
// to a name without entry, DVCATEGORY_Other (0) for entries created otherwise.
//
// DistributedValue_c is an observer: constructed with a name it binds itself to that entry;
// destroyed, it unbinds from every name it observes. After its change notification its signal
// runs the connected slots with (value, name, category).
//
// Threads: the registry is guarded by one re-entrant lock. Values are set from the main thread
// and the patch thread; observers run on the setting thread with the lock held, so they may
// read and set values themselves but must not wait for another thread that sets values.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "core/String.h"
#include "core/Variant.h"

// clang-format off
enum : uint32_t {
  DVCATEGORY_Other      = 0,
  DVCATEGORY_Preference = 1,
  DVCATEGORY_Observed   = 4,
};
// clang-format on

// A copy of one registry entry.
struct DistributedValueInfo_s {
  Variant m_Current;
  Variant m_Default;
  Variant m_Min;
  Variant m_Max;
  bool m_bSavable { false };
  bool m_bHasMin { false };
  bool m_bHasMax { false };
  uint32_t m_nCategory { DVCATEGORY_Other };
  size_t m_nObserverCount { 0 };
};

class DistributedValue_c {
 public:
  // Observes nothing until Observe or ObserveAll.
  DistributedValue_c() = default;
  // Observes name (creating its entry, category 4, when it has none).
  explicit DistributedValue_c(const String& name);
  virtual ~DistributedValue_c();
  DistributedValue_c(const DistributedValue_c&) = delete;
  DistributedValue_c& operator=(const DistributedValue_c&) = delete;

  void Observe(const String& name);
  // Joins the observers that hear every change.
  void ObserveAll();
  std::set<String> GetObservedNames() const;

  // Called after a value this object observes has changed; the base does nothing.
  virtual void OnValueChanged(const String& name, uint32_t nCategory, const Variant& value);
  // Slots run after OnValueChanged, in connection order, with (value, name, category).
  using ChangeSlot_t = std::function<void(const Variant& value, const String& name, uint32_t nCategory)>;
  void ConnectChanged(ChangeSlot_t slot);

  // ---- the registry ----
  // The current value; void when no entry has the name.
  static Variant GetValue(std::string_view name);
  // The display form of the current value (a String's plain text, no quotes); defaultText when
  // no entry has the name. This is the form to use for language codes and folder names.
  static String GetValueText(std::string_view name, std::string_view defaultText = {});
  static bool ValueExists(std::string_view name);
  // A name without entry is ignored. The value is clamped (min first, then max; numbers by
  // value, strings byte by byte); when it equals the current value nothing happens; else it
  // becomes current and the observers of the name, then the global ones, are told.
  static void SetValue(std::string_view name, const Variant& value);
  // Creates the entry (void, category 0, savable) when missing; true when it was created.
  static bool GetOrCreateValue(std::string_view name);
  // Removes the entry, so it is neither read nor saved any more; true when there was one. An
  // entry that observers are bound to stays (they keep their binding) but becomes void and is
  // no longer saved.
  static bool RemoveValue(std::string_view name);
  // Defines a value from a default file: creates or reuses the entry, sets current and default,
  // category 1, and the limits given (none when nullptr). Observers are not told.
  static void DefineValue(std::string_view name, const Variant& value, const Variant* pMin, const Variant* pMax);
  [[nodiscard]] static bool GetValueInfo(std::string_view name, DistributedValueInfo_s& info);
  // Every entry in name order.
  static std::vector<std::pair<String, DistributedValueInfo_s>> GetAllValues();
  // Holds the registry lock, so a sequence of changes is seen whole by other threads.
  [[nodiscard]] static std::unique_lock<std::recursive_mutex> LockRegistry();
  // Removes every entry and global observer (tests; no observer may be alive).
  static void ResetRegistry();

 private:
  void Notify(const String& name, uint32_t nCategory, const Variant& value);

  std::set<String> m_ObservedNames;  // Guarded by the registry lock
  bool m_bGlobal { false };          // Guarded by the registry lock
  std::vector<ChangeSlot_t> m_Slots;
};
