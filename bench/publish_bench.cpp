// Publishing benchmark: the real ashkarra-publish program (found beside this one) publishes a
// sample game release into a fresh tree, then the next release with diffs and patches against
// it. Scale from the environment: ASHKARRA_PUBLISH_BENCH_MB (resource bytes, default 256) and
// ASHKARRA_PUBLISH_BENCH_RESOURCES (default 12500); bench/publish_bench.sh runs the 2 GB,
// 100,000-resource case in a Release build. Each benchmark runs once (a publish changes the tree).
//
// Counters: MB/s over everything read from the build, MB/s without the VCDIFF encoding (the
// goal is at least 100), the encoding seconds, the program's peak resident memory (goal: under
// 1 GB) and its processor seconds (on a shared machine wall time hides what the work costs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/String.h"
#include "platform/Environment.h"
#include "support/TestSupport.h"

namespace {

uint64_t EnvNumber(const char* pzName, uint64_t nDefault) {
  auto value = Platform_n::GetEnv(pzName);
  return value && !value->empty() ? strtoull(value->c_str(), nullptr, 10) : nDefault;
}

std::string Program() {
  std::string self = Platform_n::GetExecutablePath();
  return self.substr(0, self.rfind('/') + 1) + "ashkarra-publish";
}

// The line of text that contains marker (empty when none).
std::string LineWith(const std::string& text, const char* pzMarker) {
  size_t nPos = text.find(pzMarker);
  if (nPos == std::string::npos) return {};
  size_t nStart = text.rfind('\n', nPos);
  size_t nEnd = text.find('\n', nPos);
  return text.substr(nStart == std::string::npos ? 0 : nStart + 1,
                     nEnd == std::string::npos ? std::string::npos : nEnd - nStart - 1);
}

struct Setup_s {
  std::unique_ptr<Test_n::TempFolder_c> m_pFolder;
  bool m_bReady { false };
  std::string m_Error;
};

Setup_s& Builds() {
  static Setup_s s_Setup;
  if (s_Setup.m_pFolder) return s_Setup;
  s_Setup.m_pFolder = std::make_unique<Test_n::TempFolder_c>();
  uint64_t nMB = EnvNumber("ASHKARRA_PUBLISH_BENCH_MB", 256);
  uint64_t nResources = EnvNumber("ASHKARRA_PUBLISH_BENCH_RESOURCES", 12500);
  for (int nVersion = 1; nVersion <= 2; ++nVersion) {
    int nExit = -1;
    std::string output = Test_n::RunCommand(
        StringPrintf("%s sample %s --quiet --version %d --resources %llu --size-mb %llu 2>&1", Program().c_str(),
                     (*s_Setup.m_pFolder / ("build" + std::to_string(nVersion))).c_str(), nVersion,
                     static_cast<unsigned long long>(nResources), static_cast<unsigned long long>(nMB)),
        {}, &nExit);
    if (nExit != 0) {
      s_Setup.m_Error = output;
      return s_Setup;
    }
  }
  s_Setup.m_bReady = true;
  return s_Setup;
}

void Publish(benchmark::State& state, int nVersion) {
  Setup_s& setup = Builds();
  if (!setup.m_bReady) {
    state.SkipWithError(("sample generation failed: " + setup.m_Error).c_str());
    return;
  }
  for (auto _ : state) {
    int nExit = -1;
    std::string output =
        Test_n::RunCommand(Program() + " --quiet " + *setup.m_pFolder / ("build" + std::to_string(nVersion)) + " " +
                               *setup.m_pFolder / "tree" + " 2>&1",
                           {}, &nExit);
    // "  resources N (X MB read, Y MB served), loose files N (Z MB), packs N"
    // "  T s in all, E s patch encoding; R MB/s without patch encoding; peak memory M MB; cpu C s"
    double fRead = 0, fServed = 0, fLoose = 0, fTotal = 0, fEncoding = 0, fRate = 0, fPeak = 0, fCpu = 0;
    unsigned nResources = 0, nLoose = 0;
    bool bParsed =
        sscanf(LineWith(output, "MB read").c_str(),
               "  resources %u (%lf MB read, %lf MB served), loose files %u (%lf MB)", &nResources, &fRead, &fServed,
               &nLoose, &fLoose) == 5 &&
        sscanf(LineWith(output, " s in all").c_str(),
               "  %lf s in all, %lf s patch encoding; %lf MB/s without patch encoding; peak memory %lf MB; cpu %lf s",
               &fTotal, &fEncoding, &fRate, &fPeak, &fCpu) == 5;
    if (nExit != 0 || !bParsed) {
      state.SkipWithError(("publish failed: " + output).c_str());
      return;
    }
    state.SetIterationTime(fTotal);
    state.counters["resources"] = nResources;
    state.counters["input_MB"] = fRead + fLoose;
    state.counters["MB_per_s"] = fTotal > 0 ? (fRead + fLoose) / fTotal : 0;
    state.counters["MB_per_s_without_patch_encoding"] = fRate;
    state.counters["patch_encoding_s"] = fEncoding;
    state.counters["peak_memory_MB"] = fPeak;
    state.counters["cpu_s"] = fCpu;
    state.SetLabel(LineWith(output, "patches made").substr(2));
  }
}

void BM_PublishFirstRelease(benchmark::State& state) { Publish(state, 1); }
void BM_PublishNextReleaseWithDiffs(benchmark::State& state) { Publish(state, 2); }

BENCHMARK(BM_PublishFirstRelease)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_PublishNextReleaseWithDiffs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
