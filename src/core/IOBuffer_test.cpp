/*
 * Checks the in-memory buffer, its typed and line-wise reading, and the two ways of unpacking
 * tagged data. Packed inputs are built as a tag, a little-endian size and a payload made by
 * external programs, so the decoders are measured against other encoders' output. Unpack and
 * UnpackStreamed reduce each outcome to a string, the decoded bytes or "<failed>", which lets the
 * same damaged inputs run through both routes. Python 3 and xz must be runnable for the
 * compression tests; pigz is optional.
 */
#include "core/IOBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/IOzStream.h"
#include "support/TestSupport.h"

using Test_n::RunCommand;

namespace {

// Lays the value out low byte first whatever the host's byte order: 1u << 20 is 0x00100000 and
// gives the bytes 00 00 10 00.
std::string LittleU32(uint32_t nValue) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((nValue >> (8 * i)) & 0xFF);
  return bytes;
}

// pzTag must point to at least four characters. nSize is the unpacked size the header claims; it
// is not compared with the payload, which lets the damaged cases announce wrong sizes.
std::string IOz(const char* pzTag, uint32_t nSize, const std::string& payload) {
  return std::string(pzTag, 4) + LittleU32(nSize) + payload;
}

// Unpacks bytes through a buffer; the text after decoding, or "<failed>".
std::string Unpack(const std::string& bytes) {
  IOBuffer buffer;
  EXPECT_EQ(buffer.Write(bytes.data(), bytes.size()), bytes.size());
  // Writing left the position at the end, and Decompress starts from the current position, so
  // without the seek it would find no tag.
  EXPECT_TRUE(buffer.Seek(0, IOSEEK_Start));
  if (!buffer.Decompress()) {
    EXPECT_EQ(buffer.View(), bytes) << "a failed unpack leaves the contents as they were";
    EXPECT_EQ(buffer.GetPosition(), 0u);
    return "<failed>";
  }
  EXPECT_EQ(buffer.GetPosition(), 0u);
  return std::string(buffer.View());
}

// Unpacks bytes through the stream decoder, fed in pieces of nPiece bytes; the output, or
// "<failed>".
std::string UnpackStreamed(const std::string& bytes, size_t nPiece) {
  IOzStreamDecoder_c decoder;
  std::string output;
  auto sink = [&output](const uint8_t* pData, size_t nBytes) {
    EXPECT_LE(nBytes, IOzStreamDecoder_c::kOutputPieceSize);
    output.append(reinterpret_cast<const char*>(pData), nBytes);
    return true;
  };
  // nPiece must not be 0, or the loop would never advance. The last piece is cut to what is left:
  // 20 bytes in pieces of 13 go in as 13 and 7. Empty input skips the loop and reaches Finish
  // alone.
  for (size_t nStart = 0; nStart < bytes.size(); nStart += nPiece) {
    if (!decoder.Feed(bytes.data() + nStart, std::min(nPiece, bytes.size() - nStart), sink)) return "<failed>";
  }
  // Truncation can only be known here, once no more bytes will come. The sink is passed again
  // because bytes may still be held back: after "IOz" the decoder cannot tell a tag from plain
  // data until the input ends.
  if (!decoder.Finish(sink)) return "<failed>";
  EXPECT_EQ(decoder.GetOutputSize(), output.size());
  return output;
}

// A payload that compresses well but is not trivial.
std::string SamplePayload() {
  std::string text;
  // i * 7919 % 1000 runs through all 1000 remainders before it repeats (0, 919, 838, ...), so the
  // text is five equal blocks of 12890 bytes, 64450 in all.
  for (int i = 0; i < 5000; ++i) text += "resource " + std::to_string(i * 7919 % 1000) + "\n";
  return text;
}

}  // namespace

TEST(IOBuffer, GrowsInStepsAndKeepsContents) {
  IOBuffer buffer;
  std::string data = Test_n::RandomBytes(200000, 1);
  for (size_t i = 0; i < data.size(); i += 1000) ASSERT_EQ(buffer.Write(data.data() + i, 1000), 1000u);
  EXPECT_EQ(buffer.View(), data);
  EXPECT_EQ(buffer.GetCapacity() % IOBUFFER_GrowStep, 0u);
  EXPECT_FALSE(buffer.HasError());
  ASSERT_TRUE(buffer.Seek(-10, IOSEEK_Start));
  EXPECT_EQ(buffer.GetPosition(), 0u) << "a negative seek is clamped to 0";
}

