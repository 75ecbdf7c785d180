// MD5 throughput of the hashing helper, beside libcrypto's EVP interface called directly (the
// figure `openssl speed -evp md5` measures), on a stream-sized and a large buffer.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "core/Hash.h"

namespace {

std::string MakeBuffer(size_t nSize) {
  std::string data(nSize, '\0');
  uint32_t nState = 12345;
  for (char& c : data) {
    nState = nState * 1664525 + 1013904223;
    c = static_cast<char>(nState >> 24);
  }
  return data;
}

void BM_ComputeMD5(benchmark::State& state) {
  const std::string data = MakeBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    MD5Hash_t hash = ComputeMD5(data.data(), data.size());
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ComputeMD5)->Arg(64 << 10)->Arg(16 << 20);

// The way files are scanned: a 16 MiB file fed in 64 KiB reads.
void BM_MD5ContextIn64KiBPieces(benchmark::State& state) {
  const std::string data = MakeBuffer(16 << 20);
  constexpr size_t kPiece = 64 << 10;
  MD5Context_c context;
  for (auto _ : state) {
    for (size_t nPos = 0; nPos < data.size(); nPos += kPiece) context.Update(data.data() + nPos, kPiece);
    MD5Hash_t hash = context.Final();
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_MD5ContextIn64KiBPieces);

// Baseline: libcrypto's one-shot EVP digest with the implicit MD5 fetch, as `openssl speed` uses.
void BM_OpenSslEvpDigestBaseline(benchmark::State& state) {
  const std::string data = MakeBuffer(static_cast<size_t>(state.range(0)));
  unsigned char aDigest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int nLength = 0;
    EVP_Digest(data.data(), data.size(), aDigest, &nLength, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(aDigest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslEvpDigestBaseline)->Arg(16 << 10)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
