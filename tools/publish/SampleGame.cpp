/*
 * Generates a synthetic game build for a requested version, the same bytes each time for the same
 * options. A model is built as version 1 and then stepped one version at a time up to the
 * requested one, so every earlier release is replayed in memory before anything is written. The
 * writer then turns the final model into files on worker threads, recording in each resource where
 * its bytes went and how many there are. The manifest comes last because it is composed from those
 * records. Contents are not stored in the model: a seed, a base size and a revision number are
 * enough to make them again.
 */
#include "SampleGame.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "Manifest.h"
#include "Packing.h"
#include "SampleDefaultPrefs.h"
#include "SampleTexts.h"
#include "ServerTree.h"
#include "TextDatabaseWriter.h"
#include "WorkerPool.h"
#include "core/FileSystem.h"
#include "core/String.h"
#include "platform/File.h"
#include "rdb/store/RDBFormats.h"

namespace {

using Bytes_t = std::vector<uint8_t>;

// ---- Deterministic randomness ---------------------------------------------------------------

uint64_t Mix(uint64_t a, uint64_t b) {
  // Mix(a, b) equals draw number b, counted from 0, of an Rng_c seeded with a: the constant is
  // added b + 1 times in one multiplication, then the same scrambling follows. Changing one
  // without the other breaks that match, and changing either alters every generated build.
  uint64_t z = a + 0x9E3779B97F4A7C15ull * (b + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// SplitMix64: the state only advances by a constant and the output is a scrambled copy of it.
// Results depend on the number and order of draws, so an added, dropped or reordered call shifts
// everything drawn after it from the same generator.
class Rng_c {
 public:
  explicit Rng_c(uint64_t nSeed) : m_nState(nSeed) {}
  uint64_t Next() {
    m_nState += 0x9E3779B97F4A7C15ull;
    uint64_t z = m_nState;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. For n of 0 it returns 0 without drawing, so the state does not advance.
  uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd: the
  // result is at least 0 and below 1.
  double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }
  // Takes one draw whatever the rate is. A rate of 0 is never met, and a rate of 1000 or more is
  // met each time.
  bool Chance(uint32_t nPerMille) { return Below(1000) < nPerMille; }

 private:
  uint64_t m_nState;
};

// ---- Content ----------------------------------------------------------------------------------

enum class Kind_e : uint8_t { Random, Structured, Text };

const char* const kWords[] = { "the",      "ashen", "road",  "to",     "karra",  "winds",  "over",  "stone", "and",
                               "salt",     "a",     "guard", "of",     "old",    "towers", "river", "north", "gate",
                               "merchant", "quest", "flame", "shadow", "silver", "hollow", "keep",  "ember", "vault" };

void FillRandom(Rng_c& rng, uint8_t* p, size_t n) {
  size_t i = 0;
  // Whole 8-byte steps first; the remaining 1 to 7 bytes take the front of one further draw. For n
  // = 20 that is two full draws and 4 bytes of a third.
  for (; i + 8 <= n; i += 8) {
    uint64_t v = rng.Next();
    memcpy(p + i, &v, 8);
  }
  if (i < n) {
    uint64_t v = rng.Next();
    memcpy(p + i, &v, n - i);
  }
}

// 32-byte records like packed geometry: a counter, 12 bytes of coordinates, one of 64 shared
// 8-byte normals, constant flags and a small index. Compresses to a little over one half.
void FillStructured(Rng_c& rng, uint8_t* p, size_t n) {
  // The table is drawn anew on each call and the record counter starts at 0 again, so a run
  // replaced by an edit shares neither with the content around it.
  uint64_t aNormals[64];
  for (uint64_t& nNormal : aNormals) nNormal = rng.Next();
  uint8_t aRecord[32];
  for (size_t i = 0, nRecord = 0; i < n; ++nRecord) {
    uint64_t a = rng.Next(), b = rng.Next();
    StoreLE32(aRecord, static_cast<uint32_t>(nRecord));
    memcpy(aRecord + 4, &a, 8);
    memcpy(aRecord + 12, &b, 4);
    // The table index comes from the upper half of b, while the coordinates above take only 4 of
    // its bytes; masking with 63 keeps it inside the 64 entries.
    memcpy(aRecord + 16, &aNormals[(b >> 32) & 63], 8);
    StoreLE32(aRecord + 24, 0x3F800000);
    StoreLE32(aRecord + 28, static_cast<uint32_t>(nRecord % 7));
    // The last record is cut to what is left, so n need not be a multiple of 32: for n = 70 the
    // copies are 32, 32 and 6 bytes.
    size_t nCount = std::min<size_t>(32, n - i);
    memcpy(p + i, aRecord, nCount);
    i += nCount;
  }
}

void FillText(Rng_c& rng, uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint64_t v = rng.Next();
    // The low part of the draw picks the word and the upper half picks the separator below, a
    // newline about once in eleven words. A word that meets the end of the buffer is cut short.
    const char* pzWord = kWords[v % (sizeof(kWords) / sizeof(kWords[0]))];
    for (const char* q = pzWord; *q && i < n; ++q) p[i++] = static_cast<uint8_t>(*q);
    if (i < n) p[i++] = (v >> 32) % 11 == 0 ? '\n' : ' ';
  }
}

// Each filler writes all n bytes, which lets callers pass buffers that still hold older data. With
// n of 0 nothing is written.
void Fill(Kind_e kind, Rng_c& rng, uint8_t* p, size_t n) {
  switch (kind) {
    case Kind_e::Random: FillRandom(rng, p, n); break;
    case Kind_e::Structured: FillStructured(rng, p, n); break;
    case Kind_e::Text: FillText(rng, p, n); break;
  }
}

// One release's edits of a content: mostly a few replaced, inserted and deleted runs (a few per
// cent of the bytes), so that a binary patch is small; now and then the whole content is made
// anew, and a patch is not worth it.
void ApplyRevision(Kind_e kind, uint64_t nSeed, Bytes_t& content) {
  // The generator is seeded for this one revision, so the edits depend only on the seed and on the
  // content handed in, not on what other resources drew.
  Rng_c rng(nSeed);
  if (rng.Below(10) == 0) {
    Fill(kind, rng, content.data(), content.size());
    return;
  }
  // One edit for each 8 KiB on top of two, at most 256 in all: 16384 bytes get 2 + 2 = 4 edits.
  // Each covers 16 to 1039 bytes before clipping.
  uint32_t nEdits = 2 + static_cast<uint32_t>(std::min<size_t>(content.size() / 8192, 254));
  for (uint32_t e = 0; e < nEdits; ++e) {
    // Taken afresh for every edit because inserts and deletes change the size. Empty content gives
    // position 0, where a replacement shrinks to nothing and an insert still works.
    size_t nPosition = content.empty() ? 0 : rng.Below(static_cast<uint32_t>(content.size()));
    uint32_t nLength = 16 + rng.Below(1024);
    switch (rng.Below(3)) {
      case 0: {  // replace
        // Clipped to the end of the content: at position 900 of 1000 bytes, a length of 300
        // becomes 100.
        nLength = static_cast<uint32_t>(std::min<size_t>(nLength, content.size() - nPosition));
        Fill(kind, rng, content.data() + nPosition, nLength);
        break;
      }
      case 1: {  // insert
        Bytes_t inserted(nLength);
        Fill(kind, rng, inserted.data(), inserted.size());
        content.insert(content.begin() + static_cast<ptrdiff_t>(nPosition), inserted.begin(), inserted.end());
        break;
      }
      default: {  // delete (never below 64 bytes)
        // The test uses the length before clipping, so what is left has at least 64 bytes: with
        // 100 bytes and a length of 50, 100 is below 114 and this edit does nothing. The break
        // leaves the switch, and the loop goes on to the next edit.
        if (content.size() < 64 + nLength) break;
        nLength = static_cast<uint32_t>(std::min<size_t>(nLength, content.size() - nPosition));
        content.erase(content.begin() + static_cast<ptrdiff_t>(nPosition),
                      content.begin() + static_cast<ptrdiff_t>(nPosition + nLength));
        break;
      }
    }
  }
}

// Content at a revision: the base content, then each release's edits in turn.
void MakeContent(Kind_e kind, uint64_t nSeed, uint32_t nBaseSize, uint32_t nRevision, Bytes_t& content) {
  // The buffer may come from an earlier resource: resize keeps its old bytes, and the fill below
  // overwrites them all.
  content.resize(nBaseSize);
  Rng_c rng(nSeed);
  Fill(kind, rng, content.data(), content.size());
  // Revisions are replayed from the base each time, so the work grows with the revision number,
  // and revisions r and r + 1 differ by a single ApplyRevision. The first-byte adjustment below
  // comes after the last edit and does not feed into later revisions.
  for (uint32_t r = 1; r <= nRevision; ++r) ApplyRevision(kind, Mix(nSeed, r), content);
  // Plain data must not look like a packed buffer or a wrapper to the update manager.
  if (content.size() >= 4 && (LooksPacked(content.data(), content.size()) || LoadLE32(content.data()) == RDBH_Tag))
    content[0] ^= 0x55;
}

// ---- The model of a release ----------------------------------------------------------------

constexpr uint32_t kTypeMesh = 1000001;
constexpr uint32_t kTypeScript = 1000007;
constexpr uint32_t kTypeTexture = 1010004;
// Built from the texture number plus the quality bit, so a variant and its texture share both base
// type and instance. Changing the texture number means changing it here too.
constexpr uint32_t kTypeTextureLow = 1010004 | MANIFEST_LowQualityTypeBit;
constexpr uint32_t kTypeShader = 1010013;
constexpr uint32_t kTypeSoundBank = 1020002;
constexpr uint32_t kTypeAudio = 1020003;
constexpr uint32_t kTypeVoice = 1020005;
// Has no entry in kTypePlans: these resources are made by Writer_c::WriteTextDatabase and are not
// part of the model.
constexpr uint32_t kTypeText = 1030002;
constexpr uint32_t kTypeEditor = 1040001;

// How one resource type is generated. The packing is only announced in the manifest; the bytes
// written to the build are plain. The size factor multiplies the release's average resource size.
struct TypePlan_s {
  uint32_t m_nType;
  uint32_t m_nPerMille;  // share of the resources
  Kind_e m_eKind;
  Packing_e m_Packing;
  double m_fSizeFactor;
};

// Shares sum to 1000. Low-quality textures reuse the instances of full textures.
const TypePlan_s kTypePlans[] = {
  { kTypeMesh, 250, Kind_e::Structured, Packing_e::IOz1, 1.0 },
  { kTypeScript, 80, Kind_e::Text, Packing_e::IOz1, 0.5 },
  { kTypeTexture, 220, Kind_e::Random, Packing_e::None, 2.0 },
  { kTypeTextureLow, 80, Kind_e::Random, Packing_e::None, 0.5 },
  { kTypeShader, 30, Kind_e::Text, Packing_e::IOz1, 0.5 },
  { kTypeSoundBank, 30, Kind_e::Random, Packing_e::None, 1.2 },
  { kTypeAudio, 90, Kind_e::Random, Packing_e::None, 1.0 },
  { kTypeVoice, 100, Kind_e::Random, Packing_e::None, 0.6 },
  { kTypeEditor, 120, Kind_e::Text, Packing_e::IOz2, 0.04 },
};

// A type without a plan silently gets the first one, the mesh plan, so callers have to handle
// kTypeText themselves.
const TypePlan_s& PlanOf(uint32_t nType) {
  for (const TypePlan_s& plan : kTypePlans) {
    if (plan.m_nType == nType) return plan;
  }
  return kTypePlans[0];
}

// The values index kBundleNames and are also used in modulo arithmetic when a resource changes
// bundle, so they must stay consecutive from 0.
enum : uint8_t { kBundleCore = 0, kBundleHighlands = 1, kBundleDesert = 2, kBundleCount = 3 };
// WriteSpecialFiles spells the second and third names out again in the bundle groups; both places
// have to agree.
const char* const kBundleNames[kBundleCount] = { "Core", "Highlands", "Desert" };

// The text categories: (category, instance) per language; text resources are rebuilt every release.
const uint32_t kTextCategories[] = { SAMPLETEXT_CategoryCommon, SAMPLETEXT_CategoryPatcher,
                                     SAMPLETEXT_CategorySettings };
// The first two letters go into the prefix of text resources, and the first letter alone seeds the
// movies. WriteTextDatabase loops over exactly two languages and picks their names by position, so
// a new entry needs changes there as well.
const char* const kLanguages[] = { "en", "de" };
uint32_t TextInstance(size_t nLanguage, size_t nCategory) {
  // English gets 1, 2, 3 and German 11, 12, 13. The numbers stay distinct as long as a language
  // has at most ten categories.
  return static_cast<uint32_t>(1 + nLanguage * 10 + nCategory);
}

// One resource of the release. Type and instance identify it; seed, base size and revision,
// together with the kind in the type's plan, determine its bytes.
struct Resource_s {
  uint32_t m_nType { 0 };
  uint32_t m_nInstance { 0 };
  uint64_t m_nSeed { 0 };
  // The size before any revision. Inserts and deletes move the real size away from it; that one is
  // in m_nSize.
  uint32_t m_nBaseSize { 0 };
  uint32_t m_nRevision { 0 };
  uint32_t m_nFlags { 0 };
  // Instance of the same type to use instead; it reaches the manifest only when the fallback flag
  // is set.
  uint32_t m_nFallback { 0 };
  // 0 means no language, and the manifest then has no language attribute.
  uint16_t m_nLanguage { 0 };
  // Only asks for a key; its value is derived from the seed when the manifest is written.
  bool m_bKey { false };
  bool m_bSingleFile { false };
  uint8_t m_nBundle { kBundleCore };
  // Filled when the data is written.
  std::string m_File;
  // Position within m_File; 0 for a resource with a file of its own.
  uint64_t m_nOffset { 0 };
  uint64_t m_nSize { 0 };
};

// One file of the install folder, named relative to it with forward slashes. The seed does not
// depend on the name, so renaming leaves the bytes alone.
struct Loose_s {
  std::string m_Name;
  Kind_e m_eKind { Kind_e::Random };
  uint64_t m_nSeed { 0 };
  uint32_t m_nBaseSize { 0 };
  uint32_t m_nRevision { 0 };
};

// The state of one release. BuildFirstRelease must run once before Step, and Step once per
// following version in ascending order, since each step edits what the one before left. Version 5
// therefore contains the same history as a separately generated version 4 with otherwise equal
// options.
class Model_c {
 public:
  explicit Model_c(const SampleOptions_s& options) : m_Options(options) {}
  void BuildFirstRelease();
  void Step(uint32_t nNewVersion, SampleReport_s& report);

  std::vector<Resource_s> m_Resources;  // sorted by (type, instance)
  std::vector<Loose_s> m_Loose;         // sorted by name
  uint32_t m_nVersion { 1 };

 private:
  uint32_t DrawSize(Rng_c& rng, double fFactor) const;
  Resource_s NewResource(Rng_c& rng, uint32_t nType, uint32_t nInstance);
  Loose_s NewLoose(Rng_c& rng, uint32_t nIndex);
  void Sort();
  bool Protected(const Resource_s& resource) const;

  // Held by reference, so the options must outlive the model.
  const SampleOptions_s& m_Options;
  // Counts up and is not reset, so the number of a removed file is not given out again.
  uint32_t m_nNextLoose { 0 };
  uint32_t m_nNextMoveFolder { 0 };
  // Both averages are replaced in BuildFirstRelease and then stay fixed, so resources and files
  // added by later steps are drawn at the scale of the first release.
  double m_fAverageSize { 16384 };
  double m_fAverageLooseSize { 16384 };
};

uint32_t Model_c::DrawSize(Rng_c& rng, double fFactor) const {
  // Many small, some medium, a few large; the mean is one.
  uint32_t nPick = rng.Below(100);
  // The mean works out as 0.6 * 0.25 + 0.3 * 1.5 + 0.1 * 4.0 = 1, and the jitter runs from 0.5 to
  // 1.5 around 1, so on average the factor and the release's average decide the size.
  double fClass = nPick < 60 ? 0.25 : nPick < 90 ? 1.5 : 4.0;
  double fJitter = 0.5 + rng.Unit();
  double fSize = m_fAverageSize * fFactor * fClass * fJitter;
  // Clamped before the cast, which keeps the value within 32 bits. The lower bound of 64 bytes
  // matches the floor that deletions respect.
  return static_cast<uint32_t>(std::clamp(fSize, 64.0, 512.0 * 1024 * 1024));
}

// Takes four draws whatever the type is: two for the size, one for the bundle and one for the
// single file. The type rules below use only the instance number, so changing them does not
// disturb later resources.
Resource_s Model_c::NewResource(Rng_c& rng, uint32_t nType, uint32_t nInstance) {
  const TypePlan_s& plan = PlanOf(nType);
  Resource_s resource;
  resource.m_nType = nType;
  resource.m_nInstance = nInstance;
  // Depends on type and instance alone, not on the release, so an instance number that is given
  // out again starts from the same seed.
  resource.m_nSeed = Mix(Mix(m_Options.m_nSeed, nType), nInstance);
  resource.m_nBaseSize = DrawSize(rng, plan.m_fSizeFactor);
  resource.m_nFlags = 0x01;
  uint32_t nPick = rng.Below(100);
  resource.m_nBundle = nPick < 75 ? kBundleCore : nPick < 90 ? kBundleHighlands : kBundleDesert;
  resource.m_bSingleFile = rng.Below(25) == 0;
  if (nType == kTypeEditor) resource.m_nFlags = 0x20;  // never fetched by the planner
  // For meshes, instances ending in 7 or 3 are odd, while those chosen by the modulo 16 test are
  // even (8, 24, 40), so these rules do not overlap. Instance 1 matches none of them and keeps the
  // ordinary flags.
  if ((nType == kTypeMesh || nType == kTypeScript) && nInstance % 10 == 7) resource.m_nFlags = 0;  // fetched on demand
  if (nType == kTypeMesh && nInstance % 10 == 3) resource.m_nFlags |= 0x04;
  if (nType == kTypeMesh && nInstance % 16 == 8) {
    resource.m_nFlags = 0x10;  // falls back to the default mesh until fetched
    resource.m_nFallback = 1;
  }
  // Scripts 4, 8, 12 and so on are the ones that get a key.
  if (nType == kTypeScript && nInstance % 4 == 0) resource.m_bKey = true;
  if (nType == kTypeVoice) (void)ParseLanguage(nInstance % 2 ? "en" : "de", resource.m_nLanguage);
  // The bundle is overridden after the draw rather than instead of it, which keeps the draw
  // sequence equal for all resources.
  if (nType == kTypeMesh && nInstance == 1) resource.m_nBundle = kBundleCore;
  return resource;
}

Loose_s Model_c::NewLoose(Rng_c& rng, uint32_t nIndex) {
  static const char* const kFolders[] = {
    "Bin",         "Data/Assets/area%02u", "Data/Assets/area%02u/props", "Data/Scripts/zone%02u",
    "Docs/manual", "Tools/editor/plugins"
  };
  // Three draws per file: folder, area number and size. The area number is drawn even for folders
  // without one, where the format string leaves it unused.
  Loose_s loose;
  uint32_t nFolder = rng.Below(6);
  std::string folder = StringPrintf(kFolders[nFolder], rng.Below(12));
  static const char* const kExtensions[] = { ".dll", ".dat", ".dat", ".lua", ".txt", ".bin" };
  // The extension table runs parallel to the folder table. Folder entry 1 with area 7 and index 42
  // gives "Data/Assets/area07/file00042.dat".
  loose.m_Name = StringPrintf("%s/file%05u%s", folder.c_str(), nIndex, kExtensions[nFolder]);
  loose.m_eKind = nFolder == 3 || nFolder == 4 ? Kind_e::Text : nFolder == 0 ? Kind_e::Structured : Kind_e::Random;
  loose.m_nSeed = Mix(Mix(m_Options.m_nSeed, 0x10053), nIndex);
  double fJitter = 0.25 + 1.5 * rng.Unit();
  loose.m_nBaseSize = static_cast<uint32_t>(std::clamp(m_fAverageLooseSize * fJitter, 16.0, 64.0 * 1024 * 1024));
  return loose;
}

// WriteResources finds each type as one unbroken run, and the removal of equal names needs them
// side by side, so this has to follow every batch of additions.
void Model_c::Sort() {
  std::sort(m_Resources.begin(), m_Resources.end(), [](const Resource_s& a, const Resource_s& b) {
    return a.m_nType != b.m_nType ? a.m_nType < b.m_nType : a.m_nInstance < b.m_nInstance;
  });
  std::sort(m_Loose.begin(), m_Loose.end(), [](const Loose_s& a, const Loose_s& b) { return a.m_Name < b.m_Name; });
}

// The default mesh (every fallback's target) stays in every release.
bool Model_c::Protected(const Resource_s& resource) const {
  // Guards against removal and against leaving the core bundle; the mesh can still get new
  // revisions.
  return resource.m_nType == kTypeMesh && resource.m_nInstance == 1;
}

void Model_c::BuildFirstRelease() {
  // At least 20 resources, 16 KiB each when no total is given. Loose files take a twentieth of the
  // resource bytes: 1000 resources give 16384000 bytes, and 30 loose files averaging about 27307
  // bytes.
  uint32_t nCount = std::max<uint32_t>(m_Options.m_nResources, 20);
  uint64_t nBytes = m_Options.m_nResourceBytes ? m_Options.m_nResourceBytes : uint64_t { nCount } * 16384;
  m_fAverageSize = static_cast<double>(nBytes) / nCount;
  uint32_t nLooseCount = std::max<uint32_t>(30, nCount / 50);
  m_fAverageLooseSize = static_cast<double>(nBytes) / 20.0 / nLooseCount;
  Rng_c rng(Mix(m_Options.m_nSeed, 1));
  // Ordered by type number, which fixes the order of the draws below. Shares round down but each
  // type gets at least one: of 20 resources 5 are meshes, and shaders, at 20 * 30 / 1000 = 0, are
  // raised to 1.
  std::map<uint32_t, uint32_t> counts;
  for (const TypePlan_s& plan : kTypePlans)
    counts[plan.m_nType] = std::max<uint32_t>(1, nCount * plan.m_nPerMille / 1000);
  // The spacing formula below gives distinct instances only if there are no more variants than
  // textures. With 220 textures and 80 variants it yields 1, 3, 6 and so on up to 218.
  counts[kTypeTextureLow] = std::min(counts[kTypeTextureLow], counts[kTypeTexture]);
  for (const auto& [nType, nTypeCount] : counts) {
    for (uint32_t nInstance = 1; nInstance <= nTypeCount; ++nInstance) {
      // Low-quality variants exist for some textures, under the texture's instance.
      uint32_t nTextureInstance =
          nType == kTypeTextureLow
              ? static_cast<uint32_t>(1 + uint64_t { nInstance - 1 } * counts[kTypeTexture] / nTypeCount)
              : nInstance;
      m_Resources.push_back(NewResource(rng, nType, nTextureInstance));
    }
  }
  // Scale the drawn sizes so that the release has the bytes asked for.
  double fDrawn = 0;
  // Summed as a double and raised to at least 1 before dividing. Sizes that scale below 64 bytes
  // are lifted back to 64, so the total comes close to the request but need not equal it.
  for (const Resource_s& resource : m_Resources) fDrawn += resource.m_nBaseSize;
  double fScale = static_cast<double>(nBytes) / std::max(fDrawn, 1.0);
  for (Resource_s& resource : m_Resources) {
    resource.m_nBaseSize = static_cast<uint32_t>(std::max(64.0, resource.m_nBaseSize * fScale));
  }
  for (uint32_t i = 0; i < nLooseCount; ++i) m_Loose.push_back(NewLoose(rng, m_nNextLoose++));
  // Names drawn twice are one file.
  Sort();
  m_Loose.erase(std::unique(m_Loose.begin(), m_Loose.end(),
                            [](const Loose_s& a, const Loose_s& b) { return a.m_Name == b.m_Name; }),
                m_Loose.end());
}

// Turns the model from the previous version into this one: resources are removed, revised and
// moved, then added, and the loose files follow in the same way. Both groups share the report's
// counters, which are reset here, so after several steps the report describes the last one.
void Model_c::Step(uint32_t nNewVersion, SampleReport_s& report) {
  report.m_nChanged = report.m_nAdded = report.m_nRemoved = report.m_nMoved = 0;
  m_nVersion = nNewVersion;
  // Each version has its own stream, apart from the one of BuildFirstRelease. How many draws an
  // earlier step took therefore has no effect here, except through the model it left.
  Rng_c rng(Mix(m_Options.m_nSeed, 1000 + nNewVersion));
  uint32_t nRate = m_Options.m_nChangePerMille;
  // Resources: changed, removed (with their low-quality variants), moved between bundles.
  // Every step changes, removes and moves at least one resource, however small the game.
  size_t nForceRemove = rng.Below(static_cast<uint32_t>(m_Resources.size()));
  // The three indexes follow one another and wrap: with 20 resources, 19 for removal gives 0 for
  // the change and 1 for the move. They must differ because a removed entry skips the other two
  // actions. The modulo needs a non-empty list, which the protected mesh guarantees.
  size_t nForceChange = (nForceRemove + 1) % m_Resources.size();
  size_t nForceMove = (nForceRemove + 2) % m_Resources.size();
  std::set<uint32_t> removedTextures;
  std::vector<Resource_s> kept;
  kept.reserve(m_Resources.size());
  for (size_t i = 0; i < m_Resources.size(); ++i) {
    Resource_s& resource = m_Resources[i];
    // The chance is drawn before the index is compared, so a forced entry uses up a draw like its
    // neighbours. The rates are halved in integers: with a rate of 1 this becomes 0 and only the
    // forced entry goes.
    if (!Protected(resource) && (rng.Chance(nRate / 2) || i == nForceRemove)) {
      ++report.m_nRemoved;
      if (resource.m_nType == kTypeTexture) removedTextures.insert(resource.m_nInstance);
      continue;
    }
    if (rng.Chance(nRate) || i == nForceChange) {
      ++resource.m_nRevision;
      ++report.m_nChanged;
    }
    if (!Protected(resource) && (rng.Chance(nRate / 4) || i == nForceMove)) {
      // Adds 1 or 2 modulo 3, so the result differs from the old bundle: from 1 it goes to 2 or to
      // 0.
      resource.m_nBundle = static_cast<uint8_t>((resource.m_nBundle + 1 + rng.Below(kBundleCount - 1)) % kBundleCount);
      ++report.m_nMoved;
    }
    kept.push_back(std::move(resource));
  }
  m_Resources.clear();
  // A second pass, so that variants are dropped wherever they sort relative to their textures. A
  // variant dropped here may already have been counted as changed or moved.
  for (Resource_s& resource : kept) {
    if (resource.m_nType == kTypeTextureLow && removedTextures.count(resource.m_nInstance)) {
      ++report.m_nRemoved;
      continue;
    }
    m_Resources.push_back(std::move(resource));
  }
  // Added: new instances after the last one of their type.
  std::map<uint32_t, uint32_t> lastInstance;
  std::set<uint32_t> textures, lowTextures;
  for (const Resource_s& resource : m_Resources) {
    // Taken from the survivors, so when the highest instance of a type was removed, its number is
    // used again. A type with no survivors starts at 1.
    lastInstance[resource.m_nType] = std::max(lastInstance[resource.m_nType], resource.m_nInstance);
    if (resource.m_nType == kTypeTexture) textures.insert(resource.m_nInstance);
    if (resource.m_nType == kTypeTextureLow) lowTextures.insert(resource.m_nInstance);
  }
  // The same share as the removal rate, plus one: 1000 resources at a rate of 20 give 1000 * 20 /
  // 2000 + 1 = 11.
  uint32_t nAdd = static_cast<uint32_t>(m_Resources.size() * nRate / 2000) + 1;
  for (uint32_t n = 0; n < nAdd; ++n) {
    // Chooses a type by its share through a running sum: a pick of 300 passes the 250 of meshes
    // and falls under 330, so it is a script.
    uint32_t nPick = rng.Below(1000), nSum = 0;
    const TypePlan_s* pPlan = &kTypePlans[0];
    for (const TypePlan_s& plan : kTypePlans) {
      nSum += plan.m_nPerMille;
      if (nPick < nSum) {
        pPlan = &plan;
        break;
      }
    }
    uint32_t nInstance = ++lastInstance[pPlan->m_nType];
    if (pPlan->m_nType == kTypeTextureLow) {
      // A variant for a texture that has none yet.
      auto it = std::find_if(textures.begin(), textures.end(), [&](uint32_t i) { return !lowTextures.count(i); });
      // When every texture has its variant, this round adds nothing, so fewer than nAdd resources
      // may appear. Otherwise the texture with the lowest instance is taken, because the set is
      // ordered.
      if (it == textures.end()) continue;
      nInstance = *it;
      lowTextures.insert(nInstance);
    }
    // Makes the new texture a candidate for a variant in the remaining rounds.
    if (pPlan->m_nType == kTypeTexture) textures.insert(nInstance);
    m_Resources.push_back(NewResource(rng, pPlan->m_nType, nInstance));
    ++report.m_nAdded;
  }
  // Loose files: changed, removed, moved (same content under a new name), added; now and then
  // a whole folder goes.
  std::string removedFolder;
  // Version 3 empties area00, version 6 area01, and so on, wrapping after the 12 areas that
  // NewLoose uses. The closing slash makes it a whole folder name, and the prefix test also covers
  // the props folder below it.
  if (nNewVersion % 3 == 0) removedFolder = StringPrintf("Data/Assets/area%02u/", m_nNextMoveFolder++ % 12);
  std::vector<Loose_s> loose;
  nForceRemove = rng.Below(static_cast<uint32_t>(m_Loose.size()));
  // The list cannot be empty here: the first release has loose files and each step adds at least
  // one.
  nForceChange = (nForceRemove + 1) % m_Loose.size();
  nForceMove = (nForceRemove + 2) % m_Loose.size();
  for (size_t i = 0; i < m_Loose.size(); ++i) {
    Loose_s& file = m_Loose[i];
    if ((!removedFolder.empty() && file.m_Name.rfind(removedFolder, 0) == 0) || rng.Chance(nRate / 2) ||
        i == nForceRemove) {
      ++report.m_nRemoved;
      continue;
    }
    if (rng.Chance(nRate) || i == nForceChange) {
      ++file.m_nRevision;
      ++report.m_nChanged;
    }
    if (rng.Chance(nRate / 2) || i == nForceMove) {
      size_t nSlash = file.m_Name.rfind('/');
      // Only the folder changes, so "Data/Assets/area07/file00042.dat" becomes
      // "Data/Moved/v4/file00042.dat" in version 4. The bytes stay the same unless this step also
      // raised the revision.
      file.m_Name = StringPrintf("Data/Moved/v%u/%s", nNewVersion, file.m_Name.substr(nSlash + 1).c_str());
      ++report.m_nMoved;
    }
    loose.push_back(std::move(file));
  }
  m_Loose = std::move(loose);
  uint32_t nAddLoose = static_cast<uint32_t>(m_Loose.size() * nRate / 2000) + 1;
  for (uint32_t n = 0; n < nAddLoose; ++n) {
    m_Loose.push_back(NewLoose(rng, m_nNextLoose++));
    ++report.m_nAdded;
  }
  // Also puts the resources added above in their places; until then they sit unsorted at the end.
  Sort();
  m_Loose.erase(std::unique(m_Loose.begin(), m_Loose.end(),
                            [](const Loose_s& a, const Loose_s& b) { return a.m_Name == b.m_Name; }),
                m_Loose.end());
}

// ---- Writing the build --------------------------------------------------------------------

class Writer_c {
 public:
  Writer_c(const SampleOptions_s& options, Model_c& model, SampleReport_s& report, std::vector<std::string>& errors)
      : m_Options(options), m_Model(model), m_Report(report), m_Errors(errors), m_Progress(options.m_bProgress) {}
  bool Run();

 private:
  // Takes the lock because workers report errors at the same time. Returning false lets a caller
  // record the problem and leave in one statement.
  bool Fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_Lock);
    m_Errors.push_back(text);
    return false;
  }
  std::string Path(const std::string& relative) const { return m_Options.m_OutFolder + "/" + relative; }
  // Paths are relative to the output folder. What goes below "install/" is counted for the report
  // before the write is tried, including texts, preferences and movies as well as the model's
  // loose files. An error is recorded here, so callers just pass the false on.
  bool Write(const std::string& relative, const void* pData, size_t nSize) {
    if (relative.rfind("install/", 0) == 0) {
      m_nInstallFiles.fetch_add(1);
      m_nInstallBytes.fetch_add(nSize);
    }
    std::string error;
    if (!ServerTree_n::WriteContentFile(Path(relative), static_cast<const uint8_t*>(pData), nSize, false, error))
      return Fail(error);
    return true;
  }
  bool WriteText(const std::string& relative, const std::string& text) {
    return Write(relative, text.data(), text.size());
  }
  bool WriteInstall(const std::string& relative, const std::string& text) {
    return WriteText("install/" + relative, text);
  }

