// The numbers of the patcher texts (category 14000 of the text database): one name per text,
// used by every caller and by the table of English defaults, so a number is written once.
#pragma once

#include <cstdint>

enum PatcherText_e : uint32_t {
  // Status texts of the update run.
  PATCHERTEXT_UpToDate = 1,
  PATCHERTEXT_DownloadingFullHashIndex = 2,
  PATCHERTEXT_DownloadingHashIndexDiff = 3,
  PATCHERTEXT_DownloadingPatchInfo = 4,
  PATCHERTEXT_DownloadingPatcher = 5,
  PATCHERTEXT_ImportingHashes = 6,
  PATCHERTEXT_PatchingLooseFiles = 7,
  PATCHERTEXT_PatchingResources = 8,
  PATCHERTEXT_ProcessingHashes = 9,
  PATCHERTEXT_ScanningLooseFiles = 10,
  PATCHERTEXT_Starting = 11,
  PATCHERTEXT_ImportingPrepatches = 12,
  // Fatal errors of the update run (status texts after which the run stops).
  PATCHERTEXT_NoConnection = 100,
  PATCHERTEXT_BadFileList = 101,
  PATCHERTEXT_FileListFailed = 102,
  PATCHERTEXT_HashIndexDiffFailed = 103,
  PATCHERTEXT_PatcherFailed = 104,
  PATCHERTEXT_PatchInfoFailed = 105,
  PATCHERTEXT_LocalConfigFailed = 106,
  PATCHERTEXT_IndexUpdateFailed = 107,
  PATCHERTEXT_HashImportFailed = 108,
  PATCHERTEXT_HashMergeFailed = 109,
  PATCHERTEXT_BadRDBHashSize = 110,
  PATCHERTEXT_HashIndexNotFound = 111,
  PATCHERTEXT_NoRDBHash = 112,
  PATCHERTEXT_NoRootHash = 113,
  PATCHERTEXT_UnsupportedFileList = 114,
  PATCHERTEXT_HashIndexFailed = 115,
  PATCHERTEXT_ResourcesIncomplete = 116,
  PATCHERTEXT_OutOfDiskSpace = 117,
  PATCHERTEXT_BundleGroupsNotFound = 118,
  PATCHERTEXT_BundleGroupsFailed = 119,
  PATCHERTEXT_BundleGroupsUnreadable = 120,
  PATCHERTEXT_LooseFileFailed = 121,
  PATCHERTEXT_InsecureConnection = 122,
  // Start-up messages.
  PATCHERTEXT_ConfigMissing = 150,
  PATCHERTEXT_OtherInstanceRunning = 151,
  PATCHERTEXT_DisplayDepth = 152,
  PATCHERTEXT_CrashDetectedTitle = 153,
  PATCHERTEXT_CrashDetectedQuestion = 154,
  PATCHERTEXT_AlreadyRunning = 155,
  PATCHERTEXT_RemoteSession = 156,
  // Progress lines: bytes done of the total, the speed, a retry that waits.
  PATCHERTEXT_DownloadedOf = 200,
  PATCHERTEXT_Speed = 201,
  PATCHERTEXT_RetryWait = 202,
  // Labels of the user interface.
  PATCHERTEXT_Play = 300,
  PATCHERTEXT_Cancel = 301,
  PATCHERTEXT_Account = 302,
  PATCHERTEXT_Support = 303,
  PATCHERTEXT_Settings = 304,
  PATCHERTEXT_Accept = 305,
  PATCHERTEXT_NotAccepted = 306,
  // Window titles.
  PATCHERTEXT_UpdateManagerTitle = 400,
  PATCHERTEXT_RemoteSessionTitle = 401,
  // Patch notes.
  PATCHERTEXT_DownloadingPatchNotes = 500,
  PATCHERTEXT_PatchNotesFailed = 501,
};
