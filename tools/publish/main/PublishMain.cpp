// ashkarra-publish: the maker-side tool that turns a game build into the static server tree
// of the update manager, checks a published tree, generates the sample game and points a
// tree's configuration at a server address. Usage: ashkarra-publish --help.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "Manifest.h"
#include "Publisher.h"
#include "SampleGame.h"
#include "TreeCheck.h"
#include "WorkerPool.h"
#include "core/Debug.h"
#include "core/Hash.h"

namespace {

// Passed to fprintf as a %s argument or to fputs, so a percent sign in it needs no escaping. The
// ranges stated here, such as 1..9 for the compression level, are enforced separately in the Run
// functions, and both places have to change together.
const char* const kUsage =
    "usage:\n"
    "  ashkarra-publish [options] BUILD TREE     publish the build folder as a new version of TREE\n"
    "      --version N         version number (default: the manifest's)\n"
    "      --url URL           public base address of TREE (default http://127.0.0.1:8080/)\n"
    "      --universe NAME     control folder and HttpPatchFolder (default: the tree's, else live)\n"
    "      --prepatch FROM     also write TREE/prepatches/ashkarra-FROM-N.prepatch (repeatable)\n"
    "      --prepatch-expiry T expiry of prepatches, seconds since 1970 (default: in 30 days)\n"
    "      --diff-versions K   diffs and patches against the K latest versions only (default: all)\n"
    "      --zlib-level L      IOz1 compression level 1..9 (default 5)\n"
    "      --publish-time T    publish time to record, seconds since 1970 (default: now)\n"
    "  ashkarra-publish --check TREE              verify every file of the current release\n"
    "  ashkarra-publish sample BUILD [options]    generate the sample game build\n"
    "      --version N  --resources COUNT  --size-mb MB  --seed S  --change-permille P\n"
    "  ashkarra-publish config TREE --url URL     point the published LocalConfig.xml at URL\n"
    "common options: --jobs N (worker threads), --quiet (no progress line)\n";

bool ParseNumber(const char* pzText, uint64_t& nValue) { return pzText && ParseU64(pzText, nValue); }

void PrintErrors(const std::vector<std::string>& errors) {
  for (const std::string& error : errors) fprintf(stderr, "ashkarra-publish: error: %s\n", error.c_str());
}

// The command line sorted by shape only. Option names and values stay unchecked text in the order
// given, because the same option can have different limits per command: --version stops at 100000
// for sample but at UINT32_MAX for publishing.
struct Arguments_s {
  std::vector<std::string> m_Positional;
  std::vector<std::pair<std::string, std::string>> m_Options;
  bool m_bQuiet { false };
  bool m_bCheck { false };
  bool m_bHelp { false };
};

// Options take one value, except the flags listed here.
bool ParseArguments(int argc, char** argv, int nFirst, Arguments_s& arguments) {
  for (int i = nFirst; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--quiet") {
      arguments.m_bQuiet = true;
    } else if (argument == "--check") {
      arguments.m_bCheck = true;
    } else if (argument == "--help" || argument == "-h") {
      arguments.m_bHelp = true;
    } else if (argument.rfind("--", 0) == 0) {
      // A value must follow, and the next argument is taken as that value whatever it looks like.
      // A trailing "--jobs" fails here, before any command runs.
      if (i + 1 >= argc) {
        fprintf(stderr, "ashkarra-publish: option %s needs a value\n", argument.c_str());
        return false;
      }
      arguments.m_Options.emplace_back(argument, argv[++i]);
    } else {
      // An argument with a single dash, such as "-x", also lands here and counts as a folder name;
      // the Run functions check only how many there are.
      arguments.m_Positional.push_back(argument);
    }
  }
  return true;
}

double MB(uint64_t nBytes) { return static_cast<double>(nBytes) / 1048576.0; }

