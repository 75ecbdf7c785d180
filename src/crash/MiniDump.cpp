/*
 * Writes a crash dump in the minidump format and reads such a file back. CollectModules must run
 * before WriteMiniDump: it lists the loaded ELF images in the caller's workspace, and the writer
 * takes the list from there. The writer computes the offset of each part first and then writes the
 * file in one forward pass, so layout and output must agree in order, size and padding. Both work
 * on the workspace and on raw platform calls and make no heap allocation of their own, while
 * ReadMiniDump uses ordinary strings and checks ranges before it reads them. RegisterDumpSecret
 * fills a static table whose entries are blanked in the copied stack.
 */
#include "crash/MiniDump.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/IOBuffer.h"
#include "core/String.h"
#include "core/Utf8.h"

namespace {

// Stream types.
enum : uint32_t {
  // The numbers are fixed by the minidump format and are what readers look for, so they cannot be
  // renumbered.
  STREAM_ThreadList = 3,
  STREAM_ModuleList = 4,
  STREAM_MemoryList = 5,
  STREAM_Exception = 6,
  STREAM_SystemInfo = 7,
  STREAM_MiscInfo = 15,
};

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextFlagsAmd64 = 0x0010000F;  // AMD64: control, integer, segments, floating point
constexpr uint32_t kMiscProcessId = 0x1;
constexpr uint32_t kMiscProcessTimes = 0x2;

// Sizes in the file, not sizeof of a struct. A module record has 108 bytes, which a C++ struct
// with its 64-bit fields would pad to a multiple of 8.
constexpr size_t kHeaderSize = 32;
constexpr size_t kDirectoryEntrySize = 12;
constexpr size_t kSystemInfoSize = 56;
constexpr size_t kMiscInfoSize = 24;
constexpr size_t kThreadSize = 48;
constexpr size_t kModuleSize = 108;
constexpr size_t kMemoryDescriptorSize = 16;
constexpr size_t kExceptionStreamSize = 168;

// The Put functions store the lowest byte first and one byte at a time, so the target needs no
// alignment; some 64-bit fields below start at offsets that are only multiples of 4. Put32 of
// 0x8201 gives 01 82 00 00.
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rounds up to the next multiple and leaves exact multiples alone: 166 becomes 168, 168 stays 168.
size_t Align4(size_t n) { return (n + 3) & ~size_t(3); }
size_t Align8(size_t n) { return (n + 7) & ~size_t(7); }

// Decodes one UTF-8 sequence; each ill-formed part counts as one U+FFFD.
uint32_t NextCodePoint(std::string_view text, size_t& i) {
  char32_t nCode = 0;
  size_t nBad = 1;
  size_t nLength = DecodeUtf8(text, i, nCode, &nBad);
  // Moves past the sequence or past the ill-formed part. The loops in Utf16Units and String have
  // no step of their own and depend on this to end.
  i += nLength != 0 ? nLength : nBad;
  return nLength != 0 ? static_cast<uint32_t>(nCode) : 0xFFFD;
}

// Counts what String will write, through the same decoder, because the layout is fixed before a
// string is written. Code points from 0x10000 up take two units: "a" followed by U+1F600 makes 3.
size_t Utf16Units(std::string_view text) {
  size_t nUnits = 0;
  for (size_t i = 0; i < text.size();) nUnits += NextCodePoint(text, i) >= 0x10000 ? 2 : 1;
  return nUnits;
}

// Sequential output with a running position.
class DumpFile_c {
 public:
  // Borrows the descriptor; WriteMiniDump opens and closes it.
  explicit DumpFile_c(int nFd) : m_nFd(nFd) {}
  // The position advances even when the write fails, so later padding is still computed as
  // planned. The failure is remembered and reported once, through Failed.
  void Write(const void* p, size_t n) {
    if (!Platform_n::RawWrite(m_nFd, p, n)) m_bFailed = true;
    m_nPosition += n;
  }
  void Zeros(size_t n) {
    static const uint8_t kZeros[64] = {};
    while (n > 0) {
      size_t nPart = n < sizeof(kZeros) ? n : sizeof(kZeros);
      Write(kZeros, nPart);
      n -= nPart;
    }
  }
  // Only moves forward: a position already reached or passed writes nothing.
  void PadTo(size_t nPosition) {
    if (nPosition > m_nPosition) Zeros(nPosition - m_nPosition);
  }
  // A MINIDUMP_STRING: byte length, UTF-16 units, a zero unit.
  void String(std::string_view text) {
    // The length counts bytes and leaves out the closing zero unit: "abc" stores 6, followed by 8
    // bytes of units.
    uint8_t length[4];
    Put32(length, static_cast<uint32_t>(Utf16Units(text) * 2));
    Write(length, 4);
    uint8_t units[64];
    size_t nFill = 0;
    // Collects up to 32 units per write. Units are two bytes and the buffer size is even, so the
    // fill level meets the size exactly.
    auto put = [&](uint16_t u) {
      Put16(units + nFill, u);
      nFill += 2;
      if (nFill == sizeof(units)) {
        Write(units, nFill);
        nFill = 0;
      }
    };
    for (size_t i = 0; i < text.size();) {
      uint32_t nCode = NextCodePoint(text, i);
      if (nCode >= 0x10000) {
        // Splits the code point into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits
        // give 0xD83D and whose lower ten bits give 0xDE00.
        nCode -= 0x10000;
        put(static_cast<uint16_t>(0xD800 + (nCode >> 10)));
        put(static_cast<uint16_t>(0xDC00 + (nCode & 0x3FF)));
      } else {
        put(static_cast<uint16_t>(nCode));
      }
    }
    put(0);
    // Writes the remainder, which is 0 bytes when the zero unit itself filled the buffer.
    Write(units, nFill);
  }
  size_t Position() const { return m_nPosition; }
  bool Failed() const { return m_bFailed; }