TEST(IOBuffer, FixedStorageRefusesToGrow) {
  char storage[8] = {};
  IOBuffer buffer(storage, sizeof(storage));
  ASSERT_TRUE(buffer.Seek(4, IOSEEK_Start));
  // Position 4 plus 5 bytes would end at 9, past the 8 available. The write is refused whole: it
  // returns 0, not the 4 bytes that would have fitted.
  EXPECT_EQ(buffer.Write("12345", 5), 0u);
  EXPECT_TRUE(buffer.HasError());
  EXPECT_FALSE(buffer.Reserve(9));
  buffer.ClearError();
  EXPECT_EQ(buffer.Write("1234", 4), 4u);
  EXPECT_EQ(std::string(storage + 4, 4), "1234");
}

TEST(IOBuffer, TypedValuesAreLittleEndianUnlessSwapped) {
  IOBuffer buffer;
  buffer.WriteU32(0x01020304);
  buffer.SetSwapBytes(true);
  buffer.WriteU32(0x01020304);
  buffer.WriteU16(0xA1B2);
  buffer.WriteDouble(1.5);
  // The same value appears low byte first, then high byte first. The substring leaves out the
  // double, which is checked by reading it back.
  EXPECT_EQ(std::string(buffer.View().substr(0, 10)), std::string("\x04\x03\x02\x01\x01\x02\x03\x04\xA1\xB2", 10));
  // Offset 4 skips the value written before swapping was turned on. The setting applies to reading
  // too, so that value would now come back as 0x04030201.
  ASSERT_TRUE(buffer.Seek(4, IOSEEK_Start));
  EXPECT_EQ(buffer.ReadU32(), 0x01020304u);
  EXPECT_EQ(buffer.ReadU16(), 0xA1B2u);
  EXPECT_EQ(buffer.ReadDouble(), 1.5);
  EXPECT_FALSE(buffer.HasError());
  EXPECT_EQ(buffer.ReadU32(), 0u) << "a short read gives 0";
  EXPECT_TRUE(buffer.HasError());
}

TEST(IOBuffer, StringsWithLyingLengthsAreRefused) {
  IOBuffer buffer;
  buffer.WriteString("abc", true);
  buffer.WriteU32(0x7FFFFFF0);  // a long string that is not there
  buffer.WriteText("xy", false);
  ASSERT_TRUE(buffer.Seek(0, IOSEEK_Start));
  std::string text;
  ASSERT_TRUE(buffer.ReadString(text, true));
  EXPECT_EQ(text, "abc");
  EXPECT_FALSE(buffer.ReadString(text, false));
  EXPECT_TRUE(buffer.HasError());

  IOBuffer small;
  small.WriteString("too long for the buffer", true);
  ASSERT_TRUE(small.Seek(0, IOSEEK_Start));
  char target[8];
  EXPECT_FALSE(small.ReadString(target, sizeof(target), true));
  EXPECT_STREQ(target, "");
}

TEST(IOBuffer, ReadLineHandlesEveryLineEnd) {
  struct Case_s {
    const char* pzName;
    std::string input;
    // When set, line ends are kept as '\n' and do not stop the read: the one case using it gets
    // all of "a\r\nb\rc" back as a single entry, "a\nb\nc".
    bool bKeep;
    std::vector<std::string> lines;
  };
  // With '\r' at index 8191 and '\n' at 8192, a reader that forgot the '\r' at the border would
  // report an extra empty line before "next".
  std::string longLine(8191, 'x');  // puts "\r\n" across the 8192-byte chunk border
  const Case_s cases[] = {
    { "crlf", "a\r\nb", false, { "a", "b" } },
    { "lf and lone cr", "one\ntwo\rthree\n", false, { "one", "two", "three" } },
    { "empty lines", "\n\nx", false, { "", "", "x" } },
    { "kept ends", "a\r\nb\rc", true, { "a\nb\nc" } },
    { "chunk border", longLine + "\r\nnext", false, { longLine, "next" } },
  };
  for (const Case_s& c : cases) {
    SCOPED_TRACE(c.pzName);
    IOBuffer buffer(c.input.data(), c.input.size());
    std::vector<char> line(16384);
    std::vector<std::string> lines;
    while (buffer.ReadLine(line.data(), line.size(), c.bKeep)) lines.emplace_back(line.data());
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(buffer.HasError()) << "reading to the end is not an error";
  }
}

