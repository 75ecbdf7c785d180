// A power cut for a program under test (preloaded with LD_PRELOAD; built only for the tests).
//
// It watches a few files (ASHKARRA_POWERCUT_FILES, absolute paths separated by ":") and counts
// the program's operations on them: write, pwrite, fsync, fdatasync, rename, unlink and close of
// the file itself or of a file beside it whose name extends it ("le.idx.tmp"), and fsync of the
// folder that holds one. At operation ASHKARRA_POWERCUT_AT (0: never; "exit": when the program
// ends) it cuts the power before the operation runs: each watched file is set back to what a
// disk that kept only synced data would show, and the process ends at once with status 99.
//
// The disk model is the strict one of POSIX: a file's bytes are durable once the file was
// fsynced (its content then is kept), a name once the folder holding it was fsynced (the name
// then points at the file it named then). After the cut each watched name shows the durable
// bytes of the file its durable name points at: empty when that file was never synced, and no
// file when the durable name did not exist.
//
// In ASHKARRA_POWERCUT_RECORD (a folder) the shim keeps "events" (the operations counted so
// far, rewritten at each) and a copy of every complete version the program meant to give a
// watched file: the source of each rename onto it, and the file itself when it was written in
// place and closed ("<index>.<sequence>"). The test compares each file after the cut with its
// old bytes and these versions.
//
// ASHKARRA_POWERCUT_KEPT names more files (the resource data files) whose durable bytes are
// modelled the same way but whose operations are no cut points and leave no versions. Files are
// kept by their data extents, so a sparse gigabyte data file costs only what it holds.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_WATCHED 8
#define MAX_INODES 512

typedef struct {
  char m_zPath[PATH_MAX];
  char m_zFolder[PATH_MAX];
  int m_bBound;    // the durable name exists
  int m_bCounted;  // its operations are cut points
  dev_t m_nDev;
  ino_t m_nIno;
  unsigned m_nVersions;
} Watched_s;

typedef struct {
  off_t m_nOffset;
  size_t m_nSize;
  char* m_pData;
} Extent_s;

// A file's content: its length and the extents that hold data (the rest reads as zeros).
typedef struct {
  off_t m_nLength;
  int m_nExtents;
  Extent_s* m_pExtents;
} Image_s;

typedef struct {
  dev_t m_nDev;
  ino_t m_nIno;
  Image_s m_Image;
} Inode_s;

static pthread_mutex_t s_Lock = PTHREAD_MUTEX_INITIALIZER;
static int s_bArmed;
static Watched_s s_Watched[MAX_WATCHED];
static int s_nWatched;
static Inode_s s_Inodes[MAX_INODES];
static int s_nInodes;
static unsigned long s_nEvents;
static unsigned long s_nCutAt;
static int s_bCutAtExit;
static char s_zRecord[PATH_MAX];

// --- raw file access (never through the interposed functions) -----------------------------------

static int RawOpen(const char* pzPath, int nFlags, mode_t nMode) {
  return (int)syscall(SYS_openat, AT_FDCWD, pzPath, nFlags | O_CLOEXEC, nMode);
}
static void RawClose(int nFd) { syscall(SYS_close, nFd); }

static int RawWriteAll(int nFd, const char* pData, size_t nSize) {
  while (nSize > 0) {
    long nDone = syscall(SYS_write, nFd, pData, nSize);
    if (nDone <= 0) return 0;
    pData += nDone;
    nSize -= (size_t)nDone;
  }
  return 1;
}

static char* ReadRange(int nFd, off_t nOffset, size_t nSize) {
  char* pData = malloc(nSize ? nSize : 1);
  size_t nDone = 0;
  while (nDone < nSize) {
    long nRead = syscall(SYS_pread64, nFd, pData + nDone, nSize - nDone, nOffset + (off_t)nDone);
    if (nRead <= 0) break;
    nDone += (size_t)nRead;
  }
  memset(pData + nDone, 0, nSize - nDone);
  return pData;
}

static void FreeImage(Image_s* pImage) {
  for (int i = 0; i < pImage->m_nExtents; ++i) free(pImage->m_pExtents[i].m_pData);
  free(pImage->m_pExtents);
  memset(pImage, 0, sizeof *pImage);
}

