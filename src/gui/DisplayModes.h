// The screen modes the settings page offers, and the primary screen's size.
//
// Sources, in order: the kernel's mode lists of the connected outputs ("/sys/class/drm/*/modes",
// the first mode of an output being its preferred one, which gives the screen size), else a
// standard list of modes up to the screen size. BuildDisplayModeList applies the offer's rules:
// at least 1024 by 601, no two of the same size, ordered by area, and the selection of the wanted
// size or the closest area. Pure apart from the file reads of QueryDisplayInfo; any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "core/String.h"

struct DisplayMode_s {
  uint32_t m_nWidth { 0 };
  uint32_t m_nHeight { 0 };
  uint32_t m_nRefreshRate { 0 };
  uint32_t m_nFormat { 0 };
  bool operator==(const DisplayMode_s&) const = default;
};

struct DisplayInfo_s {
  std::vector<DisplayMode_s> m_Modes;  // as the source lists them
  int32_t m_nScreenWidth { 0 };
  int32_t m_nScreenHeight { 0 };
};

// The modes and the screen size of this machine. drmRoot is "/sys/class/drm" (tests give their
// own folder). nDesktopWidth and nDesktopHeight, when not 0, are the size the desktop shows now
// (a window front end knows it from its display): the screen size, which also bounds the standard
// list. Otherwise the first output's preferred mode, and without any output 1920 by 1080.
[[nodiscard]] DisplayInfo_s QueryDisplayInfo(const String& drmRoot = "/sys/class/drm", int32_t nDesktopWidth = 0,
                                             int32_t nDesktopHeight = 0);

// The offered list and its selection. nWantedWidth/nWantedHeight is the named value
// "DisplayResolution"; when either is 0 the screen size is wanted. Selection: the mode of exactly
// the wanted size, else the one whose area is closest to the wanted area (the first of equal
// distances); 0 for an empty list.
void BuildDisplayModeList(const std::vector<DisplayMode_s>& modes, int32_t nWantedWidth, int32_t nWantedHeight,
                          int32_t nScreenWidth, int32_t nScreenHeight, std::vector<DisplayMode_s>& list,
                          uint32_t& nSelection);
