// Minidumps in the published minidump stream format, as debuggers (lldb) read them for Linux
// processes: header, system information (AMD64, platform Linux), process id and start time,
// the one dumped thread with its AMD64 context and its stack memory, the module list with
// build ids (CodeView records of the "BpEL" kind) and, for crashes, the exception record
// (signal number as code, si_code as flags, fault address).
//
// Privacy: the only memory in a dump is the dumped thread's stack from its stack pointer up,
// at most kMaxStackBytes, and never the area of the command-line and environment strings.
//
// WriteMiniDump and CollectModules are signal-safe: they work in a workspace the caller
// prepared and write with raw system calls. ReadMiniDump is for ordinary code (the
// crash-report process, tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crash/CallStack.h"
#include "platform/CrashSignals.h"

inline constexpr uint32_t MINIDUMP_Signature = 0x504D444D;  // "MDMP"
inline constexpr uint32_t MINIDUMP_Version = 0xA793;
inline constexpr size_t MINIDUMP_ContextSize = 1232;             // AMD64 CONTEXT
inline constexpr uint32_t MINIDUMP_CvSignatureElf = 0x4C457042;  // "BpEL"

// The module list of this process as the writer collects it.
struct MiniDumpModule_s {
  uint64_t m_nBase { 0 };
  uint64_t m_nEnd { 0 };
  uint32_t m_nPathOffset { 0 };  // into the workspace's path pool
  uint32_t m_nPathLength { 0 };
  uint8_t m_BuildId[40] {};
  uint8_t m_nBuildIdSize { 0 };
};

// Memory the writer needs, prepared outside the signal handler (about 200 KiB).
struct MiniDumpWorkspace_s {
  static constexpr int kMaxModules = 512;
  static constexpr size_t kPathPoolSize = 128 * 1024;
  MiniDumpModule_s m_Modules[kMaxModules];
  int m_nModules { 0 };
  char m_PathPool[kPathPoolSize];
  size_t m_nPathPoolUsed { 0 };
  char m_MapWork[16384];
  uint8_t m_Stack[64 * 1024];  // the stack copy, scrubbed of secrets before it is written

  std::string_view ModulePath(const MiniDumpModule_s& module) const {
    return std::string_view(m_PathPool + module.m_nPathOffset, module.m_nPathLength);
  }
  // The module that holds the address; null when none.
  const MiniDumpModule_s* FindModule(uint64_t nAddress) const;
};

// Fills the workspace's module list from the memory map (ELF files mapped from offset 0).
bool CollectModules(MiniDumpWorkspace_s& workspace);

struct MiniDumpRequest_s {
  const Platform_n::MachineContext_s* m_pContext { nullptr };
  uint32_t m_nThreadId { 0 };
  uint32_t m_nProcessId { 0 };
  int64_t m_nDumpTime { 0 };          // seconds since 1970
  int64_t m_nProcessStartTime { 0 };  // seconds since 1970
  const Platform_n::SystemDescription_s* m_pSystem { nullptr };
  bool m_bHasException { false };
  uint32_t m_nExceptionCode { 0 };   // the signal number
  uint32_t m_nExceptionFlags { 0 };  // si_code
  uint64_t m_nExceptionAddress { 0 };
};

inline constexpr uint64_t kMaxStackBytes = sizeof(MiniDumpWorkspace_s::m_Stack);

// Text that must never appear in a dump (the password and login key of the command line):
// every occurrence in the stack copy is overwritten with zero bytes. Texts shorter than 4 bytes
// are ignored (wiping them would damage unrelated stack words); at most 8 texts of up to 255
// bytes are kept. Call outside signal context, before a crash can happen.
void RegisterDumpSecret(std::string_view secret);

// Writes the dump (modules must have been collected), readable by the user alone (mode 0600);
// a symbolic link at pzPath is not followed. False when the file cannot be written.
bool WriteMiniDump(const char* pzPath, const MiniDumpRequest_s& request, MiniDumpWorkspace_s& workspace);

// What ReadMiniDump finds.
struct MiniDumpInfo_s {
  uint32_t m_nTimeStamp { 0 };
  uint16_t m_nArchitecture { 0 };
  uint32_t m_nPlatform { 0 };
  bool m_bHasMisc { false };
  uint32_t m_nProcessId { 0 };
  uint32_t m_nProcessCreateTime { 0 };
  uint32_t m_nThreadId { 0 };
  uint64_t m_nStackStart { 0 };
  std::string m_Stack;  // the stack bytes
  uint64_t m_nRip { 0 };
  uint64_t m_nRsp { 0 };
  std::vector<vxCallstack_n::ModuleInfo_s> m_Modules;
  bool m_bHasException { false };
  uint32_t m_nExceptionThread { 0 };
  uint32_t m_nExceptionCode { 0 };
  uint32_t m_nExceptionFlags { 0 };
  uint64_t m_nExceptionAddress { 0 };
};

// Reads and checks a dump; false with the reason in *pError when it is damaged.
[[nodiscard]] bool ReadMiniDump(const std::string& path, MiniDumpInfo_s& info, std::string* pError = nullptr);