// The content of an open file (read through a fresh descriptor, so write-only ones work).
static Image_s ReadImageFd(int nFd) {
  Image_s image = { 0, 0, NULL };
  char zLink[64];
  snprintf(zLink, sizeof zLink, "/proc/self/fd/%d", nFd);
  int nRead = RawOpen(zLink, O_RDONLY, 0);
  if (nRead < 0) return image;
  struct stat info;
  if (fstat(nRead, &info) == 0) image.m_nLength = info.st_size;
  int nCapacity = 0;
  for (off_t nAt = 0; nAt < image.m_nLength;) {
    off_t nData = lseek(nRead, nAt, SEEK_DATA);
    if (nData < 0) break;
    off_t nHole = lseek(nRead, nData, SEEK_HOLE);
    if (nHole < 0 || nHole > image.m_nLength) nHole = image.m_nLength;
    if (image.m_nExtents == nCapacity) {
      nCapacity = nCapacity ? nCapacity * 2 : 4;
      image.m_pExtents = realloc(image.m_pExtents, (size_t)nCapacity * sizeof(Extent_s));
    }
    Extent_s* pExtent = &image.m_pExtents[image.m_nExtents++];
    pExtent->m_nOffset = nData;
    pExtent->m_nSize = (size_t)(nHole - nData);
    pExtent->m_pData = ReadRange(nRead, nData, pExtent->m_nSize);
    nAt = nHole;
  }
  RawClose(nRead);
  return image;
}

// The whole content of a file as one block (for the recorded versions).
static char* ReadAllPath(const char* pzPath, size_t* pnSize) {
  *pnSize = 0;
  int nFd = RawOpen(pzPath, O_RDONLY, 0);
  if (nFd < 0) return NULL;
  struct stat info;
  char* pData = fstat(nFd, &info) == 0 ? ReadRange(nFd, 0, (size_t)info.st_size) : NULL;
  if (pData != NULL) *pnSize = (size_t)info.st_size;
  RawClose(nFd);
  return pData;
}

