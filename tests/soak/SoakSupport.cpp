/*
 * Publishes sample versions behind a local nginx, runs the patcher against them with captured
 * output and an optional timed kill, and checks what the run left on disk. SoakServer_c::Start
 * comes first, because it sets the programs, folders and access log that Publish and
 * TakeBytesServed work with. RunPatcher adds the installation's own environment and hands over to
 * RunProgram, which owns the child process from spawn to waitpid. CheckInstallation compares loose
 * files with the published list, then compares the CheckIndex results of two installations.
 * CheckIndex switches the current folder while it works, so nothing that relies on relative paths
 * should run beside it.
 */
#include "soak/SoakSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/regex.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "core/Hash.h"
#include "core/IOBuffer.h"
#include "patch/FileHashListFormat.h"
#include "patch/FileTree.h"
#include "patch/PatchInfo.h"
#include "patch/PatchThread.h"
#include "platform/Environment.h"
#include "platform/File.h"
#include "rdb/store/LocalRDBSource.h"
#include "rdb/store/ResourceManager.h"

extern char** environ;

namespace Soak_n {

namespace {

// Nothing can be escaped inside single quotes, so a quote in the word closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += (c == '\'') ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Folds stderr into the output so that the error text carries the program's own message; error is
// left untouched on success.
bool RunQuiet(const std::string& command, std::string& error) {
  int nExit = 0;
  std::string output = Test_n::RunCommand(command + " 2>&1", {}, &nExit);
  if (nExit == 0) return true;
  error = command + " failed (" + std::to_string(nExit) + "): " + output;
  return false;
}

// Runs f with the installation as the current folder (the local source works on "RDB/").
template <typename F>
void InFolder(const std::string& folder, F&& f) {
  // When the folder cannot be entered f does not run at all, so callers must start from a result
  // that already reads as a failure.
  std::string previous = Platform_n::GetCurrentFolder();
  if (!Platform_n::SetCurrentFolder(folder)) return;
  f();
  (void)Platform_n::SetCurrentFolder(previous);
}

// Splits the packed key that CheckIndex builds, type in the high 32 bits and instance in the low
// ones: 0x0000000500000007 gives "5:7".
std::string ResourceName(uint64_t nKey) {
  return std::to_string(nKey >> 32) + ":" + std::to_string(nKey & 0xFFFFFFFFu);
}

}  // namespace

// Taken from the steady clock, so a change of the wall time cannot move a kill deadline; only
// differences between two values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The target must not exist yet, or cp would put the copy inside it. Runs of zeros become holes,
// which keeps large, mostly empty data files cheap to copy.
bool CopyTree(const std::string& from, const std::string& to) {
  int nExit = 0;
  Test_n::RunCommand("cp -a --sparse=always " + Quote(from) + " " + Quote(to), {}, &nExit);
  return nExit == 0;
}

// The error_code overload does not throw on a file system error, and a path that does not exist
// counts as already removed.
void RemoveTree(const std::string& path) {
  std::error_code error;
  std::filesystem::remove_all(path, error);
}

// --- the server --------------------------------------------------------------------------------

bool SoakServer_c::Start(const Programs_s& programs, const std::string& folder, std::string& error) {
  m_Programs = programs;
  m_Folder = folder;
  m_Tree = folder + "/tree";
  m_AccessLog = folder + "/access.log";
  if (!Platform_n::CreateFolders(m_Tree)) {
    error = "cannot create " + m_Tree;
    return false;
  }
  Test_n::Nginx_c::Options_s options;
  options.m_nWorkers = 2;
  // The default "combined" format carries $body_bytes_sent after the status.
  options.m_ExtraServerLines = "    access_log " + m_AccessLog + ";";
  if (!m_Nginx.Start(m_Tree, options)) {
    error = "nginx did not start: " + m_Nginx.ErrorLog();
    return false;
  }
  return true;
}

// Works in two steps: the publisher first generates a sample build, then publishes that build into
// the tree nginx serves. Each version goes through the same build folder. Zero for nPrepatchFrom
// or nSizeMB leaves the option off the command line.
bool SoakServer_c::Publish(uint32_t nVersion, uint32_t nResources, uint32_t nPrepatchFrom, std::string& error,
                           uint32_t nSizeMB) {
  std::string build = m_Folder + "/build";
  std::string publish = Quote(m_Programs.m_Publisher);
  std::string size = nSizeMB != 0 ? " --size-mb " + std::to_string(nSizeMB) : std::string();
  if (!RunQuiet(publish + " sample " + Quote(build) + " --version " + std::to_string(nVersion) + " --resources " +
                    std::to_string(nResources) + size + " --quiet",
                error)) {
    return false;
  }
  std::string command = publish + " " + Quote(build) + " " + Quote(m_Tree) + " --url " + Quote(BaseURL()) + " --quiet";
  if (nPrepatchFrom != 0) command += " --prepatch " + std::to_string(nPrepatchFrom);
  return RunQuiet(command, error);
}

// Returns the body bytes logged since the previous call, so calling it and dropping the result
// resets the count before a measured run.
uint64_t SoakServer_c::TakeBytesServed() {
  std::string log = Test_n::ReadFile(m_AccessLog);
  // Matches the quoted request, then the status and the size: a line with "GET /a HTTP/1.1" 200
  // 512 adds 512.
  static const boost::regex kLine("\"[A-Z]+ [^\"]*\" ([0-9]{3}) ([0-9]+)");
  uint64_t nBytes = 0;
  // Clamped because the log may be shorter than the remembered offset, for instance when it reads
  // as empty.
  size_t nPosition = std::min<size_t>(m_nLogOffset, log.size());
  while (nPosition < log.size()) {
    size_t nEnd = log.find('\n', nPosition);
    // A line without its newline is still being written; the offset stays in front of it and the
    // next call counts it whole.
    if (nEnd == std::string::npos) break;
    std::string line = log.substr(nPosition, nEnd - nPosition);
    nPosition = nEnd + 1;
    boost::smatch match;
    if (boost::regex_search(line, match, kLine)) nBytes += std::stoull(match[2].str());
  }
  m_nLogOffset = nPosition;
  return nBytes;
}

// --- runs ----------------------------------------------------------------------------------------

PatcherRun_s RunProgram(const std::vector<std::string>& command, const std::string& folder,
                        const std::vector<std::pair<std::string, std::string>>& environment, const std::string& errPath,
                        const KillPlan_s& plan) {
  PatcherRun_s run;
  // The environment: ours without the display and the launcher's command line, plus the extras.
  std::vector<std::string> variables;
  // Names given in environment are dropped here and appended below, so the child does not see two
  // values for one name.
  for (char** ppEntry = environ; *ppEntry != nullptr; ++ppEntry) {
    std::string entry = *ppEntry;
    std::string name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "ASHKARRAPATCHERCOMMANDLINE") continue;
    bool bReplaced = false;
    for (const auto& extra : environment) bReplaced = bReplaced || extra.first == name;
    if (!bReplaced) variables.push_back(entry);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into the strings of variables, which must not grow or change before the
  // spawn.
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes as descriptor 1
  // does not inherit the flag and stays open.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added, so a relative errPath is resolved against the caller's
  // folder, before this change of folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t nPid = -1;
  int64_t nStart = NowMs();
  int nSpawn = posix_spawn(&nPid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, or the read below would never see the end of the
  // output.
  close(pipeFds[1]);
  if (nSpawn != 0) {
    close(pipeFds[0]);
    run.m_nExitCode = kSpawnFailed;
    run.m_LastLine = std::string("cannot start ") + argv[0] + ": " + Platform_n::ErrorText(nSpawn);
    return run;
  }
  // The kill time, -1 for none. A plan without a trigger counts from the start; a deadline applies
  // either way and the earlier time wins: after 500 ms with a deadline of 300 ms kills at 300.
  int64_t nKillAt = -1;
  if (plan.m_bKill && plan.m_Trigger.empty()) nKillAt = nStart + plan.m_nAfterMs;
  if (plan.m_bKill && plan.m_nDeadlineMs >= 0 && (nKillAt < 0 || nStart + plan.m_nDeadlineMs < nKillAt)) {
    nKillAt = nStart + plan.m_nDeadlineMs;
  }
  bool bTriggered = false;
  std::string pending;
  bool bOpen = true;
  // Runs until the pipe reports its end, which needs every holder of the write end to be gone,
  // including processes the child started. After a kill it goes on reading, so lines already in
  // the pipe are still recorded.
  while (bOpen) {
    int64_t nNow = NowMs();
    if (nKillAt >= 0 && nNow >= nKillAt && !run.m_bKilled) {
      kill(nPid, SIGKILL);
      run.m_bKilled = true;
    }
    // Sleeps no longer than the time left to the kill; a timeout or an interrupted poll just goes
    // round again and checks the clock.
    int nWait = nKillAt >= 0 && !run.m_bKilled ? static_cast<int>(std::max<int64_t>(0, nKillAt - nNow)) : 1000;
    pollfd fd { pipeFds[0], POLLIN, 0 };
    if (poll(&fd, 1, nWait) <= 0) continue;
    char buffer[4096];
    ssize_t nRead = read(pipeFds[0], buffer, sizeof buffer);
    if (nRead <= 0) {
      bOpen = false;
      break;
    }
    // A read can end in the middle of a line, so the rest waits in pending for the next one. Text
    // after the last newline is not recorded.
    pending.append(buffer, static_cast<size_t>(nRead));
    size_t nEnd;
    while ((nEnd = pending.find('\n')) != std::string::npos) {
      StatusLine_s line { pending.substr(0, nEnd), NowMs() - nStart };
      pending.erase(0, nEnd + 1);
      if (plan.m_bKill && !bTriggered && !plan.m_Trigger.empty() &&
          line.m_Text.find(plan.m_Trigger) != std::string::npos) {
        // Only the first matching line starts the countdown, and it can only bring the kill
        // forward. With a delay of 200 ms and a deadline of 5000, a match at 1000 kills at 1200,
        // while one at 4900 leaves it at 5000.
        bTriggered = true;
        int64_t nAt = NowMs() + plan.m_nAfterMs;
        if (nKillAt < 0 || nAt < nKillAt) nKillAt = nAt;
      }
      // Copied before the move on the next line empties the text.
      run.m_LastLine = line.m_Text;
      run.m_Lines.push_back(std::move(line));
    }
  }
  close(pipeFds[0]);
  int nStatus = 0;
  while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
  }
  run.m_nDurationMs = NowMs() - nStart;
  if (WIFEXITED(nStatus)) {
    run.m_nExitCode = WEXITSTATUS(nStatus);
    run.m_bKilled = false;  // it ended before the signal
  } else {
    // Ended by a signal. The status decides, not the kill call above, so a SIGKILL sent by another
    // process counts as killed too.
    run.m_nExitCode = -1;
    run.m_bKilled = WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
  }
  return run;
}

PatcherRun_s RunPatcher(const Programs_s& programs, const std::string& install, const KillPlan_s& plan,
                        const std::vector<std::pair<std::string, std::string>>& environment) {
  // The data folder lies inside the installation, so CopyTree and RemoveTree take the preferences
  // along with it.
  std::vector<std::pair<std::string, std::string>> values = {
    { "XDG_DATA_HOME", install + "/.xdg" },
    { "ASHKARRA_TEST_PATCHER", programs.m_Patcher },
  };
  values.insert(values.end(), environment.begin(), environment.end());
  // The log sits beside the installation, where removing the installation does not delete it, and
  // RunProgram appends, so successive runs share it.
  std::string errPath = std::filesystem::path(install).parent_path().string() + "/patcher-stderr.log";
  return RunProgram({ programs.m_Patcher, "-headless" }, install, values, errPath, plan);
}

// --- checks --------------------------------------------------------------------------------------

IndexCheck_s CheckIndex(const std::string& install) {
  // Gathers the current entries first and fetches them after the table callback has returned.
  // m_nCurrent counts both outcomes, m_Current holds just the resources that could be fetched: 60
  // current with 2 refused gives 60, 2 corrupt and 58 listed.
  IndexCheck_s check;
  InFolder(install, [&] {
    LocalRDBSource_c source(0, String());
    if (!source.Open(true, false)) {
      check.m_Detail = " the index does not load";
      return;
    }
    check.m_bLoaded = true;
    std::vector<std::pair<RDBIndex_s, RDBLocation_s>> current;
    source.WithTables([&](const LocalRDBSource_c::Tables_s& tables) {
      for (size_t i = 0; i < tables.m_Index.size(); ++i) {
        const RDBLocation_s& location = tables.m_Locations[i];
        if (!location.IsStored() || location.AnyFlagsSet(RDBLOCATIONFLAG_OutOfDate | RDBLOCATIONFLAG_Broken)) continue;
        // A stored resource whose hash differs from the expected one is an earlier content
        // awaiting its update, not a corrupt one, so it is left out.
        if (location.m_StoredHash != location.m_ExpectedHash) continue;
        current.emplace_back(tables.m_Index[i], location);
      }
    });
    for (const auto& [index, location] : current) {
      ++check.m_nCurrent;
      uint64_t nKey = (uint64_t { index.m_nType } << 32) | index.m_nInstance;
      ResourceBufferHolder_c buffer;
      if (source.FetchResource(ResourceID_t(index.m_nType, index.m_nInstance), *buffer, 0) != RDBFETCH_Ok) {
        ++check.m_nCorrupt;
        if (check.m_nCorrupt <= 5) check.m_Detail += " refused " + ResourceName(nKey);
        continue;
      }
      check.m_Current.emplace_back(nKey, HashToHex(location.m_ExpectedHash));
      // The language code packs its first letter into the low byte: 'e' is 0x65 and 'n' 0x6E,
      // giving 0x6E65. A language of 0 is not listed as another language.
      constexpr uint16_t kEnglish = 'e' | ('n' << 8);
      if (location.m_nLanguage != 0 && location.m_nLanguage != kEnglish) check.m_OtherLanguage.push_back(nKey);
      if (!location.AnyFlagsSet(RDBLOCATIONFLAG_FetchDuringUpdate)) check.m_NotPlanned.push_back(nKey);
    }
  });
  return check;
}

InstallationCheck_s CheckInstallation(const std::string& install, const std::string& reference,
                                      const std::string& tree) {
  InstallationCheck_s result;
  // Loose files: the published list named by the patch information's RootHash.
  std::string info = Test_n::ReadFile(tree + "/control/live/" + PATCHFILE_PatchInfo);
  IOBuffer infoView(info.data(), info.size());
  PatchInfo_t values;
  ParsePatchInfo(infoView, values);
  MD5Hash_t rootHash;
  std::string packed;
  // A missing or malformed RootHash leaves packed empty, which ends in the error return below.
  if (auto it = values.find("RootHash"); it != values.end() && HexToHash(it->second, rootHash)) {
    packed = Test_n::ReadFile(tree + "/patch/" + std::string(MakeClientURL(rootHash)));
  }
  IOBuffer list;
  FileHashListNode_s root;
  // The order matters: each step needs the one before it, and the list is rewound after unpacking
  // so that reading begins at its start.
  if (packed.empty() || !list.DecompressFrom(packed.data(), packed.size()) || !list.Seek(0, IOSEEK_Start) ||
      ReadFileHashList(list, root) != FileHashListRead_e::Ok) {
    // Counts as one wrong file, so a caller that looks at the counters alone cannot take an
    // unreadable list for a pass.
    result.m_nLooseWrong = 1;
    result.m_Detail = "the published file list cannot be read";
    return result;
  }
  // Movies of another language are skipped: Movies/intro-de.bik is not checked, while intro-en.bik
  // and intro.bik are.
  static const boost::regex kOtherMovie(".*/Movies/.*-([a-z][a-z])\\.bik");
  // A std::function because the lambda calls itself for subfolders. It follows the published list,
  // so extra files in the installation go unnoticed.
  std::function<void(const FileHashListNode_s&, const std::string&)> walk = [&](const FileHashListNode_s& folder,
                                                                                const std::string& path) {
    for (const FileHashListNode_s& child : folder.m_Children) {
      std::string childPath = path + "/" + child.m_Name;
      if (child.m_bFolder) {
        walk(child, childPath);
        continue;
      }
      boost::smatch match;
      if (boost::regex_match(childPath, match, kOtherMovie) && match[1].str() != "en") continue;
      ++result.m_nLooseChecked;
      MD5Hash_t hash;
      // A file that is absent or cannot be read fails to hash and counts as wrong, like one with
      // other content.
      if (!HashLocalFile(childPath, hash) || hash != child.m_Hash) {
        ++result.m_nLooseWrong;
        if (result.m_nLooseWrong <= 5) result.m_Detail += " loose file " + childPath;
      }
    }
  };
  walk(root, install);

  // Resources: everything current in the reference is current here and fetches.
  IndexCheck_s expected = CheckIndex(reference);
  IndexCheck_s actual = CheckIndex(install);
  if (!actual.m_bLoaded) {
    // Without an index every resource the reference holds counts as missing, with no allowance for
    // language or planning.
    result.m_nResourcesMissing = static_cast<uint32_t>(expected.m_Current.size());
    result.m_Detail += " the index does not load";
    return result;
  }
  result.m_nResourcesCorrupt = actual.m_nCorrupt;
  result.m_Detail += actual.m_Detail;
  // Refused resources are not in m_Current, so one that the reference expects is counted below as
  // missing as well as corrupt.
  std::map<uint64_t, std::string> have(actual.m_Current.begin(), actual.m_Current.end());
  std::set<uint64_t> otherLanguage(expected.m_OtherLanguage.begin(), expected.m_OtherLanguage.end());
  std::set<uint64_t> notPlanned(expected.m_NotPlanned.begin(), expected.m_NotPlanned.end());
  for (const auto& [nKey, hash] : expected.m_Current) {
    if (otherLanguage.count(nKey) != 0) continue;
    // Brought along by a pack in the reference: here it must be right when present.
    if (notPlanned.count(nKey) != 0 && have.count(nKey) == 0) continue;
    ++result.m_nResourcesChecked;
    auto it = have.find(nKey);
    if (it == have.end() || it->second != hash) {
      ++result.m_nResourcesMissing;
      if (result.m_nResourcesMissing <= 5) result.m_Detail += " missing " + ResourceName(nKey);
    }
  }
  return result;
}

}  // namespace Soak_n
