// The sample game: a deterministic generator of a game build folder (the input of a publish)
// at version N and at a chosen scale, from a few hundred resources for tests to a million
// resources and several GB for benchmarks.
//
// The build holds loose files in nested folders ("install/": the client program, default
// preference files and "BundleGroups.xml" in "Data/Gui/Default/", localised movies, the text
// database "text/*.tdbl" and "text/<lang>/<category>.tdbc" with the update manager's texts in
// English and German, assets), the resource data and manifest ("resources/"), and the control
// files ("server/": installer, patch notes, licence). The resources cover the types with
// special meaning (1010004 and its low-quality variant 1010004 | 0x200000, 1020003, 1020005,
// the text categories 1030002, the types kept unpacked) and others, with localised resources,
// fallbacks (0x10), never-fetched (0x20) and on-demand resources, keyed ("RDBH") resources, the
// three packings, packs, and a required and two optional bundles.
//
// Version N is version 1 after N-1 release steps; each step changes, adds, moves and removes a
// few per cent of everything (resource contents are edited, not replaced, so patches pay off;
// loose files move between folders and whole folders disappear). The same options always give
// byte-identical builds. The client program is a small executable script that records its
// command line in "ClientLaunches.txt" beside itself and, when given "-processidpath <file>",
// writes its process id there (ASHKARRA_SAMPLE_CLIENT_SECONDS keeps it running that long).
//
// One thread calls GenerateSample; the bulk data is written by workers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SampleOptions_s {
  std::string m_OutFolder;
  uint32_t m_nVersion { 1 };
  uint32_t m_nResources { 300 };
  uint64_t m_nResourceBytes { 0 };  // total resource bytes; 0: 16 KiB per resource
  uint64_t m_nSeed { 1 };
  uint32_t m_nChangePerMille { 40 };  // share of everything touched per release step
  unsigned m_nJobs { 0 };
  bool m_bProgress { true };
};

struct SampleReport_s {
  uint32_t m_nResources { 0 };
  uint64_t m_nResourceBytes { 0 };
  uint32_t m_nLooseFiles { 0 };
  uint64_t m_nLooseBytes { 0 };
  // What the last release step did.
  uint32_t m_nChanged { 0 };
  uint32_t m_nAdded { 0 };
  uint32_t m_nRemoved { 0 };
  uint32_t m_nMoved { 0 };
};

// The marker file that lets a later run replace an earlier sample build.
constexpr const char* SAMPLE_MarkerFile = ".ashkarra-sample";

// Writes the build into the output folder, which must be missing, empty or an earlier sample
// build (then replaced). False with the problems in errors.
[[nodiscard]] bool GenerateSample(const SampleOptions_s& options, SampleReport_s& report,
                                  std::vector<std::string>& errors);