  bool WriteResources();
  bool WriteTextDatabase();
  bool WriteLooseFiles();
  bool WriteSpecialFiles();
  bool WriteManifest();

  const SampleOptions_s& m_Options;
  Model_c& m_Model;
  SampleReport_s& m_Report;
  std::vector<std::string>& m_Errors;
  std::mutex m_Lock;
  Progress_c m_Progress;
  // Filled by WriteTextDatabase and read by WriteManifest, which must therefore run later.
  std::vector<Resource_s> m_TextResources;
  // Atomic because the workers of WriteResources and WriteLooseFiles go through Write
  // concurrently.
  std::atomic<uint32_t> m_nInstallFiles { 0 };
  std::atomic<uint64_t> m_nInstallBytes { 0 };
};

bool Writer_c::WriteResources() {
  // One data file per type, written by one worker each; a few resources get files of their own.
  std::vector<std::pair<size_t, size_t>> ranges;  // per type: [first, last) in m_Resources
  // Splits the sorted list into runs of equal type: types A, A, B give [0, 2) and [2, 3).
  for (size_t i = 0; i < m_Model.m_Resources.size();) {
    size_t j = i;
    while (j < m_Model.m_Resources.size() && m_Model.m_Resources[j].m_nType == m_Model.m_Resources[i].m_nType) ++j;
    ranges.emplace_back(i, j);
    i = j;
  }
  uint64_t nTotal = 0;
  for (const Resource_s& resource : m_Model.m_Resources) nTotal += resource.m_nBaseSize;
  m_Progress.BeginPhase("sample resources", m_Model.m_Resources.size(), nTotal);
  std::atomic<uint64_t> nBytes { 0 };
  // Each job changes only the resources of its own range and writes its own data file, so the
  // model needs no lock. Shared state is limited to the byte counter, the progress and what Write
  // and Fail protect.
  bool bOk = ParallelFor(ranges.size(), WorkerCount(m_Options.m_nJobs), &m_Progress, [&](size_t r) {
    uint32_t nType = m_Model.m_Resources[ranges[r].first].m_nType;
    std::string blob = StringPrintf("resources/data/%u.blob", nType);
    std::string blobPath = Path(blob);
    if (!Platform_n::CreateFolders(GetFolderPart(blobPath))) return Fail("cannot create " + GetFolderPart(blobPath));
    Platform_n::File_c file;
    if (!file.Open(blobPath,
                   Platform_n::FILEOPEN_Write | Platform_n::FILEOPEN_Create | Platform_n::FILEOPEN_Truncate)) {
      return Fail("cannot create " + blobPath);
    }
    uint64_t nOffset = 0;
    Bytes_t content;
    for (size_t i = ranges[r].first; i < ranges[r].second; ++i) {
      Resource_s& resource = m_Model.m_Resources[i];
      MakeContent(PlanOf(nType).m_eKind, resource.m_nSeed, resource.m_nBaseSize, resource.m_nRevision, content);
      // The size after all revisions. WriteManifest states this one, since the base size would
      // give wrong bounds inside the shared file.
      resource.m_nSize = content.size();
      if (resource.m_bSingleFile) {
        resource.m_File = StringPrintf("resources/single/%u/%u.bin", nType, resource.m_nInstance);
        resource.m_nOffset = 0;
        if (!Write(resource.m_File, content.data(), content.size())) return false;
      } else {
        resource.m_File = blob;
        resource.m_nOffset = nOffset;
        if (file.Write(content.data(), content.size()) != content.size()) return Fail("cannot write " + blobPath);
        // Only bytes put into the shared file move the offset. Sizes 100, 200 and 50 with the
        // second in a file of its own give offsets 0, 0 and 100.
        nOffset += content.size();
      }
      nBytes += content.size();
      m_Progress.AddDone(1, content.size());
    }
    return true;
  });
  m_Progress.EndPhase();
  // Covers the model's resources only; the text resources made afterwards are not included.
  m_Report.m_nResources = static_cast<uint32_t>(m_Model.m_Resources.size());
  m_Report.m_nResourceBytes = nBytes;
  return bOk;
}

