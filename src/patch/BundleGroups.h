// Bundle groups and the player's selection. The bundle groups file
// ("Data/Gui/Default/BundleGroups.xml" in the installation folder) lists groups of bundles that
// the player can switch on and off; the choice is kept in the named value
// "SelectedBundleGroups" (an archived Message with one Int32 per group name: 0 off, 1 on, 2 the
// group's default; a missing field counts as 1). Each run computes from it the set of enabled
// bundle names that the resource planning downloads and keeps.
//
// The group list lives in the local resource source (LocalRDBSource_c::BundleGroup). Called on
// the patch thread alone (at the start of a run, after a new configuration or a bundle groups
// download, around a validation or restart); the script interface reads the groups through the
// source, whose index lock serialises them, and the selection through the named values.
#pragma once

#include <cstdint>
#include <set>

#include "core/String.h"

class LocalRDBSource_c;

inline constexpr const char* BUNDLEGROUPS_FileName = "Data/Gui/Default/BundleGroups.xml";
inline constexpr const char* BUNDLEGROUPS_SelectionName = "SelectedBundleGroups";
inline constexpr const char* BUNDLEGROUPS_OldSelectionName = "SelectedBundles";

// Where the patch server offers the bundle groups file of a release: "rdb/bundlegroups/" + the
// 32-digit resource hash ("RDBHash"), relative to the patch base address. It differs from the
// full hash index address ("rdb/full/" + hash), which the same pass may request.
[[nodiscard]] String MakeBundleGroupsURL(const String& rdbHash);

// Reads the file (always anew) and rebuilds the source's group list and converts an old
// "SelectedBundles" selection (the caller tells the script object that the list changed). False
// (old list kept) when the file cannot be loaded.
[[nodiscard]] bool LoadBundleGroups(LocalRDBSource_c& source);

// The enabled bundle names: the bundles of every group switched on (2 resolved by the group's
// default, stored back as 0 or 1 when bStoreDefaults, then the selection saved), plus every
// required bundle of the source.
[[nodiscard]] std::set<String> ComputeEnabledBundles(LocalRDBSource_c& source, bool bStoreDefaults);

// The end of the run's bundle groups download (requested by the patch thread from
// MakeBundleGroupsURL into BUNDLEGROUPS_FileName, compressed): loads the file into the source's
// group list. The patcher text of the fatal error, logged (404: 118, other failures: 119, a file
// that does not load: 120), or 0.
[[nodiscard]] uint32_t TakeDownloadedBundleGroups(LocalRDBSource_c& source, bool bNotFound, bool bFailed);
