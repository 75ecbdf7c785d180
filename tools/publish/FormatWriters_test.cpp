// The publisher's format writers against the update manager's own readers: every file the
// publisher writes must read back through rdb/RDBHashIndex (hash index, diff, diff index) or,
// for packs and prepatches, field by field as the resource database decodes them.
#include "FormatWriters.h"

#include <gtest/gtest.h>

#include "PublishFormats.h"
#include "core/FileSystem.h"
#include "rdb/store/RDBFormats.h"
#include "rdb/update/ResourcePack.h"
#include "support/TestSupport.h"

namespace {

MD5Hash_t HashOf(const std::string& text) { return ComputeMD5(text.data(), text.size()); }

// m_nSize is 3 more than m_nSecondSize, so an exchange of the two fields shows up: "a" gives 4 and
// 1.
HashEntry Entry(uint32_t nType, uint32_t nInstance, const std::string& content, uint32_t nFlags = 0x01,
                const char* pzLanguage = nullptr) {
  HashEntry entry;
  entry.m_nType = nType;
  entry.m_nInstance = nInstance;
  entry.m_nFlags = nFlags;
  entry.m_nSize = static_cast<uint32_t>(content.size() + 3);
  entry.m_nSecondSize = static_cast<uint32_t>(content.size());
  entry.m_Hash = HashOf(content);
  // Two letters packed with the first in the low byte: "de" becomes 0x6564.
  if (pzLanguage) entry.m_nLanguage = static_cast<uint16_t>(pzLanguage[0] | pzLanguage[1] << 8);
  return entry;
}

RDBHashIndex SampleIndex() {
  RDBHashIndex index;
  // Seven entries in four types, with different flags and two languages. 1010004 | 0x200000 is
  // 3107156, a type of its own that sorts last.
  index.m_Entries = { Entry(1000001, 1, "a"),
                      Entry(1000001, 7, "b", 0x05),
                      Entry(1000001, 9, "c", 0x10),
                      Entry(1010004, 2, "d"),
                      Entry(1020005, 3, "e", 0x01, "de"),
                      Entry(1020005, 4, "f", 0x01, "en"),
                      Entry(1010004 | 0x200000, 2, "g", 0x20) };
  // The same order as the writer's own check; an index in another order would be refused.
  std::sort(index.m_Entries.begin(), index.m_Entries.end(), [](const HashEntry& a, const HashEntry& b) {
    return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
  });
  PackEntry pack;
  pack.m_nType = 1000001;
  pack.m_nPackSize = 4242;
  pack.m_Hash = HashOf("pack");
  // Lists two of the three instances of the type; 9 is in the index but not in the pack.
  pack.m_Instances = { 1, 7 };
  index.m_Packs.push_back(pack);
  BundleEntry core;
  core.m_Name = "Core";
  core.m_bRequired = true;
  core.m_Members = { ResourceID_t(1000001, 1), ResourceID_t(1010004, 2) };
  BundleEntry desert;
  desert.m_Name = "Desert";
  desert.m_Members = { ResourceID_t(1020005, 3) };
  index.m_Bundles = { core, desert };
  return index;
}

void ExpectSameEntries(const std::vector<HashEntry>& actual, const std::vector<HashEntry>& expected, bool bLanguages) {
  // A fatal failure leaves only this helper, not the calling test, but it keeps the loop from
  // indexing past the shorter list.
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].m_nType, expected[i].m_nType);
    EXPECT_EQ(actual[i].m_nInstance, expected[i].m_nInstance);
    EXPECT_EQ(actual[i].m_nSize, expected[i].m_nSize);
    EXPECT_EQ(actual[i].m_nSecondSize, expected[i].m_nSecondSize);
    EXPECT_EQ(actual[i].m_Hash, expected[i].m_Hash);
    // Merged entries may carry the FromDiff bit, so it is ignored in the actual flags. The
    // expected flags are compared as they are and must not contain it.
    EXPECT_EQ(actual[i].m_nFlags & ~HASHENTRYFLAG_FromDiff, expected[i].m_nFlags);
    // Where the format stores no languages, the reader must deliver 0 and not a leftover value.
    EXPECT_EQ(actual[i].m_nLanguage, bLanguages ? expected[i].m_nLanguage : 0);
  }
}