// Returns the process exit code: 2 for a bad command line, 1 when Publish fails, 0 on success. All
// options are validated before Publish is called, so a bad one leaves the tree untouched.
int RunPublish(const Arguments_s& arguments) {
  if (arguments.m_Positional.size() != 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  PublishOptions_s options;
  options.m_BuildFolder = arguments.m_Positional[0];
  options.m_TreeFolder = arguments.m_Positional[1];
  options.m_bProgress = !arguments.m_bQuiet;
  for (const auto& [name, value] : arguments.m_Options) {
    uint64_t nValue = 0;
    // Parsed for every option, including the textual --url and --universe, which ignore the
    // result. In the numeric branches the range is part of the condition, so a known name with a
    // bad value, such as --zlib-level 10, falls through to the final error like an unknown name.
    bool bNumber = ParseNumber(value.c_str(), nValue);
    if (name == "--url") {
      options.m_Url = value;
    } else if (name == "--universe") {
      options.m_Universe = value;
    } else if (name == "--version" && bNumber && nValue > 0 && nValue <= UINT32_MAX) {
      // The UINT32_MAX bound keeps the cast exact; without it 4294967297 would turn into version
      // 1.
      options.m_nVersion = static_cast<uint32_t>(nValue);
    } else if (name == "--prepatch" && bNumber && nValue > 0 && nValue <= UINT32_MAX) {
      // Appends where the other options overwrite: --prepatch 3 --prepatch 5 asks for prepatches
      // from both versions.
      options.m_PrepatchFrom.push_back(static_cast<uint32_t>(nValue));
    } else if (name == "--prepatch-expiry" && bNumber) {
      options.m_nPrepatchExpiry = nValue;
    } else if (name == "--diff-versions" && bNumber && nValue <= UINT32_MAX) {
      options.m_nDiffVersions = static_cast<uint32_t>(nValue);
    } else if (name == "--zlib-level" && bNumber && nValue >= 1 && nValue <= 9) {
      options.m_nZlibLevel = static_cast<int>(nValue);
    } else if (name == "--publish-time" && bNumber) {
      options.m_nPublishTime = nValue;
    } else if (name == "--jobs" && bNumber && nValue <= 256) {
      options.m_nJobs = static_cast<unsigned>(nValue);
    } else {
      fprintf(stderr, "ashkarra-publish: bad option %s %s\n%s", name.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }
  PublishReport_s report;
  std::vector<std::string> errors;
  if (!Publish(options, report, errors)) {
    PrintErrors(errors);
    return 1;
  }
  double fSeconds = static_cast<double>(report.m_nTotalMs) / 1000.0;
  double fInputMB = MB(report.m_nResourceBytes + report.m_nLooseBytes);
  // Time outside patch encoding, the base of the MB/s figure below. With 600 MB of input, 50000 ms
  // in all and 20000 ms of patches, 30000 ms remain and the rate is 600 * 1000 / 30000 = 20 MB/s.
  // The subtraction is unsigned and relies on the total covering the patch phase.
  uint64_t nWithoutPatchesMs = report.m_nTotalMs - report.m_nPatchMs;
  printf("published version %u into %s\n", report.m_nVersion, options.m_TreeFolder.c_str());
  printf("  RDBHash-6 %s  RootHash %s\n", HashToHex(report.m_RDBHash).c_str(), HashToHex(report.m_RootHash).c_str());
  printf("  resources %llu (%.1f MB read, %.1f MB served), loose files %llu (%.1f MB), packs %llu\n",
         static_cast<unsigned long long>(report.m_nResources), MB(report.m_nResourceBytes),
         MB(report.m_nServedResourceBytes), static_cast<unsigned long long>(report.m_nLooseFiles),
         MB(report.m_nLooseBytes), static_cast<unsigned long long>(report.m_nPacks));
  printf(
      "  diffs from %llu earlier versions, %llu patches made (%.1f MB for %.1f MB of resources), %llu not worth it, "
      "%llu prepatches\n",
      static_cast<unsigned long long>(report.m_nDiffs), static_cast<unsigned long long>(report.m_nPatchesMade),
      MB(report.m_nPatchBytes), MB(report.m_nPatchInputBytes),
      static_cast<unsigned long long>(report.m_nPatchesSkipped), static_cast<unsigned long long>(report.m_nPrepatches));
  printf(
      "  phases (ms): read %llu, resources %llu, loose files %llu, packs %llu, indexes %llu, patches %llu, prepatches "
      "%llu\n",
      static_cast<unsigned long long>(report.m_nReadMs), static_cast<unsigned long long>(report.m_nResourceMs),
      static_cast<unsigned long long>(report.m_nLooseMs), static_cast<unsigned long long>(report.m_nPackMs),
      static_cast<unsigned long long>(report.m_nIndexMs), static_cast<unsigned long long>(report.m_nPatchMs),
      static_cast<unsigned long long>(report.m_nPrepatchMs));
  // Zero milliseconds outside patches print a rate of 0.0 instead of dividing by zero. On POSIX
  // systems std::clock adds up the processor time of all threads, so the cpu figure can exceed the
  // elapsed seconds.
  printf("  %.1f s in all, %.1f s patch encoding; %.1f MB/s without patch encoding; peak memory %.0f MB; cpu %.1f s\n",
         fSeconds, static_cast<double>(report.m_nPatchMs) / 1000.0,
         nWithoutPatchesMs ? fInputMB * 1000.0 / static_cast<double>(nWithoutPatchesMs) : 0.0, MB(PeakResidentBytes()),
         static_cast<double>(std::clock()) / CLOCKS_PER_SEC);
  return 0;
}

// Uses the same exit codes as RunPublish, so a script can stop a release on a nonzero result.
int RunCheck(const Arguments_s& arguments) {
  if (arguments.m_Positional.size() != 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  CheckOptions_s options;
  options.m_TreeFolder = arguments.m_Positional[0];
  options.m_bProgress = !arguments.m_bQuiet;
  for (const auto& [name, value] : arguments.m_Options) {
    uint64_t nValue = 0;
    if (name == "--jobs" && ParseNumber(value.c_str(), nValue) && nValue <= 256) {
      options.m_nJobs = static_cast<unsigned>(nValue);
    } else {
      fprintf(stderr, "ashkarra-publish: bad option %s %s\n%s", name.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }
  CheckReport_s report;
  std::vector<std::string> errors;
  // The collected problems are printed first and the verdict last. The counts in the report are
  // shown only when CheckTree returns true.
  if (!CheckTree(options, report, errors)) {
    PrintErrors(errors);
    fprintf(stderr, "ashkarra-publish: %s must not be served\n", options.m_TreeFolder.c_str());
    return 1;
  }
  printf(
      "version %u of %s is sound: %llu loose files, %llu resources, %llu packs, %llu diffs, %llu patches, %llu "
      "prepatches, %.1f MB read\n",
      report.m_nVersion, options.m_TreeFolder.c_str(), static_cast<unsigned long long>(report.m_nLooseFiles),
      static_cast<unsigned long long>(report.m_nResources), static_cast<unsigned long long>(report.m_nPacks),
      static_cast<unsigned long long>(report.m_nDiffs), static_cast<unsigned long long>(report.m_nPatches),
      static_cast<unsigned long long>(report.m_nPrepatches), MB(report.m_nBytes));
  return 0;
}

int RunSample(const Arguments_s& arguments) {
  if (arguments.m_Positional.size() != 1) {
    fputs(kUsage, stderr);
    return 2;
  }
  SampleOptions_s options;
  options.m_OutFolder = arguments.m_Positional[0];
  options.m_bProgress = !arguments.m_bQuiet;
  for (const auto& [name, value] : arguments.m_Options) {
    uint64_t nValue = 0;
    bool bNumber = ParseNumber(value.c_str(), nValue);
    if (name == "--version" && bNumber && nValue > 0 && nValue <= 100000) {
      options.m_nVersion = static_cast<uint32_t>(nValue);
    } else if (name == "--resources" && bNumber && nValue > 0 && nValue <= 5000000) {
      options.m_nResources = static_cast<uint32_t>(nValue);
    } else if (name == "--size-mb" && bNumber && nValue <= 1024 * 1024) {
      // Given in MB, stored in bytes. The limit of 1048576 MB is tested before the multiplication
      // and keeps the product at or below 2^40, far inside 64 bits.
      options.m_nResourceBytes = nValue * 1048576;
    } else if (name == "--seed" && bNumber) {
      options.m_nSeed = nValue;
    } else if (name == "--change-permille" && bNumber && nValue <= 500) {
      options.m_nChangePerMille = static_cast<uint32_t>(nValue);
    } else if (name == "--jobs" && bNumber && nValue <= 256) {
      options.m_nJobs = static_cast<unsigned>(nValue);
    } else {
      fprintf(stderr, "ashkarra-publish: bad option %s %s\n%s", name.c_str(), value.c_str(), kUsage);
      return 2;
    }
  }
  SampleReport_s report;
  std::vector<std::string> errors;
  if (!GenerateSample(options, report, errors)) {
    PrintErrors(errors);
    return 1;
  }
  printf("sample build version %u in %s: %u resources (%.1f MB), %u loose files (%.1f MB)\n", options.m_nVersion,
         options.m_OutFolder.c_str(), report.m_nResources, MB(report.m_nResourceBytes), report.m_nLooseFiles,
         MB(report.m_nLooseBytes));
  if (options.m_nVersion > 1) {
    printf("  last release step: %u changed, %u added, %u removed, %u moved\n", report.m_nChanged, report.m_nAdded,
           report.m_nRemoved, report.m_nMoved);
  }
  return 0;
}

// Changes the address of an existing tree through SetTreeAddress, with no build folder involved.
// Options are checked before the folder count, so a wrong option is named in the message instead
// of giving bare usage text.
int RunConfig(const Arguments_s& arguments) {
  std::string url;
  for (const auto& [name, value] : arguments.m_Options) {
    if (name != "--url") {
      fprintf(stderr, "ashkarra-publish: bad option %s\n%s", name.c_str(), kUsage);
      return 2;
    }
    url = value;
  }
  // An empty url covers both a missing --url and one given as an empty argument; SetTreeAddress is
  // not called in either case.
  if (arguments.m_Positional.size() != 1 || url.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> errors;
  if (!SetTreeAddress(arguments.m_Positional[0], url, errors)) {
    PrintErrors(errors);
    return 1;
  }
  printf("%s now points at %s\n", arguments.m_Positional[0].c_str(), url.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Errors reach the user through the messages above; the log shows warnings and worse.
  dbApplyConfigLine("DebugLevel=3");
  std::string command = argc > 1 ? argv[1] : "";
  // The words sample and config count only as the first argument and are skipped so that they
  // don't become positional. Publishing and --check have no such word, so parsing starts at 1. A
  // build folder named sample has to be written as ./sample.
  int nFirst = command == "sample" || command == "config" ? 2 : 1;
  Arguments_s arguments;
  if (!ParseArguments(argc, argv, nFirst, arguments)) return 2;
  if (arguments.m_bHelp || argc < 2) {
    // Requested help is a success on standard output; a bare call gets the same text on standard
    // error with code 2. This comes before the dispatch, so "sample --help" prints the usage
    // instead of generating a build.
    fputs(kUsage, arguments.m_bHelp ? stdout : stderr);
    return arguments.m_bHelp ? 0 : 2;
  }
  if (command == "sample") return RunSample(arguments);
  if (command == "config") return RunConfig(arguments);
  // Reached only without a command word. The flag was collected during parsing, so --check may
  // stand before or after the folder; what remains is a publish of BUILD into TREE.
  if (arguments.m_bCheck) return RunCheck(arguments);
  return RunPublish(arguments);
}