static void WriteWhole(const char* pzPath, const char* pData, size_t nSize) {
  int nFd = RawOpen(pzPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (nFd < 0) return;
  RawWriteAll(nFd, pData, nSize);
  RawClose(nFd);
}

static void WriteImage(const char* pzPath, const Image_s* pImage) {
  int nFd = RawOpen(pzPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (nFd < 0) return;
  if (pImage != NULL) {
    syscall(SYS_ftruncate, nFd, pImage->m_nLength);
    for (int i = 0; i < pImage->m_nExtents; ++i) {
      const Extent_s* pExtent = &pImage->m_pExtents[i];
      syscall(SYS_pwrite64, nFd, pExtent->m_pData, pExtent->m_nSize, pExtent->m_nOffset);
    }
  }
  RawClose(nFd);
}

// --- the model ---------------------------------------------------------------------------------

static void Absolute(const char* pzPath, char* pzOut) {
  if (pzPath[0] == '/') {
    snprintf(pzOut, PATH_MAX, "%s", pzPath);
  } else {
    char zCwd[PATH_MAX];
    if (syscall(SYS_getcwd, zCwd, sizeof zCwd) < 0) zCwd[0] = '\0';
    int nLength = snprintf(pzOut, PATH_MAX, "%s/%s", zCwd, pzPath);
    if (nLength < 0 || nLength >= PATH_MAX) {
      pzOut[0] = '\0';  // too long to be a watched file
      return;
    }
  }
  // "./" and "//" parts, which the product's paths may carry.
  char* p;
  while ((p = strstr(pzOut, "/./")) != NULL) memmove(p, p + 2, strlen(p + 2) + 1);
  while ((p = strstr(pzOut, "//")) != NULL) memmove(p, p + 1, strlen(p + 1) + 1);
}

// The watched file a path belongs to (the file or a name that extends it), else -1.
static int WatchedIndexOfPath(const char* pzAbsolute) {
  for (int i = 0; i < s_nWatched; ++i) {
    size_t nLength = strlen(s_Watched[i].m_zPath);
    if (strncmp(pzAbsolute, s_Watched[i].m_zPath, nLength) == 0 &&
        (pzAbsolute[nLength] == '\0' || pzAbsolute[nLength] == '.')) {
      return i;
    }
  }
  return -1;
}

static int WatchedIndexOfFd(int nFd, char* pzPath) {
  char zLink[64];
  snprintf(zLink, sizeof zLink, "/proc/self/fd/%d", nFd);
  long nLength = syscall(SYS_readlink, zLink, pzPath, PATH_MAX - 1);
  if (nLength <= 0) return -1;
  pzPath[nLength] = '\0';
  return WatchedIndexOfPath(pzPath);
}

static Inode_s* FindInode(dev_t nDev, ino_t nIno) {
  for (int i = 0; i < s_nInodes; ++i) {
    if (s_Inodes[i].m_nDev == nDev && s_Inodes[i].m_nIno == nIno) return &s_Inodes[i];
  }
  return NULL;
}

static void KeepInode(dev_t nDev, ino_t nIno, Image_s image) {
  Inode_s* pInode = FindInode(nDev, nIno);
  if (pInode == NULL && s_nInodes < MAX_INODES) pInode = &s_Inodes[s_nInodes++];
  if (pInode == NULL) {
    FreeImage(&image);
    return;
  }
  FreeImage(&pInode->m_Image);
  pInode->m_nDev = nDev;
  pInode->m_nIno = nIno;
  pInode->m_Image = image;
}

static void BindDurableName(Watched_s* pWatched) {
  struct stat info;
  pWatched->m_bBound = stat(pWatched->m_zPath, &info) == 0;
  if (pWatched->m_bBound) {
    pWatched->m_nDev = info.st_dev;
    pWatched->m_nIno = info.st_ino;
  }
}

static void RecordVersion(int nIndex, const char* pzSource) {
  if (s_zRecord[0] == '\0') return;
  size_t nSize = 0;
  char* pData = ReadAllPath(pzSource, &nSize);
  char zName[PATH_MAX + 32];
  snprintf(zName, sizeof zName, "%s/%d.%u", s_zRecord, nIndex, s_Watched[nIndex].m_nVersions++);
  WriteWhole(zName, pData != NULL ? pData : "", nSize);
  free(pData);
}

static void WriteEventCount(void) {
  if (s_zRecord[0] == '\0') return;
  char zName[PATH_MAX + 32], zCount[32];
  snprintf(zName, sizeof zName, "%s/events", s_zRecord);
  int nLength = snprintf(zCount, sizeof zCount, "%lu\n", s_nEvents);
  WriteWhole(zName, zCount, (size_t)nLength);
}

static void CutThePower(void) {
  for (int i = 0; i < s_nWatched; ++i) {
    Watched_s* pWatched = &s_Watched[i];
    if (!pWatched->m_bBound) {
      syscall(SYS_unlink, pWatched->m_zPath);
      continue;
    }
    Inode_s* pInode = FindInode(pWatched->m_nDev, pWatched->m_nIno);
    WriteImage(pWatched->m_zPath, pInode != NULL ? &pInode->m_Image : NULL);
  }
  if (s_zRecord[0] != '\0') {
    char zName[PATH_MAX + 32];
    snprintf(zName, sizeof zName, "%s/cut", s_zRecord);
    WriteWhole(zName, "cut\n", 4);
  }
  syscall(SYS_exit_group, 99);
}

// Counts one operation; at the chosen one the power goes. Called with the lock held.
static void Event(void) {
  ++s_nEvents;
  WriteEventCount();
  if (s_nCutAt != 0 && s_nEvents == s_nCutAt) CutThePower();
}

// Adds the files of a ":"-separated list, each as it stands on the disk now.
static void Watch(const char* pzFiles, int bCounted) {
  if (pzFiles == NULL) return;
  char zCopy[PATH_MAX * MAX_WATCHED];
  snprintf(zCopy, sizeof zCopy, "%s", pzFiles);
  for (char *pzSave = NULL, *pzPart = strtok_r(zCopy, ":", &pzSave); pzPart != NULL && s_nWatched < MAX_WATCHED;
       pzPart = strtok_r(NULL, ":", &pzSave)) {
    Watched_s* pWatched = &s_Watched[s_nWatched++];
    Absolute(pzPart, pWatched->m_zPath);
    pWatched->m_bCounted = bCounted;
    memcpy(pWatched->m_zFolder, pWatched->m_zPath, sizeof pWatched->m_zFolder);
    char* pzSlash = strrchr(pWatched->m_zFolder, '/');
    if (pzSlash != NULL) *pzSlash = '\0';
    BindDurableName(pWatched);
    if (pWatched->m_bBound) {
      int nFd = RawOpen(pWatched->m_zPath, O_RDONLY, 0);
      if (nFd >= 0) {
        KeepInode(pWatched->m_nDev, pWatched->m_nIno, ReadImageFd(nFd));
        RawClose(nFd);
      }
    }
  }
}

__attribute__((constructor)) static void Arm(void) {
  const char* pzFiles = getenv("ASHKARRA_POWERCUT_FILES");
  if (pzFiles == NULL || *pzFiles == '\0') return;
  const char* pzAt = getenv("ASHKARRA_POWERCUT_AT");
  s_nCutAt = pzAt != NULL ? strtoul(pzAt, NULL, 10) : 0;
  s_bCutAtExit = pzAt != NULL && strcmp(pzAt, "exit") == 0;
  const char* pzRecord = getenv("ASHKARRA_POWERCUT_RECORD");
  if (pzRecord != NULL) snprintf(s_zRecord, sizeof s_zRecord, "%s", pzRecord);
  Watch(pzFiles, 1);
  Watch(getenv("ASHKARRA_POWERCUT_KEPT"), 0);
  WriteEventCount();
  s_bArmed = 1;
}

__attribute__((destructor)) static void CutAtExit(void) {
  if (!s_bArmed || !s_bCutAtExit) return;
  pthread_mutex_lock(&s_Lock);
  CutThePower();
}

// --- the interposed calls ----------------------------------------------------------------------

static int IsCounted(int nIndex) { return nIndex >= 0 && s_Watched[nIndex].m_bCounted; }

static void BeforeWrite(int nFd) {
  if (!s_bArmed) return;
  char zPath[PATH_MAX];
  pthread_mutex_lock(&s_Lock);
  if (IsCounted(WatchedIndexOfFd(nFd, zPath))) Event();
  pthread_mutex_unlock(&s_Lock);
}

ssize_t write(int nFd, const void* pBuffer, size_t nSize) {
  BeforeWrite(nFd);
  return syscall(SYS_write, nFd, pBuffer, nSize);
}

ssize_t pwrite(int nFd, const void* pBuffer, size_t nSize, off_t nOffset) {
  BeforeWrite(nFd);
  return syscall(SYS_pwrite64, nFd, pBuffer, nSize, nOffset);
}

ssize_t pwrite64(int nFd, const void* pBuffer, size_t nSize, off_t nOffset) {
  BeforeWrite(nFd);
  return syscall(SYS_pwrite64, nFd, pBuffer, nSize, nOffset);
}

static void BeforeSync(int nFd) {
  if (!s_bArmed) return;
  struct stat info;
  if (fstat(nFd, &info) != 0) return;
  pthread_mutex_lock(&s_Lock);
  if (S_ISDIR(info.st_mode)) {
    int bCounted = 0;
    for (int i = 0; i < s_nWatched; ++i) {
      struct stat folder;
      if (stat(s_Watched[i].m_zFolder, &folder) != 0 || folder.st_dev != info.st_dev || folder.st_ino != info.st_ino)
        continue;
      if (!bCounted && s_Watched[i].m_bCounted) {
        Event();
        bCounted = 1;
      }
      BindDurableName(&s_Watched[i]);
    }
  } else {
    char zPath[PATH_MAX];
    int nIndex = WatchedIndexOfFd(nFd, zPath);
    if (nIndex >= 0) {
      if (IsCounted(nIndex)) Event();
      KeepInode(info.st_dev, info.st_ino, ReadImageFd(nFd));
    }
  }
  pthread_mutex_unlock(&s_Lock);
}

int fsync(int nFd) {
  BeforeSync(nFd);
  return (int)syscall(SYS_fsync, nFd);
}

int fdatasync(int nFd) {
  BeforeSync(nFd);
  return (int)syscall(SYS_fdatasync, nFd);
}

static void BeforeRename(const char* pzFrom, const char* pzTo) {
  if (!s_bArmed) return;
  char zFrom[PATH_MAX], zTo[PATH_MAX];
  Absolute(pzFrom, zFrom);
  Absolute(pzTo, zTo);
  pthread_mutex_lock(&s_Lock);
  int nTo = WatchedIndexOfPath(zTo);
  if (IsCounted(nTo) || IsCounted(WatchedIndexOfPath(zFrom))) Event();
  if (IsCounted(nTo) && strcmp(zTo, s_Watched[nTo].m_zPath) == 0) RecordVersion(nTo, zFrom);
  pthread_mutex_unlock(&s_Lock);
}

int rename(const char* pzFrom, const char* pzTo) {
  BeforeRename(pzFrom, pzTo);
  return (int)syscall(SYS_renameat, AT_FDCWD, pzFrom, AT_FDCWD, pzTo);
}

int renameat(int nFromFolder, const char* pzFrom, int nToFolder, const char* pzTo) {
  if (nFromFolder == AT_FDCWD && nToFolder == AT_FDCWD) BeforeRename(pzFrom, pzTo);
  return (int)syscall(SYS_renameat, nFromFolder, pzFrom, nToFolder, pzTo);
}

int unlink(const char* pzPath) {
  if (s_bArmed) {
    char zPath[PATH_MAX];
    Absolute(pzPath, zPath);
    pthread_mutex_lock(&s_Lock);
    if (IsCounted(WatchedIndexOfPath(zPath))) Event();
    pthread_mutex_unlock(&s_Lock);
  }
  return (int)syscall(SYS_unlinkat, AT_FDCWD, pzPath, 0);
}

int close(int nFd) {
  if (s_bArmed) {
    char zPath[PATH_MAX];
    pthread_mutex_lock(&s_Lock);
    int nIndex = WatchedIndexOfFd(nFd, zPath);
    if (IsCounted(nIndex)) {
      int nFlags = fcntl(nFd, F_GETFL);
      if (nFlags >= 0 && (nFlags & O_ACCMODE) != O_RDONLY) {
        Event();
        if (strcmp(zPath, s_Watched[nIndex].m_zPath) == 0) RecordVersion(nIndex, zPath);
      }
    }
    pthread_mutex_unlock(&s_Lock);
  }
  return (int)syscall(SYS_close, nFd);
}