TEST(HashIndexWriter, EveryVersionReadsBackThroughTheClientReader) {
  const RDBHashIndex index = SampleIndex();
  for (uint32_t nVersion = 2; nVersion <= 6; ++nVersion) {
    SCOPED_TRACE(nVersion);
    IOBuffer bytes;
    ASSERT_TRUE(WriteHashIndex(index, nVersion, bytes));
    bytes.Seek(0, IOSEEK_Start);
    RDBHashIndex read;
    ASSERT_TRUE(ParseHashIndex(read, bytes));
    // A section written for the wrong version would leave bytes unread here, even if the parsed
    // part looked right.
    EXPECT_EQ(bytes.GetPosition(), bytes.GetSize()) << "bytes after the last section";
    ExpectSameEntries(read.m_Entries, index.m_Entries, nVersion >= 5);
    // The same sample goes into each version, so the sections that appear depend on the version
    // alone. The sizes are asserted because the lines below access element 0.
    ASSERT_EQ(read.m_Packs.size(), nVersion >= 3 ? 1u : 0u);
    if (nVersion >= 3) {
      // Version 3 has packs without a size field, which read back as 0; from version 4 the 4242
      // must return.
      EXPECT_EQ(read.m_Packs[0].m_nPackSize, nVersion >= 4 ? 4242u : 0u);
      EXPECT_EQ(read.m_Packs[0].m_Hash, index.m_Packs[0].m_Hash);
      EXPECT_EQ(read.m_Packs[0].m_Instances, index.m_Packs[0].m_Instances);
    }
    ASSERT_EQ(read.m_Bundles.size(), nVersion >= 6 ? 2u : 0u);
    if (nVersion >= 6) {
      EXPECT_EQ(read.m_Bundles[0].m_Name, "Core");
      EXPECT_TRUE(read.m_Bundles[0].m_bRequired);
      EXPECT_FALSE(read.m_Bundles[1].m_bRequired);
      EXPECT_EQ(read.m_Bundles[0].m_Members, index.m_Bundles[0].m_Members);
    }
  }
}

// A client that merged a diff writes its index back as version 2 and names it by that file's
// MD5 in its next request; the publisher must predict those bytes exactly.
TEST(HashIndexWriter, Version2FormIsByteForByteTheClientsWriteBack) {
  Test_n::TempFolder_c folder;
  RDBHashIndex index = SampleIndex();
  // The publisher strips this bit, so the files can only be equal if the client's writer does so
  // too.
  index.m_Entries[1].m_nFlags |= HASHENTRYFLAG_FromDiff;  // as entries taken from a diff carry it
  ASSERT_TRUE(WriteHashIndexFile(folder / "RDBHashIndex.bin", index));
  IOBuffer predicted;
  // The sample also holds packs, bundles and languages, so the comparison covers what both writers
  // leave out.
  ASSERT_TRUE(WriteHashIndex(index, RDBHASHINDEX_WriteVersion, predicted));
  EXPECT_EQ(Test_n::ReadFile(folder / "RDBHashIndex.bin"), std::string(predicted.View()));
}

TEST(HashIndexWriter, RefusesWhatTheReaderWouldReject) {
  RDBHashIndex unsorted = SampleIndex();
  // Puts instance 7 before instance 1 of the same type, which fails at the second entry.
  std::swap(unsorted.m_Entries[0], unsorted.m_Entries[1]);
  RDBHashIndex duplicated = SampleIndex();
  duplicated.m_Entries[1] = duplicated.m_Entries[0];
  RDBHashIndex tooManyTypes;
  // One entry for each type, sorted and unique, so the order check passes and a limit has to
  // refuse the index.
  for (uint32_t nType = 1; nType <= RDBHASHINDEX_MaxTypes + 1; ++nType)
    tooManyTypes.m_Entries.push_back(Entry(nType, 1, "x"));
  const struct {
    const char* pzCase;
    const RDBHashIndex* pIndex;
  } kCases[] = { { "unsorted", &unsorted }, { "duplicated", &duplicated }, { "10000 types", &tooManyTypes } };
  for (const auto& test : kCases) {
    SCOPED_TRACE(test.pzCase);
    IOBuffer bytes;
    EXPECT_FALSE(WriteHashIndex(*test.pIndex, 6, bytes));
  }
  IOBuffer bytes;
  // The entries are valid here; the version alone causes the refusal.
  EXPECT_FALSE(WriteHashIndex(SampleIndex(), 7, bytes));
}