 private:
  int m_nFd;
  size_t m_nPosition { 0 };
  bool m_bFailed { false };
};

// Length field, units and closing zero unit. It must match what DumpFile_c::String writes, or the
// offsets of everything after the string would be wrong.
size_t StringSize(std::string_view text) { return 4 + Utf16Units(text) * 2 + 2; }

// Fills the AMD64 context record at its fixed offsets; fields not set here stay zero.
void BuildContext(uint8_t* p, const Platform_n::MachineContext_s& c) {
  std::memset(p, 0, MINIDUMP_ContextSize);
  Put32(p + 0x30, kContextFlagsAmd64);
  Put32(p + 0x34, c.m_nMxcsr);
  Put16(p + 0x38, c.m_nCs);
  Put16(p + 0x3A, c.m_nDs);
  Put16(p + 0x3C, c.m_nEs);
  Put16(p + 0x3E, c.m_nFs);
  Put16(p + 0x40, c.m_nGs);
  Put16(p + 0x42, c.m_nSs);
  Put32(p + 0x44, c.m_nEflags);
  // The order is that of the record, with rcx and rdx before rbx. Index 4 is the stack pointer, at
  // 0x78 + 32 = 0x98, and index 16 the instruction pointer, at 0xF8; ReadMiniDump reads both from
  // there.
  const uint64_t registers[] = { c.m_nRax, c.m_nRcx, c.m_nRdx, c.m_nRbx, c.m_nRsp, c.m_nRbp,
                                 c.m_nRsi, c.m_nRdi, c.m_nR8,  c.m_nR9,  c.m_nR10, c.m_nR11,
                                 c.m_nR12, c.m_nR13, c.m_nR14, c.m_nR15, c.m_nRip };
  for (size_t i = 0; i < sizeof(registers) / sizeof(registers[0]); ++i) Put64(p + 0x78 + 8 * i, registers[i]);
  // Without a saved floating-point area only the control word and MXCSR are known. MXCSR has a
  // second place at byte 24 of that area, besides the one at 0x34.
  if (c.m_bHasFloatState) {
    std::memcpy(p + 0x100, c.m_FloatState, sizeof(c.m_FloatState));
  } else {
    Put16(p + 0x100, c.m_nFpuControl);
    Put32(p + 0x100 + 24, c.m_nMxcsr);
  }
}

// ---- module collection ---------------------------------------------------------------------

// The GNU build id of the ELF image mapped at nBase, read from its notes in memory.
uint8_t ReadBuildId(uint64_t nBase, uint8_t* pOut, size_t nMax) {
  // Walks the program headers to find the note segments, then the notes to find the build id.
  // Returns its length, or 0 when there is none or a needed read fails. Memory is read through
  // ReadMemorySafely because a mapping may be gone or cut short by now.
  uint8_t header[64];
  if (!Platform_n::ReadMemorySafely(nBase, header, sizeof(header))) return 0;
  // Byte 4 is the ELF class; only 64-bit images (2) have the header offsets used below.
  if (std::memcmp(header,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header[4] != 2)
    return 0;
  uint64_t nPhOffset;
  uint16_t nPhEntrySize, nPhCount;
  std::memcpy(&nPhOffset, header + 32, 8);
  std::memcpy(&nPhEntrySize, header + 54, 2);
  std::memcpy(&nPhCount, header + 56, 2);
  // Each entry is read as 56 bytes, so smaller ones are refused. The count limit bounds the work
  // on a damaged header.
  if (nPhEntrySize < 56 || nPhCount > 128) return 0;
  uint64_t nMinLoad = UINT64_MAX;
  uint64_t noteAddress[8];
  uint64_t noteSize[8];
  int nNotes = 0;
  for (uint16_t i = 0; i < nPhCount; ++i) {
    uint8_t ph[56];
    if (!Platform_n::ReadMemorySafely(nBase + nPhOffset + uint64_t(i) * nPhEntrySize, ph, sizeof(ph))) return 0;
    uint32_t nType;
    uint64_t nVaddr, nFileSize;
    std::memcpy(&nType, ph, 4);
    std::memcpy(&nVaddr, ph + 16, 8);
    std::memcpy(&nFileSize, ph + 32, 8);
    // Addresses in the program headers are link-time ones; the lowest loaded segment tells where
    // the image was meant to start.
    if (nType == 1 && nVaddr < nMinLoad) nMinLoad = nVaddr;  // PT_LOAD
    if (nType == 4 && nNotes < 8) {                          // PT_NOTE
      noteAddress[nNotes] = nVaddr;
      noteSize[nNotes] = nFileSize;
      ++nNotes;
    }
  }
  if (nMinLoad == UINT64_MAX) return 0;
  // The distance between link-time and actual addresses. A shared library linked at 0 gets its
  // base as bias; a program linked at 0x400000 and mapped there gets 0.
  uint64_t nBias = nBase - (nMinLoad & ~uint64_t(0xFFF));
  for (int n = 0; n < nNotes; ++n) {
    uint64_t nAddress = nBias + noteAddress[n];
    // At most 4096 bytes of a segment are searched, whatever size the header claims.
    uint64_t nEnd = nAddress + (noteSize[n] < 4096 ? noteSize[n] : 4096);
    while (nAddress + 12 <= nEnd) {
      // A note starts with name size, descriptor size and type, and both parts are padded to 4
      // bytes. A build id of 20 bytes takes 12 + 4 + 20, so the next note starts 36 bytes on.
      uint32_t words[3];
      if (!Platform_n::ReadMemorySafely(nAddress, words, sizeof(words))) break;
      uint64_t nName = nAddress + 12;
      uint64_t nDesc = nName + ((words[0] + 3) & ~3u);
      uint64_t nNext = nDesc + ((words[1] + 3) & ~3u);
      char name[4];
      // Type 3 with the owner "GNU" is the build id; the name size of 4 includes the zero byte. An
      // id longer than nMax is passed over like another note.
      if (words[2] == 3 && words[0] == 4 && Platform_n::ReadMemorySafely(nName, name, 4) &&
          std::memcmp(name, "GNU", 4) == 0 && words[1] > 0 && words[1] <= nMax) {
        if (Platform_n::ReadMemorySafely(nDesc, pOut, words[1])) return static_cast<uint8_t>(words[1]);
        return 0;
      }
      // The next address is not higher only when the sum wrapped around, and then the walk must
      // stop instead of starting over.
      if (nNext <= nAddress) break;
      nAddress = nNext;
    }
  }
  return 0;
}

// A file mapped by someone who reads it (the symbol library maps ELF files too) is no loaded
// module: only a group of mappings with executable code counts.
void DropModuleWithoutCode(MiniDumpWorkspace_s& workspace, bool& bHasCode) {
  // Judges the module added last, once all its mappings have been seen. Its path is the last one
  // in the pool, so winding the pool back to its offset frees it.
  if (workspace.m_nModules > 0 && !bHasCode) {
    --workspace.m_nModules;
    workspace.m_nPathPoolUsed = workspace.m_Modules[workspace.m_nModules].m_nPathOffset;
  }
  // Marks the judgement as done. CollectModules calls this once more after the scan, and if the
  // scan stopped at a limit right after a judgement, that call must not drop a module already
  // accepted.
  bHasCode = true;
}

struct ModuleScan_s {
  MiniDumpWorkspace_s* m_pWorkspace { nullptr };
  // True while no module awaits judgement.
  bool m_bLastHasCode { true };
};

// Called for each mapping: either extends the last module or starts a new one. Returning false
// ends the scan and keeps the modules found so far.
bool VisitModuleRegion(const Platform_n::MappedRegion_s& region, void* pArgument) {
  ModuleScan_s& scan = *static_cast<ModuleScan_s*>(pArgument);
  MiniDumpWorkspace_s& workspace = *scan.m_pWorkspace;
  // Anonymous memory and bracketed names such as [stack] are skipped. They do not end a module
  // either, so its later mappings still join it.
  if (region.m_Path.empty() || region.m_Path[0] != '/') return true;
  if (workspace.m_nModules > 0) {
    MiniDumpModule_s& last = workspace.m_Modules[workspace.m_nModules - 1];
    // Only the last module is compared, so mappings of one file are joined as long as no other
    // module starts between them. The end only grows, and gaps between the mappings count as part
    // of the module.
    if (workspace.ModulePath(last) == region.m_Path) {
      if (region.m_nEnd > last.m_nEnd) last.m_nEnd = region.m_nEnd;
      if (region.m_bExecute) scan.m_bLastHasCode = true;
      return true;
    }
  }
  // The ELF header is at file offset 0, so only a mapping of the file's start can begin a module.
  if (region.m_nOffset != 0 || !region.m_bRead) return true;
  char magic[4];
  if (!Platform_n::ReadMemorySafely(region.m_nStart, magic, 4) || std::memcmp(magic,
                                                                              "\x7f"
                                                                              "ELF",
                                                                              4) != 0)
    return true;
  // The previous module is judged before the limits are tested, since dropping it makes room for
  // this one.
  DropModuleWithoutCode(workspace, scan.m_bLastHasCode);
  if (workspace.m_nModules >= MiniDumpWorkspace_s::kMaxModules) return false;
  if (workspace.m_nPathPoolUsed + region.m_Path.size() > MiniDumpWorkspace_s::kPathPoolSize) return false;
  MiniDumpModule_s& module = workspace.m_Modules[workspace.m_nModules++];
  // The workspace may hold an entry from an earlier collection, so the slot is cleared first.
  module = MiniDumpModule_s();
  module.m_nBase = region.m_nStart;
  module.m_nEnd = region.m_nEnd;
  module.m_nPathOffset = static_cast<uint32_t>(workspace.m_nPathPoolUsed);
  module.m_nPathLength = static_cast<uint32_t>(region.m_Path.size());
  std::memcpy(workspace.m_PathPool + workspace.m_nPathPoolUsed, region.m_Path.data(), region.m_Path.size());
  workspace.m_nPathPoolUsed += region.m_Path.size();
  module.m_nBuildIdSize = ReadBuildId(module.m_nBase, module.m_BuildId, sizeof(module.m_BuildId));
  // The first mapping often holds only the read-only headers; a later executable one then sets the
  // flag in the branch above.
  scan.m_bLastHasCode = region.m_bExecute;
  return true;
}

// A stack overflow may leave the stack pointer below the stack, in its guard area: the dump
// then starts at the stack mapping just above it.
constexpr uint64_t kStackGuardReach = (1024 + 64) * 1024;

// An end of 0 means that no usable stack was found.
struct StackRange_s {
  uint64_t m_nPointer { 0 };
  uint64_t m_nStart { 0 };
  uint64_t m_nEnd { 0 };  // [start, end): readable stack from the pointer (or just above it) up
};

// The first region that ends above the stack pointer decides, so the regions have to come in
// ascending order. The scan stops there whether or not the region was usable.
bool VisitStackRegion(const Platform_n::MappedRegion_s& region, void* pArgument) {
  StackRange_s& range = *static_cast<StackRange_s*>(pArgument);
  if (region.m_nEnd <= range.m_nPointer) return true;
  if (region.m_nStart <= range.m_nPointer) {
    if (region.m_bRead) {
      range.m_nStart = range.m_nPointer;
      range.m_nEnd = region.m_nEnd;
    }
  } else if (region.m_nStart - range.m_nPointer <= kStackGuardReach && region.m_bRead && region.m_bWrite) {
    // The pointer lies in the gap below this mapping, so the range starts at the mapping itself.
    range.m_nStart = region.m_nStart;
    range.m_nEnd = region.m_nEnd;
  }
  return false;
}

// ---- secrets ------------------------------------------------------------------------------

constexpr int kMaxSecrets = 8;
constexpr size_t kMaxSecretBytes = 255;
char s_Secrets[kMaxSecrets][kMaxSecretBytes];
// ScrubSecrets takes no lock, so that a dump never waits for a thread stopped in the middle of a
// registration. Length and count are atomic for that reason.
std::atomic<size_t> s_SecretLengths[kMaxSecrets];
std::atomic<int> s_nSecrets { 0 };

// Overwrites registered secrets in the copied stack with zeros.
void ScrubSecrets(uint8_t* pData, size_t nSize) {
  int nSecrets = s_nSecrets.load();
  for (int s = 0; s < nSecrets && s < kMaxSecrets; ++s) {
    size_t nLength = s_SecretLengths[s].load();
    if (nLength == 0 || nLength > nSize) continue;
    // A partly overwritten copy (a reused buffer, a copy cut short) still gives the secret away:
    // every run of at least half the secret's first bytes is wiped too.
    size_t nMinimum = std::max<size_t>(4, (nLength + 1) / 2);
    // At least half of the secret must match, and not less than 4 bytes: a secret of 10 bytes is
    // wiped from a run of 5 on, one of 4 bytes only as a whole.
    for (size_t i = 0; i + nMinimum <= nSize; ++i) {
      if (pData[i] != static_cast<uint8_t>(s_Secrets[s][0])) continue;
      size_t nMatch = 0;
      while (nMatch < nLength && i + nMatch < nSize &&
             pData[i + nMatch] == static_cast<uint8_t>(s_Secrets[s][nMatch])) {
        ++nMatch;
      }
      if (nMatch >= nMinimum) {
        std::memset(pData + i, 0, nMatch);
        // Continues behind the wiped bytes, the loop's own step adding the last one. After a run
        // that is too short the search goes on at the next byte, so a copy starting inside that
        // run is still found.
        i += nMatch - 1;
      }
    }
  }
}

// ---- reading -----------------------------------------------------------------------------

struct Reader_s {
  // Only a reference: the string must outlive the reader.
  const std::string& m_Data;
  // Compares against the remaining size instead of adding offset and length, so large values from
  // the file cannot wrap around. The read functions below do not check anything; callers ask Has
  // first.
  bool Has(uint64_t nOffset, uint64_t n) const { return nOffset <= m_Data.size() && n <= m_Data.size() - nOffset; }
  uint16_t U16(uint64_t o) const { return static_cast<uint16_t>(Byte(o) | (Byte(o + 1) << 8)); }
  uint32_t U32(uint64_t o) const { return U16(o) | (static_cast<uint32_t>(U16(o + 2)) << 16); }
  uint64_t U64(uint64_t o) const { return U32(o) | (static_cast<uint64_t>(U32(o + 4)) << 32); }
  // The cast to an unsigned byte comes first, because a negative char would set all the higher
  // bits of the combined value.
  uint32_t Byte(uint64_t o) const { return static_cast<uint8_t>(m_Data[static_cast<size_t>(o)]); }
};

// Returns false so that callers can report a reason and leave in one statement; pError may be
// null.
bool Fail(std::string* pError, const char* pzReason) {
  if (pError != nullptr) *pError = pzReason;
  return false;
}

// Reads a string as DumpFile_c::String writes it. The closing zero unit is not asked for, and out
// is changed only on success.
bool ReadString16(const Reader_s& reader, uint32_t nRva, std::string& out) {
  if (!reader.Has(nRva, 4)) return false;
  uint32_t nBytes = reader.U32(nRva);
  // An odd length would make the last unit reach one byte past the checked range. The offset is
  // widened to 64 bits so that adding 4 cannot wrap.
  if (nBytes % 2 != 0 || !reader.Has(uint64_t(nRva) + 4, nBytes)) return false;
  std::u16string units;
  units.reserve(nBytes / 2);
  for (uint32_t i = 0; i < nBytes; i += 2) units += static_cast<char16_t>(reader.U16(uint64_t(nRva) + 4 + i));
  out = Utf16ToUtf8(units);
  return true;
}

}  // namespace

// The end address is exclusive. The pointer refers into the workspace, so the next CollectModules
// may change what it shows.
const MiniDumpModule_s* MiniDumpWorkspace_s::FindModule(uint64_t nAddress) const {
  for (int i = 0; i < m_nModules; ++i) {
    if (nAddress >= m_Modules[i].m_nBase && nAddress < m_Modules[i].m_nEnd) return &m_Modules[i];
  }
  return nullptr;
}

bool CollectModules(MiniDumpWorkspace_s& workspace) {
  workspace.m_nModules = 0;
  workspace.m_nPathPoolUsed = 0;
  ModuleScan_s scan;
  scan.m_pWorkspace = &workspace;
  bool bRead = Platform_n::ScanMemoryMap(workspace.m_MapWork, sizeof(workspace.m_MapWork), VisitModuleRegion, &scan);
  // The module found last has no successor to trigger its judgement, so it is judged here.
  DropModuleWithoutCode(workspace, scan.m_bLastHasCode);
  return bRead;
}

// Returns false without creating a file when there is no context. A stack that cannot be found
// does not stop the dump: it is then written with 0 bytes of stack.
bool WriteMiniDump(const char* pzPath, const MiniDumpRequest_s& request, MiniDumpWorkspace_s& workspace) {
  if (request.m_pContext == nullptr) return false;
  const Platform_n::MachineContext_s& context = *request.m_pContext;

  // The stack: from the stack pointer to the end of its mapping, capped, and never into the
  // command-line and environment strings.
  StackRange_s range;
  range.m_nPointer = context.m_nRsp;
  (void)Platform_n::ScanMemoryMap(workspace.m_MapWork, sizeof(workspace.m_MapWork), VisitStackRegion, &range);
  // With no range found, start and end both become the stack pointer, which gives a size of 0.
  uint64_t nStackStart = range.m_nEnd != 0 ? range.m_nStart : context.m_nRsp;
  uint64_t nStackEnd = range.m_nEnd > nStackStart ? range.m_nEnd : nStackStart;
  // The stack grows downwards, so cutting at the upper end keeps the innermost frames. The cap
  // also bounds the copy into workspace.m_Stack below.
  if (nStackEnd - nStackStart > kMaxStackBytes) nStackEnd = nStackStart + kMaxStackBytes;
  uint64_t nArgumentStart = 0, nArgumentEnd = 0;
  Platform_n::GetArgumentArea(&nArgumentStart, &nArgumentEnd);
  // Shortens the stack only if the two ranges overlap: with a stack from 0x1000 to 0x9000 and
  // arguments from 0x8000, it ends at 0x8000. If the stack already starts inside the argument
  // area, nothing is left.
  if (nArgumentStart != 0 && nArgumentStart < nStackEnd && nArgumentEnd > nStackStart) {
    nStackEnd = nArgumentStart > nStackStart ? nArgumentStart : nStackStart;
  }
  uint64_t nStackSize = nStackEnd - nStackStart;

  // Must equal the number of directory entries written below.
  const int nStreams = request.m_bHasException ? 6 : 5;
  const char* pzVersion = request.m_pSystem != nullptr ? request.m_pSystem->m_Version : "";

  // Layout.
  size_t nDirectory = kHeaderSize;
  // The order here is the order of the writes. With an exception and an empty version text: system
  // information at 32 + 6 * 12 = 104, version at 160, process information at Align4(166) = 168,
  // thread list at 192, context at Align8(244) = 248.
  size_t nSystemInfo = nDirectory + nStreams * kDirectoryEntrySize;
  size_t nVersionString = nSystemInfo + kSystemInfoSize;
  size_t nMiscInfo = Align4(nVersionString + StringSize(pzVersion));
  size_t nThreadList = nMiscInfo + kMiscInfoSize;
  size_t nContext = Align8(nThreadList + 4 + kThreadSize);
  size_t nModuleList = nContext + MINIDUMP_ContextSize;
  size_t nModuleData = nModuleList + 4 + size_t(workspace.m_nModules) * kModuleSize;
  size_t nModuleDataEnd = nModuleData;
  // Adds up names and build ids with the same rounding as the two module loops further down; a
  // change to one needs the same change to the others.
  for (int i = 0; i < workspace.m_nModules; ++i) {
    const MiniDumpModule_s& module = workspace.m_Modules[i];
    nModuleDataEnd = Align4(nModuleDataEnd + StringSize(workspace.ModulePath(module)));
    if (module.m_nBuildIdSize != 0) nModuleDataEnd = Align4(nModuleDataEnd + 4 + module.m_nBuildIdSize);
  }
  size_t nMemoryList = nModuleDataEnd;
  size_t nException = nMemoryList + 4 + kMemoryDescriptorSize;
  // The stack comes last. Without an exception its stream takes no room, and nException is not
  // used.
  size_t nStackData = Align8(nException + (request.m_bHasException ? kExceptionStreamSize : 0));

  // The dump holds the stack's memory: the user's alone.
  int nFd = Platform_n::RawCreateFile(pzPath, Platform_n::RawFileAccess_e::Private);
  if (nFd < 0) return false;
  DumpFile_c file(nFd);

  // Fields not set stay zero, among them the checksum and the flags. The time is stored in 32
  // bits.
  uint8_t header[kHeaderSize] = {};
  Put32(header, MINIDUMP_Signature);
  Put32(header + 4, MINIDUMP_Version);
  Put32(header + 8, static_cast<uint32_t>(nStreams));
  Put32(header + 12, static_cast<uint32_t>(nDirectory));
  Put32(header + 20, static_cast<uint32_t>(request.m_nDumpTime));
  file.Write(header, sizeof(header));

  // Appends one directory entry: type, size, offset. Entries go out in the order of the calls,
  // directly behind the header.
  auto entry = [&](uint32_t nType, size_t nSize, size_t nRva) {
    uint8_t e[kDirectoryEntrySize];
    Put32(e, nType);
    Put32(e + 4, static_cast<uint32_t>(nSize));
    Put32(e + 8, static_cast<uint32_t>(nRva));
    file.Write(e, sizeof(e));
  };
  entry(STREAM_SystemInfo, kSystemInfoSize, nSystemInfo);
  entry(STREAM_MiscInfo, kMiscInfoSize, nMiscInfo);
  entry(STREAM_ThreadList, 4 + kThreadSize, nThreadList);
  entry(STREAM_ModuleList, 4 + size_t(workspace.m_nModules) * kModuleSize, nModuleList);
  entry(STREAM_MemoryList, 4 + kMemoryDescriptorSize, nMemoryList);
  if (request.m_bHasException) entry(STREAM_Exception, kExceptionStreamSize, nException);

  uint8_t system[kSystemInfoSize] = {};
  Put16(system, kArchitectureAmd64);
  // Without a system description these fields stay zero, but platform and version offset are still
  // filled in below.
  if (request.m_pSystem != nullptr) {
    const Platform_n::SystemDescription_s& s = *request.m_pSystem;
    Put16(system + 2, static_cast<uint16_t>(s.m_nCpuFamily));
    Put16(system + 4, static_cast<uint16_t>(s.m_nCpuVersion & 0xFFFF));
    // The field is one byte, so larger counts stop at 255; 256 would otherwise be stored as 0.
    system[6] = static_cast<uint8_t>(s.m_nProcessors > 255 ? 255 : s.m_nProcessors);
    Put32(system + 8, s.m_nMajorVersion);
    Put32(system + 12, s.m_nMinorVersion);
    Put32(system + 16, s.m_nBuildNumber);
    Put32(system + 32, s.m_CpuVendor[0]);
    Put32(system + 36, s.m_CpuVendor[1]);
    Put32(system + 40, s.m_CpuVendor[2]);
    Put32(system + 44, s.m_nCpuVersion);
    Put32(system + 48, s.m_nCpuFeatures);
  }
  Put32(system + 20, kPlatformLinux);
  Put32(system + 24, static_cast<uint32_t>(nVersionString));
  file.Write(system, sizeof(system));
  file.String(pzVersion);
  file.PadTo(nMiscInfo);

  uint8_t misc[kMiscInfoSize] = {};
  // The record starts with its own size and with flags naming the valid fields. The times flag
  // covers start, user and kernel time, of which only the start time is filled.
  Put32(misc, kMiscInfoSize);
  Put32(misc + 4, kMiscProcessId | kMiscProcessTimes);
  Put32(misc + 8, request.m_nProcessId);
  Put32(misc + 12, static_cast<uint32_t>(request.m_nProcessStartTime));
  file.Write(misc, sizeof(misc));

  // The list holds one thread, the one whose context was given. Offsets 24 to 36 describe its
  // stack, 40 and 44 its context.
  uint8_t threads[4 + kThreadSize] = {};
  Put32(threads, 1);
  uint8_t* thread = threads + 4;
  Put32(thread, request.m_nThreadId);
  Put64(thread + 24, nStackStart);
  Put32(thread + 32, static_cast<uint32_t>(nStackSize));
  Put32(thread + 36, static_cast<uint32_t>(nStackData));
  Put32(thread + 40, static_cast<uint32_t>(MINIDUMP_ContextSize));
  Put32(thread + 44, static_cast<uint32_t>(nContext));
  file.Write(threads, sizeof(threads));
  file.PadTo(nContext);

  uint8_t contextBytes[MINIDUMP_ContextSize];
  BuildContext(contextBytes, context);
  file.Write(contextBytes, sizeof(contextBytes));

  uint8_t count[4];
  Put32(count, static_cast<uint32_t>(workspace.m_nModules));
  file.Write(count, 4);
  // Follows the offsets of the names and build ids, which are written only after all records, so
  // that each record can point ahead to its own data.
  size_t nData = nModuleData;
  for (int i = 0; i < workspace.m_nModules; ++i) {
    const MiniDumpModule_s& module = workspace.m_Modules[i];
    uint8_t record[kModuleSize] = {};
    Put64(record, module.m_nBase);
    Put32(record + 8, static_cast<uint32_t>(module.m_nEnd - module.m_nBase));
    Put32(record + 20, static_cast<uint32_t>(nData));
    nData = Align4(nData + StringSize(workspace.ModulePath(module)));
    // Without a build id, size and offset of the record at 76 and 80 stay zero, which ReadMiniDump
    // takes as none.
    if (module.m_nBuildIdSize != 0) {
      Put32(record + 76, 4u + module.m_nBuildIdSize);
      Put32(record + 80, static_cast<uint32_t>(nData));
      nData = Align4(nData + 4 + module.m_nBuildIdSize);
    }
    file.Write(record, sizeof(record));
  }
  // Same order and rounding as the loop above; otherwise the offsets stored in the records would
  // point at the wrong bytes.
  for (int i = 0; i < workspace.m_nModules; ++i) {
    const MiniDumpModule_s& module = workspace.m_Modules[i];
    file.String(workspace.ModulePath(module));
    file.PadTo(Align4(file.Position()));
    if (module.m_nBuildIdSize != 0) {
      uint8_t signature[4];
      Put32(signature, MINIDUMP_CvSignatureElf);
      file.Write(signature, 4);
      file.Write(module.m_BuildId, module.m_nBuildIdSize);
      file.PadTo(Align4(file.Position()));
    }
  }

  // Points at the same bytes as the thread's stack entry, so the stack is stored once and found
  // through either list.
  uint8_t memory[4 + kMemoryDescriptorSize] = {};
  Put32(memory, 1);
  Put64(memory + 4, nStackStart);
  Put32(memory + 12, static_cast<uint32_t>(nStackSize));
  Put32(memory + 16, static_cast<uint32_t>(nStackData));
  file.Write(memory, sizeof(memory));

  if (request.m_bHasException) {
    // Shares the context record with the thread list: both give the same offset.
    uint8_t exception[kExceptionStreamSize] = {};
    Put32(exception, request.m_nThreadId);
    Put32(exception + 8, request.m_nExceptionCode);
    Put32(exception + 12, request.m_nExceptionFlags);
    Put64(exception + 24, request.m_nExceptionAddress);
    Put32(exception + 160, static_cast<uint32_t>(MINIDUMP_ContextSize));
    Put32(exception + 164, static_cast<uint32_t>(nContext));
    file.Write(exception, sizeof(exception));
  }
  file.PadTo(nStackData);

  // Page by page, so an unreadable page (which the map said was readable) only costs itself.
  for (uint64_t nDone = 0; nDone < nStackSize;) {
    // Bytes left up to the next page boundary. From an address ending in 0xD10 the first part is
    // 752 bytes; the parts after it are whole pages, apart from the last.
    uint64_t nPage = 4096 - ((nStackStart + nDone) & 4095);
    size_t nPart = static_cast<size_t>(nStackSize - nDone < nPage ? nStackSize - nDone : nPage);
    if (!Platform_n::ReadMemorySafely(nStackStart + nDone, workspace.m_Stack + nDone, nPart)) {
      // Zeros take the place of the page, so the stack keeps its size and addresses and no bytes
      // of earlier use stay in the workspace.
      std::memset(workspace.m_Stack + nDone, 0, nPart);
    }
    nDone += nPart;
  }
  // Runs on the whole copy before it is written, so a secret that crosses a page boundary is
  // matched too.
  ScrubSecrets(workspace.m_Stack, static_cast<size_t>(nStackSize));
  file.Write(workspace.m_Stack, static_cast<size_t>(nStackSize));
  Platform_n::RawClose(nFd);
  // An earlier write error is reported only here; the file stays on disk in that case too.
  return !file.Failed();
}

// Adds a text to the table that ScrubSecrets uses. Texts under 4 bytes are ignored, longer ones
// are cut to 255 bytes, and once eight are stored further ones are dropped silently. Entries are
// not changed or removed later.
void RegisterDumpSecret(std::string_view secret) {
  static std::mutex s_Lock;
  if (secret.size() < 4) return;
  if (secret.size() > kMaxSecretBytes) secret = secret.substr(0, kMaxSecretBytes);
  // Keeps two registrations from taking the same slot; the reader does not use this lock.
  std::lock_guard<std::mutex> guard(s_Lock);
  int nCount = s_nSecrets.load();
  for (int i = 0; i < nCount; ++i) {
    if (std::string_view(s_Secrets[i], s_SecretLengths[i].load()) == secret) return;
  }
  if (nCount >= kMaxSecrets) return;
  // The order matters: bytes, then length, then count. ScrubSecrets reads the count first, so it
  // does not see an entry that is only half filled.
  std::memcpy(s_Secrets[nCount], secret.data(), secret.size());
  s_SecretLengths[nCount].store(secret.size());
  s_nSecrets.store(nCount + 1);
}

// Reads the first thread, the modules and the exception into info. Info is emptied first; after a
// failure it may hold the streams read up to that point.
bool ReadMiniDump(const std::string& path, MiniDumpInfo_s& info, std::string* pError) {
  info = MiniDumpInfo_s();
  IOBuffer buffer;
  if (!IOBuffer::LoadFile(buffer, path.c_str(), true)) return Fail(pError, "cannot read the file");
  const std::string data(buffer.View());
  Reader_s reader { data };
  if (!reader.Has(0, kHeaderSize) || reader.U32(0) != MINIDUMP_Signature) return Fail(pError, "no minidump signature");
  // Only the lower 16 bits are the format version; the upper ones may differ between writers.
  if ((reader.U32(4) & 0xFFFF) != MINIDUMP_Version) return Fail(pError, "unknown minidump version");
  uint32_t nStreams = reader.U32(8);
  uint32_t nDirectory = reader.U32(12);
  // The limit of 64 and the 64-bit product keep a damaged count from passing the range test.
  if (nStreams > 64 || !reader.Has(nDirectory, uint64_t(nStreams) * kDirectoryEntrySize))
    return Fail(pError, "damaged directory");
  info.m_nTimeStamp = reader.U32(20);
  uint32_t nContextRva = 0;
  for (uint32_t s = 0; s < nStreams; ++s) {
    uint64_t nEntry = nDirectory + uint64_t(s) * kDirectoryEntrySize;
    uint32_t nType = reader.U32(nEntry);
    uint32_t nSize = reader.U32(nEntry + 4);
    uint32_t nRva = reader.U32(nEntry + 8);
    // Tested for all streams, even unknown ones. The cases below then only need to check that the
    // stream is long enough for the fields they read.
    if (!reader.Has(nRva, nSize)) return Fail(pError, "stream outside the file");
    switch (nType) {
      case STREAM_SystemInfo:
        if (nSize < kSystemInfoSize) return Fail(pError, "short system information");
        info.m_nArchitecture = reader.U16(nRva);
        info.m_nPlatform = reader.U32(nRva + 20);
        break;
      case STREAM_MiscInfo:
        if (nSize < kMiscInfoSize) return Fail(pError, "short process information");
        info.m_bHasMisc = true;
        info.m_nProcessId = reader.U32(nRva + 8);
        info.m_nProcessCreateTime = reader.U32(nRva + 12);
        break;
      case STREAM_ThreadList: {
        if (nSize < 4) return Fail(pError, "short thread list");
        uint32_t nThreads = reader.U32(nRva);
        if (nThreads == 0) break;
        // The product needs 64 bits: 0x5555556 threads of 48 bytes would wrap to 32 in 32 bits and
        // pass the test.
        if (uint64_t(nThreads) * kThreadSize + 4 > nSize) return Fail(pError, "damaged thread list");
        // Only the first thread is read, which is the only one WriteMiniDump stores.
        uint64_t t = nRva + 4;
        info.m_nThreadId = reader.U32(t);
        info.m_nStackStart = reader.U64(t + 24);
        uint32_t nStackSize = reader.U32(t + 32);
        uint32_t nStackRva = reader.U32(t + 36);
        if (!reader.Has(nStackRva, nStackSize)) return Fail(pError, "stack outside the file");
        info.m_Stack = data.substr(nStackRva, nStackSize);
        uint32_t nContextSize = reader.U32(t + 40);
        nContextRva = reader.U32(t + 44);
        if (nContextSize < MINIDUMP_ContextSize || !reader.Has(nContextRva, nContextSize))
          return Fail(pError, "damaged context");
        // The offsets at which BuildContext puts the stack pointer and the instruction pointer.
        info.m_nRsp = reader.U64(nContextRva + 0x98);
        info.m_nRip = reader.U64(nContextRva + 0xF8);
        break;
      }
      case STREAM_ModuleList: {
        if (nSize < 4) return Fail(pError, "short module list");
        uint32_t nModules = reader.U32(nRva);
        if (uint64_t(nModules) * kModuleSize + 4 > nSize) return Fail(pError, "damaged module list");
        for (uint32_t m = 0; m < nModules; ++m) {
          uint64_t r = nRva + 4 + uint64_t(m) * kModuleSize;
          vxCallstack_n::ModuleInfo_s module;
          module.m_nBase = reader.U64(r);
          module.m_nSize = reader.U32(r + 8);
          if (!ReadString16(reader, reader.U32(r + 20), module.m_Path)) return Fail(pError, "damaged module name");
          uint32_t nCvSize = reader.U32(r + 76);
          uint32_t nCvRva = reader.U32(r + 80);
          // A record of 4 bytes or less has no room for an id behind its signature and counts as
          // none. The upper limit of 68 allows 4 bytes of signature and 64 of id.
          if (nCvSize > 4) {
            if (nCvSize > 68 || !reader.Has(nCvRva, nCvSize)) return Fail(pError, "damaged module record");
            // Records with another signature are passed over without an error, and the build id
            // stays empty.
            if (reader.U32(nCvRva) == MINIDUMP_CvSignatureElf) module.m_BuildId = data.substr(nCvRva + 4, nCvSize - 4);
          }
          info.m_Modules.push_back(std::move(module));
        }
        break;
      }
      case STREAM_Exception:
        if (nSize < kExceptionStreamSize) return Fail(pError, "short exception record");
        info.m_bHasException = true;
        info.m_nExceptionThread = reader.U32(nRva);
        info.m_nExceptionCode = reader.U32(nRva + 8);
        info.m_nExceptionFlags = reader.U32(nRva + 12);
        info.m_nExceptionAddress = reader.U64(nRva + 24);
        break;
      // Other streams are skipped, including the memory list, whose stack bytes already came with
      // the thread.
      default: break;
    }
  }
  // Missing streams are no error: m_bHasMisc and m_bHasException tell whether those two were
  // found.
  return true;
}