bool Writer_c::WriteTextDatabase() {
  // Language files name the text resource of each category; category files carry the texts
  // both as loose files and (after a 12-byte prefix) as resources of type 1030002.
  for (size_t l = 0; l < 2; ++l) {
    LanguageFile_s language;
    language.m_Code = kLanguages[l];
    language.m_SecondName = l == 0 ? "english" : "german";
    language.m_DisplayName = l == 0 ? "English" : "Deutsch";
    language.m_FourthName = l == 0 ? "en_US" : "de_DE";
    // The instances named here must be the ones given to the text resources below; both come from
    // TextInstance with the same arguments.
    for (size_t c = 0; c < 3; ++c) language.m_Categories.emplace_back(kTextCategories[c], TextInstance(l, c));
    language.m_RedirectList.push_back(150);  // "Days" texts live in "Common"
    std::vector<uint8_t> bytes = WriteLanguageFile(language);
    if (!Write(StringPrintf("install/text/%s.tdbl", kLanguages[l]), bytes.data(), bytes.size())) return false;
    for (size_t c = 0; c < 3; ++c) {
      std::vector<uint8_t> category =
          WriteCategoryFile(kTextCategories[c], 0, SampleTexts(kTextCategories[c], kLanguages[l], m_Model.m_nVersion));
      if (!Write(StringPrintf("install/text/%s/%08u.tdbc", kLanguages[l], kTextCategories[c]), category.data(),
                 category.size()))
        return false;
      Bytes_t resource(TEXTRESOURCE_PrefixSize, 0);
      StoreLE32(resource.data(), kTextCategories[c]);
      // The two letters are stored low byte first, so they read in order in the file: "en" is
      // 0x6E65 and gives the bytes 65 6E. The rest of the prefix stays zero.
      StoreLE32(resource.data() + 4, static_cast<uint32_t>(kLanguages[l][0]) | static_cast<uint32_t>(kLanguages[l][1])
                                                                                   << 8);
      resource.insert(resource.end(), category.begin(), category.end());
      Resource_s text;
      text.m_nType = kTypeText;
      text.m_nInstance = TextInstance(l, c);
      text.m_nFlags = 0x01;
      (void)ParseLanguage(kLanguages[l], text.m_nLanguage);
      // Each text resource has a file of its own, so the manifest states neither offset nor size
      // for it.
      text.m_File = StringPrintf("resources/text/%s/%08u.res", kLanguages[l], kTextCategories[c]);
      text.m_nSize = resource.size();
      if (!Write(text.m_File, resource.data(), resource.size())) return false;
      m_TextResources.push_back(text);
    }
  }
  return true;
}