TEST(HashIndexDiffWriter, MergingTheDiffGivesTheNewEntries) {
  // With the list below, (1,2) and (3,9) are removed, (1,4) and (4,1) are new, and three entries
  // change in one respect each. "old content" and "new content" are equally long, so only the MD5
  // tells them apart; (2,1) differs only in its flags.
  const std::vector<HashEntry> before = { Entry(1, 1, "same"),        Entry(1, 2, "removed"),
                                          Entry(1, 3, "old content"), Entry(2, 1, "flags change", 0x01),
                                          Entry(2, 5, "size change"), Entry(3, 9, "type removed") };
  HashEntry resized = Entry(2, 5, "size change");
  // The second size goes from 11 to 12, while content, MD5 and first size stay the same.
  resized.m_nSecondSize += 1;
  const std::vector<HashEntry> after = { Entry(1, 1, "same"),
                                         Entry(1, 3, "new content"),
                                         Entry(1, 4, "added"),
                                         Entry(2, 1, "flags change", 0x21),
                                         resized,
                                         Entry(4, 1, "new type") };
  IOBuffer diff;
  uint32_t nChanged = 0;
  ASSERT_TRUE(WriteHashIndexDiff(before, after, diff, &nChanged));
  // The five are (1,3), (1,4), (2,1), (2,5) and (4,1). Removed entries are not part of this count.
  EXPECT_EQ(nChanged, 5u) << "the unchanged entry is not listed";
  // Into the full index the client downloaded ...
  RDBHashIndex index;
  index.m_Entries = before;
  diff.Seek(0, IOSEEK_Start);
  ASSERT_TRUE(MergeHashIndexDiff(index, diff));
  ExpectSameEntries(index.m_Entries, after, true);
  // ... and into the version 2 file a client wrote back after an earlier diff.
  Test_n::TempFolder_c folder;
  RDBHashIndex rewritten;
  rewritten.m_Entries = before;
  ASSERT_TRUE(WriteHashIndexFile(folder / "index.bin", rewritten));
  RDBHashIndex reread;
  ASSERT_TRUE(ReadHashIndexFile(reread, folder / "index.bin"));
  // The first merge has read the diff to its end, so it must be rewound before it is used again.
  diff.Seek(0, IOSEEK_Start);
  ASSERT_TRUE(MergeHashIndexDiff(reread, diff));
  // The index came from a version 2 file, so its languages are expected to be 0.
  ExpectSameEntries(reread.m_Entries, after, false);
}

TEST(DiffIndexWriter, ClientReaderFillsThePatchMap) {
  // Two patches start from the same old MD5 and two lead to the same new one, so a lookup by only
  // one of the hashes would find the wrong size.
  std::vector<PatchEntry_s> patches = { { HashOf("a"), HashOf("b"), 100 },
                                        { HashOf("a"), HashOf("c"), 200 },
                                        { HashOf("z"), HashOf("b"), 7 } };
  // Sorting goes by the MD5 values, whose order does not follow the letters they were made from.
  std::sort(patches.begin(), patches.end(), [](const PatchEntry_s& x, const PatchEntry_s& y) {
    return x.m_OldHash != y.m_OldHash ? x.m_OldHash < y.m_OldHash : x.m_NewHash < y.m_NewHash;
  });
  IOBuffer bytes;
  ASSERT_TRUE(WriteDiffIndex(patches, bytes));
  Test_n::TempFolder_c folder;
  Test_n::WriteFile(folder / "diffidx", bytes.View());
  RDBHashIndex index;
  ASSERT_TRUE(ReadDiffIndexFile(index, folder / "diffidx"));
  for (const PatchEntry_s& patch : patches) {
    const uint32_t* pSize = FindPatchSize(index, patch.m_OldHash, patch.m_NewHash);
    ASSERT_NE(pSize, nullptr);
    EXPECT_EQ(*pSize, patch.m_nPatchSize);
  }
  // Exchanging the first and last of three ascending entries puts them in descending order, which
  // the writer must refuse.
  std::swap(patches[0], patches[2]);
  IOBuffer unsorted;
  EXPECT_FALSE(WriteDiffIndex(patches, unsorted));
}

