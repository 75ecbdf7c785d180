// PatcherTranslator: the translation of the movie's text keys through the text database.
//
//   1. Keys of length 0 or 1, and keys not beginning with "$", are left untranslated.
//   2. A key beginning with "$$" is returned with the first "$" removed.
//   3. Otherwise the rest after "$" is split at the first ":". Without ":" the rest names a
//      localised text (a "<localized ...>" mark-up tag, or a plain key of category 100). With ":"
//      the part before names the category (a number or a category name such as "Patcher") and the
//      part after is the key; the text number is the ELF hash of the key.
//   4. The stored text (not rendered) is the result, trailing line breaks stripped; a key in
//      mark-up gives a result marked as HTML.
//
// Any thread that may look texts up (the movie host calls it on the main thread).
#pragma once

#include "core/String.h"

struct Translation_s {
  String m_Text;
  bool m_bHtml { false };
  bool m_bTranslated { false };  // false: m_Text is the key unchanged (rule 1)
};

class PatcherTranslator {
 public:
  [[nodiscard]] static Translation_s Translate(const String& key);
};
