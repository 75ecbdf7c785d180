/*
 * Turns the kernel's text files about display outputs into a list of screen modes with one entry
 * preselected. QueryDisplayInfo reads the files, or falls back to built-in modes, and settles the
 * screen size; BuildDisplayModeList then filters, sorts and selects. The two share no state: the
 * caller passes the modes and the size from the first to the second.
 */
#include "gui/DisplayModes.h"

#include <algorithm>
#include <cstdlib>

#include "core/FileSystem.h"
#include "core/IOBuffer.h"

namespace {

constexpr int32_t kDefaultScreenWidth = 1920;
constexpr int32_t kDefaultScreenHeight = 1080;

// Common desktop sizes, the fall-back list when the kernel lists no modes.
constexpr DisplayMode_s kStandardModes[] = {
  { 800, 600, 60, 0 },   { 1024, 768, 60, 0 },  { 1152, 864, 60, 0 },  { 1280, 720, 60, 0 },  { 1280, 800, 60, 0 },
  { 1280, 960, 60, 0 },  { 1280, 1024, 60, 0 }, { 1360, 768, 60, 0 },  { 1366, 768, 60, 0 },  { 1440, 900, 60, 0 },
  { 1600, 900, 60, 0 },  { 1600, 1200, 60, 0 }, { 1680, 1050, 60, 0 }, { 1920, 1080, 60, 0 }, { 1920, 1200, 60, 0 },
  { 2560, 1440, 60, 0 }, { 2560, 1600, 60, 0 }, { 3840, 2160, 60, 0 },
};

// A file that cannot be loaded gives empty text, which the caller reads as "not connected" or "no
// modes". Longer files are cut at 64 KiB.
String ReadSmallFile(const String& path) {
  IOBuffer buffer;
  if (!IOBuffer::LoadFile(buffer, path.c_str(), true)) return {};
  return String(buffer.View().substr(0, 65536));
}

// "1920x1080" (an "i" for interlaced may follow); false for anything else.
bool ParseModeLine(const String& line, DisplayMode_s& mode) {
  char* pEnd = nullptr;
  unsigned long nWidth = std::strtoul(line.c_str(), &pEnd, 10);
  if (pEnd == line.c_str() || *pEnd != 'x') return false;
  const char* pHeight = pEnd + 1;
  unsigned long nHeight = std::strtoul(pHeight, &pEnd, 10);
  // "1920x" fails because no digit follows the x. A negative number wraps to a huge value in
  // strtoul and fails the upper bound. That bound also keeps width times height within 32 bits:
  // 65535 * 65535 is 4294836225.
  if (pEnd == pHeight || nWidth == 0 || nHeight == 0 || nWidth > 65535 || nHeight > 65535) return false;
  mode.m_nWidth = static_cast<uint32_t>(nWidth);
  mode.m_nHeight = static_cast<uint32_t>(nHeight);
  // The line carries no refresh rate, so each parsed mode gets 60.
  mode.m_nRefreshRate = 60;
  return true;
}

}  // namespace

