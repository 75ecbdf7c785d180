// Decode throughput of the IOz1 (zlib) and IOz2 (raw LZMA) buffers, next to the plain library
// calls that the command-line tools use (zlib's uncompress, liblzma's .lzma decoder), on the
// same 16 MiB of game-like data.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/IOBuffer.h"

namespace {

// Text-like records with some noise: compresses about 4:1, like resource data.
const std::string& Payload() {
  // The lambda runs on the first call only, so every benchmark shares one payload, and the fixed
  // seed makes it the same on each start.
  static const std::string s_Payload = [] {
    std::mt19937 generator(42);
    std::string text;
    text.reserve(16 << 20);
    while (text.size() < (16u << 20)) {
      text.append("<resource type=\"").append(std::to_string(generator() % 64));
      text.append("\" instance=\"").append(std::to_string(generator() % 100000)).append("\"/>");
      // Eight random bytes per record hold the ratio down; without them the regular markup would
      // shrink far more.
      for (int i = 0; i < 8; ++i) text += static_cast<char>(generator() & 0xFF);
    }
    // The last record usually runs past the limit, so the text is cut to exactly 16 MiB, the size
    // the headers and output buffers rely on.
    text.resize(16u << 20);
    return text;
  }();
  return s_Payload;
}

// Gives eight bytes: the tag, then the unpacked size with its low byte first. For 16 MiB
// (0x01000000) the size bytes are 00 00 00 01.
std::string Header(const char* pzTag, uint32_t nSize) {
  std::string header(pzTag, 4);
  for (int i = 0; i < 4; ++i) header += static_cast<char>((nSize >> (8 * i)) & 0xFF);
  return header;
}

const std::string& ZlibData() {
  static const std::string s_Data = [] {
    const std::string& payload = Payload();
    // compressBound gives the worst-case room. compress2 then overwrites nSize with the length
    // really used, and the string is cut to that.
    uLongf nSize = compressBound(payload.size());
    std::string out(nSize, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &nSize, reinterpret_cast<const Bytef*>(payload.data()),
              payload.size(), 6);
    out.resize(nSize);
    return out;
  }();
  return s_Data;
}

// .lzma ("alone") stream: 5 property bytes, 8 size bytes, data.
const std::string& LzmaAloneData() {
  static const std::string s_Data = [] {
    const std::string& payload = Payload();
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) != LZMA_OK) return std::string();
    // The 64 KiB on top of the payload size leaves room for the stream header and for data that
    // does not shrink.
    std::string out(payload.size() + 65536, '\0');
    stream.next_in = reinterpret_cast<const uint8_t*>(payload.data());
    stream.avail_in = payload.size();
    stream.next_out = reinterpret_cast<uint8_t*>(out.data());
    stream.avail_out = out.size();
    // All input is supplied up front, so LZMA_FINISH is passed from the first call. The loop ends
    // on any code but LZMA_OK, which at normal completion is LZMA_STREAM_END.
    while (lzma_code(&stream, LZMA_FINISH) == LZMA_OK) {
    }
    out.resize(stream.total_out);
    lzma_end(&stream);
    return out;
  }();
  return s_Data;
}

void BM_IOz1Decode(benchmark::State& state) {
  // Packing happens before the loop, so only decoding is timed.
  std::string packed = Header("IOz1", Payload().size()) + ZlibData();
  for (auto _ : state) {
    IOBuffer buffer(packed.data(), packed.size());
    if (!buffer.Decompress()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(buffer.GetData());
  }
  // Throughput counts unpacked bytes, as in the other three benchmarks, which makes their figures
  // comparable.
  state.SetBytesProcessed(state.iterations() * Payload().size());
}

void BM_ZlibUncompressBaseline(benchmark::State& state) {
  std::vector<uint8_t> out(Payload().size());
  for (auto _ : state) {
    // uncompress reads the capacity from nSize and writes the result length back, so it is set
    // again for each iteration.
    uLongf nSize = out.size();
    uncompress(out.data(), &nSize, reinterpret_cast<const Bytef*>(ZlibData().data()), ZlibData().size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * Payload().size());
}

void BM_IOz2Decode(benchmark::State& state) {
  const std::string& alone = LzmaAloneData();
  // Keeps the 5 property bytes and drops the 8 size bytes (offsets 5 to 12), because the IOz2
  // header already carries the size.
  std::string packed = Header("IOz2", Payload().size()) + alone.substr(0, 5) + alone.substr(13);
  for (auto _ : state) {
    IOBuffer buffer(packed.data(), packed.size());
    if (!buffer.Decompress()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(buffer.GetData());
  }
  state.SetBytesProcessed(state.iterations() * Payload().size());
}

void BM_LzmaAloneDecoderBaseline(benchmark::State& state) {
  std::vector<uint8_t> out(Payload().size());
  const std::string& alone = LzmaAloneData();
  for (auto _ : state) {
    lzma_stream stream = LZMA_STREAM_INIT;
    // UINT64_MAX lifts the decoder's memory limit, so a dictionary of any size is accepted.
    if (lzma_alone_decoder(&stream, UINT64_MAX) != LZMA_OK) state.SkipWithError("decoder failed");
    stream.next_in = reinterpret_cast<const uint8_t*>(alone.data());
    stream.avail_in = alone.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    while (lzma_code(&stream, LZMA_FINISH) == LZMA_OK) {
    }
    // Frees the decoder set up in this iteration; without it each pass would leak one.
    lzma_end(&stream);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * Payload().size());
}

}  // namespace

BENCHMARK(BM_IOz1Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompressBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IOz2Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LzmaAloneDecoderBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