bool Writer_c::WriteLooseFiles() {
  uint64_t nTotal = 0;
  for (const Loose_s& loose : m_Model.m_Loose) nTotal += loose.m_nBaseSize;
  m_Progress.BeginPhase("sample loose files", m_Model.m_Loose.size(), nTotal);
  // One job per file, each with its own buffer, and the model is only read. Nothing is recorded
  // per file because the manifest names just the install folder.
  bool bOk = ParallelFor(m_Model.m_Loose.size(), WorkerCount(m_Options.m_nJobs), &m_Progress, [&](size_t i) {
    const Loose_s& loose = m_Model.m_Loose[i];
    Bytes_t content;
    MakeContent(loose.m_eKind, loose.m_nSeed, loose.m_nBaseSize, loose.m_nRevision, content);
    if (!Write("install/" + loose.m_Name, content.data(), content.size())) return false;
    m_Progress.AddDone(1, content.size());
    return true;
  });
  m_Progress.EndPhase();
  return bOk;
}

// Must run after WriteResources, since the movies are sized from the resource bytes in the report:
// one two-hundredth of them, between 4 KiB and 16 MiB.
bool Writer_c::WriteSpecialFiles() {
  uint32_t nVersion = m_Model.m_nVersion;
  // The client program.
  std::string client =
      "#!/bin/sh\n"
      "# Ashkarra sample game client: records its command line and the login handed over in its\n"
      "# environment beside itself and, when given -processidpath <file>, writes its process id there.\n"
      "dir=$(cd \"$(dirname \"$0\")\" && pwd)\n"
      "printf '%s\\n' \"$*\" >> \"$dir/ClientLaunches.txt\"\n"
      "printf '%s\\n' \"${ASHKARRAPATCHERCOMMANDLINE-<unset>}\" >> \"$dir/ClientEnvironment.txt\"\n"
      "pidpath=\"\"\n"
      "while [ $# -gt 0 ]; do\n"
      "  if [ \"$1\" = \"-processidpath\" ] && [ $# -gt 1 ]; then shift; pidpath=$1; fi\n"
      "  shift\n"
      "done\n"
      "if [ -n \"$pidpath\" ]; then\n"
      "  pidpath=${pidpath#\\\"}; pidpath=${pidpath%\\\"}\n"
      "  echo $$ > \"$pidpath\"\n"
      "fi\n"
      "if [ -n \"$ASHKARRA_SAMPLE_CLIENT_SECONDS\" ]; then sleep \"$ASHKARRA_SAMPLE_CLIENT_SECONDS\"; fi\n"
      "exit 0\n";
  // A trailing shell comment makes the program's bytes differ from release to release while its
  // behaviour stays the same.
  client += StringPrintf("# sample version %u\n", nVersion);
  if (!WriteInstall("Ashkarra.exe", client)) return false;
  std::error_code error;
  // Done after the file exists. The overload with an error code does not throw, so a failure is
  // reported like the others.
  std::filesystem::permissions(Path("install/Ashkarra.exe"), std::filesystem::perms(0755),
                               std::filesystem::perm_options::replace, error);
  if (error) return Fail("cannot make the client program executable: " + error.message());

  std::string groups =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<BundleGroups>\n"
      "  <Group name=\"Highlands\" enabledbydefault=\"true\">\n    <Bundle name=\"Highlands\"/>\n  </Group>\n"
      "  <Group name=\"Desert Expansion\" enabledbydefault=\"false\">\n    <Bundle name=\"Desert\"/>\n  </Group>\n"
      "</BundleGroups>\n";
  std::string config = StringPrintf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<Config>\n"
      "  <PreferencesName>AshkarraSample</PreferencesName>\n"
      "  <Languages>en,de</Languages>\n"
      "  <EulaRevision>1</EulaRevision>\n"
      "  <ClientFileName>Ashkarra.exe</ClientFileName>\n"
      "  <HTTPMaxConnections>8</HTTPMaxConnections>\n"
      "  <HttpPatchAddr>http://127.0.0.1:8080/patch/</HttpPatchAddr>\n"
      "  <ControlHttpPatchAddr>http://127.0.0.1:8080/control/</ControlHttpPatchAddr>\n"
      "  <HttpPatchFolder>%s</HttpPatchFolder>\n"
      "</Config>\n",
      ServerTree_n::kDefaultUniverse);
  // The default preferences are those installed with the program; the groups start undecided.
  if (!WriteInstall("Data/Gui/Default/MainPrefs.xml", kSampleMainPrefs) ||
      !WriteInstall("Data/Gui/Default/LanguagePrefs.xml", kSampleLanguagePrefs) ||
      !WriteInstall("Data/Gui/Default/BundlePrefs.xml", kSampleBundlePrefs) ||
      !WriteInstall("Data/Gui/Default/BundleGroups.xml", groups) || !WriteInstall("LocalConfig.xml", config) ||
      !WriteInstall("Version.txt", StringPrintf("Ashkarra sample version %u\n", nVersion))) {
    return false;
  }
  // Localised movies: the update manager fetches only the player's language. They change rarely.
  uint32_t nMovieSize = static_cast<uint32_t>(std::clamp<uint64_t>(m_Report.m_nResourceBytes / 200, 4096, 16u << 20));
  for (const char* pzLanguage : kLanguages) {
    Bytes_t movie;
    MakeContent(Kind_e::Random, Mix(m_Options.m_nSeed, pzLanguage[0]), nMovieSize, nVersion / 4, movie);
    // Overwrites the generated start. The content is long enough, as the base has at least 4096
    // bytes and deletions leave no fewer than 64.
    memcpy(movie.data(), "BIKi", 4);
    if (!Write(StringPrintf("install/Movies/intro-%s.bik", pzLanguage), movie.data(), movie.size())) return false;
  }
  // The completion sound: a short silent WAV.
  Bytes_t wave(44 + 8000, 0x80);
  memcpy(wave.data(), "RIFF", 4);
  // RIFF sizes leave out the first 8 bytes: 44 + 8000 - 8 = 8036.
  StoreLE32(wave.data() + 4, static_cast<uint32_t>(wave.size() - 8));
  memcpy(wave.data() + 8, "WAVEfmt ", 8);
  StoreLE32(wave.data() + 16, 16);
  StoreLE16(wave.data() + 20, 1);
  StoreLE16(wave.data() + 22, 1);
  StoreLE32(wave.data() + 24, 8000);
  // Bytes per second, which equals the sample rate for one channel of 8 bits; the 8000 data bytes
  // last one second. In unsigned 8-bit samples 0x80 is the midpoint, hence silence.
  StoreLE32(wave.data() + 28, 8000);
  StoreLE16(wave.data() + 32, 1);
  StoreLE16(wave.data() + 34, 8);
  memcpy(wave.data() + 36, "data", 4);
  StoreLE32(wave.data() + 40, 8000);
  if (!Write("install/Data/data/PatchingDone.wav", wave.data(), wave.size())) return false;

  // Control files of the release.
  std::string setup = "#!/bin/sh\n# Ashkarra sample update manager installer\nexit 0\n";
  std::string notes = StringPrintf(
      "<html><body><h1>Ashkarra %u</h1><p>Sample release %u: new quests, fixes.</p>"
      "<p><a href=\"https://ashkarra.example/releases/%u\">All changes of this release</a></p></body></html>\n",
      nVersion, nVersion, nVersion);
  std::string eula =
      "<html><body><h1>Licence</h1><p>This is the sample game's licence agreement.</p>"
      "<p><a href=\"https://ashkarra.example/licence\">The licence on the web</a></p></body></html>\n";
  // Stops at the first file that cannot be written. These three paths are repeated in the
  // manifest's Control element and have to match it.
  return WriteText("server/PatcherSetup.exe", setup) && WriteText("server/patchnotes.html", notes) &&
         WriteText("server/eula.html", eula);
}