TEST(IOBuffer, ReadLineStopsAtTheBufferSize) {
  std::string input = "abcdefgh\nij";
  IOBuffer buffer(input.data(), input.size());
  // Room for three characters and the terminator. The rest of a cut line comes with the next call,
  // and the newline after "gh" adds no empty entry.
  char line[4];
  std::vector<std::string> lines;
  while (buffer.ReadLine(line, sizeof(line), false)) lines.emplace_back(line);
  EXPECT_EQ(lines, (std::vector<std::string> { "abc", "def", "gh", "ij" }));
}

TEST(IOBuffer, UnpacksZlibFromRealProducers) {
  std::string payload = SamplePayload();
  std::string python = RunCommand(
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read(), 9))'", payload);
  ASSERT_FALSE(python.empty());
  EXPECT_EQ(Unpack(IOz("IOz1", payload.size(), python)), payload);
  if (Test_n::HaveProgram("pigz")) {
    std::string pigz = RunCommand("pigz -z -c", payload);
    EXPECT_EQ(Unpack(IOz("IOz1", payload.size(), pigz)), payload);
  }
}

TEST(IOBuffer, UnpacksLzmaWithAndWithoutEndMarker) {
  std::string payload = SamplePayload();
  // .lzma: 5 property bytes, 8 size bytes, data. Dropping the size leaves the IOz2 layout.
  std::string alone = RunCommand("xz --format=lzma -c", payload);
  ASSERT_GT(alone.size(), 13u);
  EXPECT_EQ(Unpack(IOz("IOz2", payload.size(), alone.substr(0, 5) + alone.substr(13))), payload);
  // Raw LZMA1 has no header and ends with an end marker; the properties of these options are
  // lc=3 lp=0 pb=2 (0x5D) and a 1 MiB dictionary.
  std::string raw = RunCommand("xz --format=raw --lzma1=preset=6,dict=1MiB -c", payload);
  ASSERT_FALSE(raw.empty());
  // 0x5D is 93, which is (pb * 5 + lp) * 9 + lc with pb=2, lp=0 and lc=3. The properties must
  // match the encoder's options, because the raw stream does not carry them.
  std::string properties = std::string("\x5D", 1) + LittleU32(1u << 20);
  EXPECT_EQ(Unpack(IOz("IOz2", payload.size(), properties + raw)), payload);
  // A header naming a 4 GiB dictionary must not make the decoder reserve it.
  std::string hugeDictionary = std::string("\x5D", 1) + LittleU32(0xFFFFFFFFu);
  EXPECT_EQ(Unpack(IOz("IOz2", payload.size(), hugeDictionary + raw)), payload);
}

struct DamagedCase_s {
  const char* pzName;
  std::string bytes;
};

