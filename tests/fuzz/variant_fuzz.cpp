// libFuzzer entry: Variant::FromText on arbitrary text. Every text parses (unless too long to
// store); the exact forms (integers, strings, booleans, integer rectangles, points and
// identities) read back from their own text form as equal values.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "FuzzSupport.h"
#include "core/Message.h"
#include "core/Variant.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string_view text(reinterpret_cast<const char*>(pData), nSize);
  Variant value;
  if (!value.FromText(text)) {
    if (nSize < VARIANT_MaxPayload) abort();
    return 0;
  }
  String form = value.ToText();
  (void)value.ToDisplayText();
  (void)value.ToInt8();
  (void)value.ToInt64();
  (void)value.ToFloat();
  (void)value.ToDouble();
  (void)value.ToBool();
  (void)value.ToIRect();
  (void)value.ToRect();
  (void)value.ToIPoint();
  (void)value.ToPoint();
  (void)value.ToIdentity();
  (void)value.ToVector3();
  (void)value.ToResourceID();
  (void)Variant::CompareForLimits(value, Variant(int32_t { 7 }));
  (void)Variant::CompareForLimits(value, Variant("m"));
  if (Fuzz_n::HasExactTextForm(value.GetType()) && form.size() < VARIANT_MaxPayload) {
    Variant again;
    if (!again.FromText(form) || !(again == value)) abort();
  }
  if (!value.IsVoid()) {
    Message message;
    if (message.AddVariant("v", value) != 0) abort();
    std::vector<uint8_t> flat = message.Flatten();
    Message back;
    if (back.Unflatten(flat.data(), flat.size()) != 0 || !(back == message)) abort();
  }
  return 0;
}