bool Writer_c::WriteManifest() {
  // Pointers into the two vectors, which must not grow or be reordered while this list is in use.
  std::vector<const Resource_s*> all;
  for (const Resource_s& resource : m_Model.m_Resources) all.push_back(&resource);
  for (const Resource_s& resource : m_TextResources) all.push_back(&resource);
  std::sort(all.begin(), all.end(), [](const Resource_s* a, const Resource_s* b) {
    return a->m_nType != b->m_nType ? a->m_nType < b->m_nType : a->m_nInstance < b->m_nInstance;
  });
  std::string text;
  text.reserve(all.size() * 120 + 4096);
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text += StringPrintf("<Release version=\"%u\">\n", m_Model.m_nVersion);
  text += "  <Install folder=\"install\"/>\n";
  text +=
      "  <Control patchVersion=\"1.0.0\" patcherSetup=\"server/PatcherSetup.exe\" "
      "patchNotes=\"server/patchnotes.html\" eula=\"server/eula.html\">\n";
  // The same revision as EulaRevision in the installed "LocalConfig.xml".
  text += "    <Config key=\"EulaRevision\" value=\"1\"/>\n";
  text += "  </Control>\n";
  // One resource list per type, so that the publisher reads a million resources a list at a time.
  std::string list;
  for (size_t i = 0; i < all.size(); ++i) {
    const Resource_s& resource = *all[i];
    if (list.empty()) list = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Resources>\n";
    // Text is tested first because PlanOf has no entry for it and would return the mesh plan.
    Packing_e packing = resource.m_nType == kTypeText ? Packing_e::IOz1 : PlanOf(resource.m_nType).m_Packing;
    // A few meshes use the slower, smaller packing.
    if (resource.m_nType == kTypeMesh && resource.m_nInstance % 50 == 5) packing = Packing_e::IOz2;
    list += StringPrintf("  <Resource type=\"%u\" instance=\"%u\" file=\"%s\"", resource.m_nType, resource.m_nInstance,
                         resource.m_File.c_str());
    // The first resource in a shared file also has offset 0, so the file name is tested as well;
    // without that it would be listed with no bounds, as if it owned the whole file.
    if (resource.m_nOffset || resource.m_File.find(".blob") != std::string::npos) {
      list += StringPrintf(" offset=\"%llu\" size=\"%llu\"", static_cast<unsigned long long>(resource.m_nOffset),
                           static_cast<unsigned long long>(resource.m_nSize));
    }
    list += StringPrintf(" flags=\"0x%02x\"", resource.m_nFlags);
    if (resource.m_nFlags & MANIFEST_FlagFallback) list += StringPrintf(" fallback=\"%u\"", resource.m_nFallback);
    if (resource.m_nLanguage) list += " language=\"" + LanguageText(resource.m_nLanguage) + "\"";
    if (resource.m_bKey) {
      // Derived from the seed, so a resource keeps its key from release to release. Setting the
      // lowest bit of the second half means the key cannot be all zeros.
      uint64_t a = Mix(resource.m_nSeed, 0x6B6579), b = Mix(resource.m_nSeed, 0x6B657A);
      list += StringPrintf(" key=\"%016llx%016llx\"", static_cast<unsigned long long>(a),
                           static_cast<unsigned long long>(b | 1));
    }
    if (packing != Packing_e::None) list += StringPrintf(" packing=\"%s\"", PackingName(packing));
    list += "/>\n";
    // The list is complete when the next resource has another type or there is none. Clearing it
    // makes the next round begin with a new header.
    if (i + 1 == all.size() || all[i + 1]->m_nType != resource.m_nType) {
      std::string name = StringPrintf("resources/lists/%u.xml", resource.m_nType);
      if (!WriteText(name, list + "</Resources>\n")) return false;
      text += "  <Resources file=\"" + name + "\"/>\n";
      list.clear();
    }
  }
  text += "  <Bundles>\n";
  for (uint8_t nBundle = 0; nBundle < kBundleCount; ++nBundle) {
    text += StringPrintf("    <Bundle name=\"%s\" required=\"%s\">\n", kBundleNames[nBundle],
                         nBundle == kBundleCore ? "true" : "false");
    // Member lists by type, in ascending order. A type without resources in this bundle gets no
    // element at all.
    std::map<uint32_t, std::string> lists;
    for (const Resource_s* pResource : all) {
      // Low-quality variants go with their texture: the planner looks at the base identifier.
      if (pResource->m_nType == kTypeTextureLow) continue;
      uint8_t nResourceBundle =
          pResource->m_nType == kTypeText ? static_cast<uint8_t>(kBundleCore) : pResource->m_nBundle;
      if (nResourceBundle != nBundle) continue;
      std::string& list = lists[pResource->m_nType];
      if (!list.empty()) list += ' ';
      list += std::to_string(pResource->m_nInstance);
    }
    for (const auto& [nType, list] : lists)
      text += StringPrintf("      <Members type=\"%u\">%s</Members>\n", nType, list.c_str());
    text += "    </Bundle>\n";
  }
  text += "  </Bundles>\n  <Packs>\n";
  // The text categories in one pack; the first small core meshes in packs of 16.
  std::string textPack;
  for (const Resource_s& resource : m_TextResources)
    textPack += (textPack.empty() ? "" : " ") + std::to_string(resource.m_nInstance);
  text += StringPrintf("    <Pack type=\"%u\">%s</Pack>\n", kTypeText, textPack.c_str());
  std::vector<uint32_t> meshes;
  for (const Resource_s* pResource : all) {
    // Judged by the base size, so a mesh does not enter or leave a pack because its revisions made
    // it longer or shorter.
    if (pResource->m_nType == kTypeMesh && pResource->m_nBundle == kBundleCore && pResource->m_nInstance <= 64 &&
        pResource->m_nBaseSize < 64 * 1024) {
      meshes.push_back(pResource->m_nInstance);
    }
  }
  // The last pack takes the rest: 40 meshes give packs of 16, 16 and 8.
  for (size_t i = 0; i < meshes.size(); i += 16) {
    std::string list;
    for (size_t k = i; k < std::min(meshes.size(), i + 16); ++k)
      list += (list.empty() ? "" : " ") + std::to_string(meshes[k]);
    text += StringPrintf("    <Pack type=\"%u\">%s</Pack>\n", kTypeMesh, list.c_str());
  }
  text += "  </Packs>\n</Release>\n";
  // Written after everything it refers to, so a manifest in the folder means the earlier steps
  // succeeded.
  return WriteText(MANIFEST_FileName, text);
}

