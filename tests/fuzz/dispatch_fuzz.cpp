// libFuzzer entry: the bridge's call handler with arbitrary request text, against a registered
// script object with functions of every argument and result type the patcher uses. Every request
// must get an answer of the wire format ({"ok": ...}); any crash or assertion is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "gui/MovieBridge.h"

namespace {

class FuzzScript_c : public ObsoleteActionScriptClass {
 public:
  FuzzScript_c() {
    RegisterFunction("Name", &FuzzScript_c::Name);
    RegisterFunction("Pair", &FuzzScript_c::Pair);
    RegisterFunction("Three", &FuzzScript_c::Three);
    RegisterFunction("Flag", &FuzzScript_c::Flag);
    RegisterFunction("Number", &FuzzScript_c::Number);
    RegisterFunction("Index", &FuzzScript_c::Index);
    RegisterFunction("Nothing", &FuzzScript_c::Nothing);
  }
  String Name(int32_t nIndex) { return nIndex == 0 ? "zero" : ""; }
  void Pair(const String& name, bool bValue) { m_Last = name + (bValue ? "1" : "0"); }
  void Three(const String& name, int32_t a, int32_t b) { m_Last = name + std::to_string(int64_t(a) + b); }
  bool Flag(uint32_t nIndex) { return nIndex < 3; }
  double Number() { return 0.5; }
  int32_t Index(const String& text) { return static_cast<int32_t>(text.size()); }
  void Nothing() {}
  String m_Last;
};

class FuzzView_c : public BridgeMovieView_c {
 public:
  bool Invoke(const String&, const std::vector<MovieValue_t>&) override { return true; }
};

FuzzView_c* g_pView = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Fuzz_n::Initialise();
  RegisterScriptObject("Patcher", MakePtr<FuzzScript_c>());
  g_pView = new FuzzView_c;
  SetMovie(g_pView);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  String answer = g_pView->HandleCallText(std::string_view(reinterpret_cast<const char*>(pData), nSize));
  nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("ok") || !parsed["ok"].is_boolean()) abort();
  return 0;
}
