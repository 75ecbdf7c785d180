// The texts of the sample game's text database: the update manager's own texts (category
// "Patcher", 14000) in English and German, plus a few common and settings texts.
#pragma once

#include <cstdint>
#include <vector>

#include "TextDatabaseWriter.h"

constexpr uint32_t SAMPLETEXT_CategoryCommon = 100;
constexpr uint32_t SAMPLETEXT_CategoryPatcher = 14000;
constexpr uint32_t SAMPLETEXT_CategorySettings = 14500;

// The texts of one category in one language ("en" or "de"); nVersion appears in a common text
// so that every release changes the text database a little.
std::vector<TextEntry_s> SampleTexts(uint32_t nCategory, const char* pzLanguage, uint32_t nVersion);