// Shared by the in-memory and the streaming tests. The announced size has to match exactly: 64450
// bytes of payload announced as 64449 or 64451 must be refused, just like damage inside the data.
std::vector<DamagedCase_s> DamagedCases() {
  std::string payload = SamplePayload();
  std::string zlib = RunCommand(
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", payload);
  std::string alone = RunCommand("xz --format=lzma -c", payload);
  std::string lzma = alone.substr(0, 5) + alone.substr(13);
  std::string corrupt = zlib;
  corrupt[corrupt.size() / 2] ^= 0x55;
  return {
    { "tag only", "IOz1" },
    { "zlib truncated", IOz("IOz1", payload.size(), zlib.substr(0, zlib.size() / 2)) },
    { "zlib corrupt", IOz("IOz1", payload.size(), corrupt) },
    { "zlib size too small", IOz("IOz1", payload.size() - 1, zlib) },
    { "zlib size too large", IOz("IOz1", payload.size() + 1, zlib) },
    { "zlib impossible size", IOz("IOz1", 0xFFFFFFF0u, zlib.substr(0, 20)) },
    { "lzma too short", IOz("IOz2", 10, "\x5D\x00") },
    { "lzma truncated", IOz("IOz2", payload.size(), lzma.substr(0, lzma.size() / 3)) },
    { "lzma size too large", IOz("IOz2", payload.size() + 100, lzma) },
    { "lzma bad properties", IOz("IOz2", payload.size(), "\xFF" + lzma.substr(1)) },
    { "lzma garbage", IOz("IOz2", 1000, Test_n::RandomBytes(300, 7)) },
  };
}

TEST(IOBuffer, DamagedCompressedBuffersAreRefused) {
  // Untagged bytes make Decompress fail, whereas DecompressFrom copies them and the stream decoder
  // passes them through.
  EXPECT_EQ(Unpack("not compressed at all"), "<failed>");
  for (const DamagedCase_s& c : DamagedCases()) {
    SCOPED_TRACE(c.pzName);
    EXPECT_EQ(Unpack(c.bytes), "<failed>");
  }
}

// Downloads are unpacked as they arrive: whatever the pieces, the stream decoder gives what the
// in-memory unpacking gives, and refuses what it refuses.
TEST(IOzStreamDecoder, UnpacksInAnyPiecesWhatMemoryUnpacks) {
  std::string payload;
  for (int i = 0; i < 40; ++i) payload += SamplePayload() + Test_n::RandomBytes(3000, static_cast<uint32_t>(i));
  std::string zlib = RunCommand(
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", payload);
  std::string alone = RunCommand("xz --format=lzma -c", payload);
  std::string raw = RunCommand("xz --format=raw --lzma1=preset=6,dict=1MiB -c", payload);
  ASSERT_GT(alone.size(), 13u);
  ASSERT_FALSE(raw.empty());
  struct Good_s {
    const char* pzName;
    std::string bytes;
    std::string expected;
  } goods[] = {
    { "zlib", IOz("IOz1", payload.size(), zlib), payload },
    { "lzma without end marker", IOz("IOz2", payload.size(), alone.substr(0, 5) + alone.substr(13)), payload },
    { "lzma with end marker", IOz("IOz2", payload.size(), std::string("\x5D", 1) + LittleU32(1u << 20) + raw),
      payload },
    { "not packed", "plain bytes of a file", "plain bytes of a file" },
    { "shorter than a tag", "IOz", "IOz" },
    { "empty", "", "" },
  };
  ASSERT_GT(payload.size(), 2 * IOzStreamDecoder_c::kOutputPieceSize);
  for (const Good_s& c : goods) {
    // The first 13 bytes of an "IOz2" stream are exactly its header, 4 of tag, 4 of size and 5 of
    // properties, so the second piece starts with the data. The last value feeds everything in one
    // call.
    for (size_t nPiece : { size_t { 1 }, size_t { 13 }, size_t { 16384 }, c.bytes.size() + 1 }) {
      if (nPiece == 1 && c.bytes.size() > 100000) continue;  // a byte at a time costs seconds here
      SCOPED_TRACE(std::string(c.pzName) + ", pieces of " + std::to_string(nPiece));
      EXPECT_TRUE(UnpackStreamed(c.bytes, nPiece) == c.expected);
    }
  }
  for (const DamagedCase_s& c : DamagedCases()) {
    SCOPED_TRACE(c.pzName);
    EXPECT_EQ(UnpackStreamed(c.bytes, 13), "<failed>");
    EXPECT_EQ(UnpackStreamed(c.bytes, c.bytes.size() + 1), "<failed>");
  }
}

TEST(IOzStreamDecoder, OutputBeyondTheLimitOrRefusedBySinkStopsIt) {
  std::string payload = SamplePayload();
  std::string zlib = RunCommand(
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", payload);
  std::string packed = IOz("IOz1", payload.size(), zlib);
  auto accept = [](const uint8_t*, size_t) { return true; };
  IOzStreamDecoder_c limited(true, payload.size() - 1);
  EXPECT_FALSE(limited.Feed(packed.data(), packed.size(), accept));
  IOzStreamDecoder_c raw(false, 10);
  EXPECT_FALSE(raw.Feed(packed.data(), packed.size(), accept)) << "passed-through bytes count too";
  IOzStreamDecoder_c refused;
  EXPECT_FALSE(refused.Feed(packed.data(), packed.size(), [](const uint8_t*, size_t) { return false; }));
  // The refusal sticks: Finish fails too, even with a sink that accepts everything, until Reset is
  // called.
  EXPECT_FALSE(refused.Finish(accept));
  refused.Reset();
  std::string output;
  ASSERT_TRUE(refused.Feed(packed.data(), packed.size(), [&output](const uint8_t* p, size_t n) {
    output.append(reinterpret_cast<const char*>(p), n);
    return true;
  }));
  EXPECT_TRUE(refused.Finish(accept));
  EXPECT_TRUE(output == payload) << "a reset decoder starts again";
}

// A header may claim any dictionary: a download of gigabytes (or one that never ends) costs at
// most IOBUFFER_MaxLzmaDictionary besides its output piece, and a real stream still unpacks.
TEST(IOzStreamDecoder, DictionaryIsBoundedWhateverTheHeaderSays) {
  std::string payload = SamplePayload();
  std::string raw = RunCommand("xz --format=raw --lzma1=preset=6,dict=1MiB -c", payload);
  ASSERT_FALSE(raw.empty());
  auto accept = [](const uint8_t*, size_t) { return true; };
  IOzStreamDecoder_c huge;
  // The first half of the stream: data of a 4 GiB file still arriving.
  std::string claim =
      IOz("IOz2", 0xFFFFFFFFu, std::string("\x5D", 1) + LittleU32(0xFFFFFFFFu) + raw.substr(0, raw.size() / 2));
  EXPECT_TRUE(huge.Feed(claim.data(), claim.size(), accept));
  // Header and announced size both claim 0xFFFFFFFF bytes, so neither lowers the dictionary and
  // the 64 MiB cap decides.
  EXPECT_EQ(huge.GetDictionarySize(), IOBUFFER_MaxLzmaDictionary);
  EXPECT_FALSE(huge.Finish(accept)) << "the stream ended short of its announced size";
  std::string honest = IOz("IOz2", payload.size(), std::string("\x5D", 1) + LittleU32(0xFFFFFFFFu) + raw);
  EXPECT_EQ(UnpackStreamed(honest, 4096), payload);
  // 100 bytes of data would need only a 100-byte dictionary, which the lower bound raises to 4096.
  // In the next check 1 MiB is below both the 4 GiB of data and the cap, so it stays as it is.
  EXPECT_EQ(LzmaDecoderDictionary(1u << 20, 100), 4096u);
  EXPECT_EQ(LzmaDecoderDictionary(1u << 20, 1ull << 32), 1u << 20);
}

TEST(IOBuffer, DecompressFromCopiesUntaggedDataUpToTheLimit) {
  IOBuffer buffer;
  // For untagged data the limit shortens the copy and is not an error: 5 of the 10 bytes arrive
  // and the call succeeds.
  ASSERT_TRUE(buffer.DecompressFrom("plain data", 10, 5));
  EXPECT_EQ(buffer.View(), "plain");
}

TEST(IOBuffer, DecompressFromReusesItsStorageSafely) {
  std::string payload = SamplePayload();
  std::string zlib = RunCommand(
      "python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))'", payload);
  std::string small =
      RunCommand("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(b\"short text\"))'", "");
  const std::string packed = IOz("IOz1", payload.size(), zlib);
  const std::string packedSmall = IOz("IOz1", 10, small);
  IOBuffer buffer;
  ASSERT_TRUE(buffer.DecompressFrom(packed.data(), packed.size()));
  const uint8_t* pStorage = buffer.GetData();
  const uint64_t nCapacity = buffer.GetCapacity();
  // One unpack after another in the same storage, each with exactly its own bytes.
  ASSERT_TRUE(buffer.DecompressFrom(packedSmall.data(), packedSmall.size()));
  EXPECT_EQ(buffer.View(), "short text");
  ASSERT_TRUE(buffer.DecompressFrom(packed.data(), packed.size()));
  EXPECT_EQ(buffer.View(), payload);
  EXPECT_EQ(buffer.GetData(), pStorage);
  EXPECT_EQ(buffer.GetCapacity(), nCapacity);
  // A failure in reused storage leaves the buffer empty.
  std::string damaged = packed;
  damaged[damaged.size() / 2] ^= 0x55;
  // Decoding into the reused storage overwrites the old contents before the damage is found, so
  // they cannot be kept and the size must drop to 0.
  EXPECT_FALSE(buffer.DecompressFrom(damaged.data(), damaged.size()));
  EXPECT_EQ(buffer.GetSize(), 0u);
  // A source inside the buffer's own storage is never overwritten while it is read.
  ASSERT_TRUE(buffer.DecompressFrom(packedSmall.data(), packedSmall.size()));
  // Clear without an argument keeps the storage, so the packed bytes are written into a block that
  // is also large enough for the output. Unpacking straight into it would overwrite source bytes
  // not yet read.
  buffer.Clear();
  ASSERT_EQ(buffer.Write(packed.data(), packed.size()), packed.size());
  ASSERT_TRUE(buffer.DecompressFrom(buffer.GetData(), packed.size()));
  EXPECT_EQ(buffer.View(), payload);
}