DisplayInfo_s QueryDisplayInfo(const String& drmRoot, int32_t nDesktopWidth, int32_t nDesktopHeight) {
  DisplayInfo_s info;
  if (nDesktopWidth > 0 && nDesktopHeight > 0) {
    info.m_nScreenWidth = nDesktopWidth;
    info.m_nScreenHeight = nDesktopHeight;
  }
  std::vector<Platform_n::FolderEntry_s> outputs;
  if (FindFiles(drmRoot + "/card*-*", outputs)) {
    // Sorting by name makes "the first output" independent of the order in which the folder is
    // listed.
    std::sort(
        outputs.begin(), outputs.end(),
        [](const Platform_n::FolderEntry_s& a, const Platform_n::FolderEntry_s& b) { return a.m_Name < b.m_Name; });
    for (const Platform_n::FolderEntry_s& output : outputs) {
      String folder = drmRoot + "/" + output.m_Name;
      // Compares the beginning only, since a newline may follow the word. "disconnected" does not
      // start with it and is skipped.
      if (ReadSmallFile(folder + "/status").rfind("connected", 0) != 0) continue;
      String modes = ReadSmallFile(folder + "/modes");
      size_t nStart = 0;
      bool bFirst = true;
      while (nStart < modes.size()) {
        size_t nEnd = modes.find('\n', nStart);
        if (nEnd == String::npos) nEnd = modes.size();
        DisplayMode_s mode;
        if (ParseModeLine(modes.substr(nStart, nEnd - nStart), mode)) {
          info.m_Modes.push_back(mode);
          // A width of 0 means "not known yet", so a desktop size from the caller or an earlier
          // output's first mode is not replaced.
          if (bFirst && info.m_nScreenWidth == 0) {
            info.m_nScreenWidth = static_cast<int32_t>(mode.m_nWidth);
            info.m_nScreenHeight = static_cast<int32_t>(mode.m_nHeight);
          }
          bFirst = false;
        }
        // Steps over the newline. After a last line without one, nStart passes the end and the
        // loop stops.
        nStart = nEnd + 1;
      }
    }
  }
  if (info.m_nScreenWidth == 0) {
    info.m_nScreenWidth = kDefaultScreenWidth;
    info.m_nScreenHeight = kDefaultScreenHeight;
  }
  if (info.m_Modes.empty()) {
    for (const DisplayMode_s& mode : kStandardModes) {
      // A screen smaller than 800 by 600 leaves the list empty even here.
      if (mode.m_nWidth <= uint32_t(info.m_nScreenWidth) && mode.m_nHeight <= uint32_t(info.m_nScreenHeight)) {
        info.m_Modes.push_back(mode);
      }
    }
  }
  return info;
}

void BuildDisplayModeList(const std::vector<DisplayMode_s>& modes, int32_t nWantedWidth, int32_t nWantedHeight,
                          int32_t nScreenWidth, int32_t nScreenHeight, std::vector<DisplayMode_s>& list,
                          uint32_t& nSelection) {
  list.clear();
  for (const DisplayMode_s& mode : modes) {
    if (mode.m_nWidth <= 1023 || mode.m_nHeight <= 600) continue;
    // The first mode of a size wins, so a size reported by two outputs appears once.
    bool bKnown = std::any_of(list.begin(), list.end(), [&mode](const DisplayMode_s& kept) {
      return kept.m_nWidth == mode.m_nWidth && kept.m_nHeight == mode.m_nHeight;
    });
    if (!bKnown) list.push_back(mode);
  }
  auto area = [](const DisplayMode_s& mode) { return static_cast<uint32_t>(mode.m_nWidth * mode.m_nHeight); };
  // A stable sort keeps modes of equal area in the order of the source.
  std::stable_sort(list.begin(), list.end(),
                   [&area](const DisplayMode_s& a, const DisplayMode_s& b) { return area(a) < area(b); });

  if (nWantedWidth == 0 || nWantedHeight == 0) {
    nWantedWidth = nScreenWidth;
    nWantedHeight = nScreenHeight;
  }
  int64_t nWantedArea = int64_t(nWantedWidth) * nWantedHeight;
  nSelection = 0;
  int64_t nBestDistance = INT64_MAX;
  for (uint32_t i = 0; i < list.size(); ++i) {
    if (int64_t(list[i].m_nWidth) == nWantedWidth && int64_t(list[i].m_nHeight) == nWantedHeight) {
      nSelection = i;
      break;
    }
    // Wanted 1600x1000 is 1600000. With 1440x900 (distance 304000) and 1680x1050 (distance 164000)
    // in the list, the second is selected.
    int64_t nDistance = std::llabs(int64_t(area(list[i])) - nWantedArea);
    if (nDistance < nBestDistance) {
      nBestDistance = nDistance;
      nSelection = i;
    }
  }
}