bool Writer_c::Run() {
  const std::string& out = m_Options.m_OutFolder;
  if (Platform_n::PathExists(out)) {
    std::vector<Platform_n::FolderEntry_s> entries;
    if (!Platform_n::IsDirectory(out) || !Platform_n::ListFolder(out, "*", entries))
      return Fail(out + " is not a folder");
    if (!entries.empty()) {
      // Only a folder carrying the marker is deleted, which protects a mistyped output path. An
      // empty folder is accepted without one.
      if (!Platform_n::IsRegularFile(out + "/" + SAMPLE_MarkerFile)) {
        return Fail(out + " is not empty and is not a sample build; refusing to replace it");
      }
      // The whole tree goes, since files of an earlier build that the new one does not overwrite
      // would otherwise stay in the install folder.
      if (!DeleteDirectoryTree(out)) return Fail("cannot remove the earlier sample build in " + out);
    }
  }
  if (!Platform_n::CreateFolders(out)) return Fail("cannot create " + out);
  std::string marker = StringPrintf("version=%u resources=%u bytes=%llu seed=%llu\n", m_Model.m_nVersion,
                                    m_Options.m_nResources, static_cast<unsigned long long>(m_Options.m_nResourceBytes),
                                    static_cast<unsigned long long>(m_Options.m_nSeed));
  // The marker comes first, so a build that failed halfway can still be replaced by the next run.
  // The remaining order matters too: the movies need the resource bytes, and the manifest needs
  // offsets, sizes and text resources.
  bool bOk = WriteText(SAMPLE_MarkerFile, marker) && WriteResources() && WriteTextDatabase() && WriteLooseFiles() &&
             WriteSpecialFiles() && WriteManifest();
  // Set after a failure as well, when they cover only the writes tried so far.
  m_Report.m_nLooseFiles = m_nInstallFiles;
  m_Report.m_nLooseBytes = m_nInstallBytes;
  return bOk;
}

}  // namespace

// Invalid options are rejected before the output folder is touched. On failure the problems are
// appended to errors, and a partly written build may remain.
bool GenerateSample(const SampleOptions_s& options, SampleReport_s& report, std::vector<std::string>& errors) {
  report = SampleReport_s {};
  if (options.m_nVersion == 0) {
    errors.push_back("the sample version must be 1 or more");
    return false;
  }
  if (options.m_nChangePerMille > 500) {
    errors.push_back("the change rate must be at most 500 per mille");
    return false;
  }
  Model_c model(options);
  model.BuildFirstRelease();
  // For version 1 no step runs, so the counts of changes stay at zero.
  for (uint32_t nVersion = 2; nVersion <= options.m_nVersion; ++nVersion) model.Step(nVersion, report);
  Writer_c writer(options, model, report, errors);
  return writer.Run();
}