TEST(ResourcePackWriter, ClientReaderFindsEveryMember) {
  std::string first = "first member", second(70000, 'x');  // the second is too large for a 16-bit size
  // The members only point into the two strings, which must therefore live until the last
  // comparison.
  std::vector<PackMember_s> members = {
    { 5, reinterpret_cast<const uint8_t*>(first.data()), static_cast<uint32_t>(first.size()) },
    { 9, reinterpret_cast<const uint8_t*>(second.data()), static_cast<uint32_t>(second.size()) }
  };
  IOBuffer pack;
  ASSERT_TRUE(WriteResourcePack(1000001, members, pack));
  ResourcePack_s read;
  ASSERT_TRUE(ReadResourcePack(pack.View(), "pack", read));
  EXPECT_EQ(read.m_nVersion, 2u);
  EXPECT_EQ(read.m_nType, 1000001u);
  ASSERT_EQ(read.m_Resources.size(), members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(read.m_Resources[i].m_nInstance, members[i].m_nInstance);
    // Compares length and content. Cut to 16 bits, the size 70000 would become 4464 and fail here.
    EXPECT_EQ(read.m_Resources[i].m_Data,
              std::string_view(reinterpret_cast<const char*>(members[i].m_pData), members[i].m_nSize));
  }
}

TEST(PrepatchWriter, ListAndItemsFollowTheImportLayout) {
  Test_n::TempFolder_c folder;
  std::string path = folder / "p.prepatch";
  std::string resource = "resource bytes", patch = "patch bytes!";
  PrepatchWriter_c writer;
  ASSERT_TRUE(writer.Open(path, 1234567));
  ASSERT_TRUE(writer.AddResource(10, 20, HashOf(resource), reinterpret_cast<const uint8_t*>(resource.data()),
                                 static_cast<uint32_t>(resource.size())));
  ASSERT_TRUE(writer.AddPatch(11, 21, HashOf("old"), HashOf("new"), reinterpret_cast<const uint8_t*>(patch.data()),
                              static_cast<uint32_t>(patch.size())));
  EXPECT_FALSE(Test_n::Exists(path)) << "an unfinished prepatch must not appear under its name";
  ASSERT_TRUE(writer.Finish());

  std::string bytes = Test_n::ReadFile(path);
  IOBuffer file(bytes.data(), bytes.size());
  EXPECT_EQ(file.ReadU32(), PREPATCH_Tag);
  EXPECT_EQ(file.ReadU32(), 2u);
  EXPECT_EQ(file.ReadU32(), 1234567u);
  uint32_t nListOffset = file.ReadU32();
  // The items start after the 16-byte header and take 14 and 12 bytes, so the list begins at 42.
  ASSERT_TRUE(file.Seek(nListOffset, IOSEEK_Start));
  EXPECT_EQ(file.ReadU32(), PREPATCH_ListTag);
  ASSERT_EQ(file.ReadU32(), 1u);
  ASSERT_EQ(file.ReadU32(), 1u);
  EXPECT_EQ(file.ReadU32(), 10u);
  EXPECT_EQ(file.ReadU32(), 20u);
  // The two declarations are evaluated from left to right, so the offset is read before the size,
  // as in the file.
  uint32_t nOffset = file.ReadU32(), nSize = file.ReadU32();
  EXPECT_EQ(bytes.substr(nOffset, nSize), resource);
  MD5Hash_t hash;
  file.Read(hash.m_aBytes.data(), 16);
  EXPECT_EQ(hash, HashOf(resource));
  EXPECT_EQ(file.ReadU32(), 11u);
  EXPECT_EQ(file.ReadU32(), 21u);
  // The patch follows the resource directly: offset 30, size 12.
  nOffset = file.ReadU32();
  nSize = file.ReadU32();
  EXPECT_EQ(bytes.substr(nOffset, nSize), patch);
  MD5Hash_t oldHash, newHash;
  file.Read(oldHash.m_aBytes.data(), 16);
  file.Read(newHash.m_aBytes.data(), 16);
  EXPECT_EQ(oldHash, HashOf("old"));
  EXPECT_EQ(newHash, HashOf("new"));
  // The list is the end of the file: 12 bytes of tag and counts, 32 for the resource and 48 for
  // the patch, which has two hashes, give 134 bytes in all.
  EXPECT_EQ(file.GetPosition(), file.GetSize());
  EXPECT_FALSE(file.HasError());
}

}  // namespace
