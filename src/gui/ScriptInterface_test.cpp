/*
 * Drives script calls end to end through the JSON bridge: a request goes to the view, is
 * dispatched by class and method name to a registered C++ object, and the result comes back as a
 * JSON answer. The fixture registers one script object and makes one view the current movie for
 * each test, and both settings are shared state that has to be undone afterwards. A call that
 * reaches dispatch answers "ok" true even when it fails there, so the failure tests look at the
 * log; only malformed requests answer "ok" false.
 */
#include "gui/ScriptInterface.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gui/MovieBridge.h"
#include "http/TestLogRecorder.h"

namespace {

// A script object with one function of each shape the patcher uses.
class TestScript_c : public ObsoleteActionScriptClass {
 public:
  TestScript_c() {
    // The string is the name a request gives in "method"; it is matched at run time, so a function
    // left out here is reported as not found in the class.
    RegisterFunction("GetLanguageName", &TestScript_c::GetLanguageName);
    RegisterFunction("Add", &TestScript_c::Add);
    RegisterFunction("IsOn", &TestScript_c::IsOn);
    RegisterFunction("Half", &TestScript_c::Half);
    RegisterFunction("Record", &TestScript_c::Record);
    RegisterFunction("Unsigned", &TestScript_c::Unsigned);
    RegisterFunction("Echo", &TestScript_c::Echo);
  }

  String GetLanguageName(int32_t nIndex) { return nIndex == 0 ? "English" : ""; }
  int32_t Add(int32_t a, int32_t b) { return a + b; }
  bool IsOn(bool bValue) { return bValue; }
  double Half() { return 0.5; }
  void Record(const String& name, int32_t nValue, int32_t nOther) {
    m_Recorded = name + "=" + std::to_string(nValue) + "," + std::to_string(nOther);
  }
  // Holds the last converted argument, so a test can see what the conversion produced although the
  // call itself returns nothing.
  uint32_t m_nUnsigned { 0 };
  void Unsigned(uint32_t nValue) { m_nUnsigned = nValue; }
  String Echo(const String& text) { return text; }

  String m_Recorded;
};

class RecordingView_c : public BridgeMovieView_c {
 public:
  bool Invoke(const String& method, const std::vector<MovieValue_t>& args) override {
    m_Invoked.emplace_back(method, args);
    return true;
  }
  std::vector<std::pair<String, std::vector<MovieValue_t>>> m_Invoked;
};

class ScriptInterfaceTest : public ::testing::Test {
 protected:
  // A registered object is enough for most calls, but one that returns a String also needs the
  // current movie set here, because the string value is created in it.
  void SetUp() override {
    m_pScript = MakePtr<TestScript_c>();
    RegisterScriptObject("Patcher", Ptr_c<ObsoleteActionScriptClass>(m_pScript));
    m_pView = MakePtr<RecordingView_c>();
    SetMovie(m_pView.Get());
  }
  // Runs before the fixture's members are destroyed, so the current movie is unset while the view
  // still exists, and the next test starts with an empty registry.
  void TearDown() override {
    SetMovie(nullptr);
    ClearScriptRegistry();
  }

  nlohmann::json Call(const char* pzJson) { return m_pView->HandleCall(nlohmann::json::parse(pzJson)); }

  Ptr_c<TestScript_c> m_pScript;
  Ptr_c<RecordingView_c> m_pView;
};

TEST_F(ScriptInterfaceTest, ArgumentsConvertByTheTable) {
  // Text converts by its leading digits and numbers lose their fraction toward zero, so -3.9
  // becomes -3, which is 0xFFFFFFFD unsigned. Too large values differ by kind: the number 1e300
  // gives 0xFFFFFFFF, while the text "99999999999" keeps its low 32 bits, 1215752191.
  struct Case_s {
    const char* m_pzArg;
    uint32_t m_nUnsigned;
  } cases[] = {
    { "\"12abc\"", 12 },
    { "3.9", 3 },
    { "-3.9", 0xFFFFFFFDu },
    { "true", 1 },
    { "false", 0 },
    { "null", 0 },
    { "{\"$undefined\":true}", 0 },
    { "\"abc\"", 0 },
    { "[1]", 0 },
    { "-1", 0xFFFFFFFFu },
    { "1e300", 0xFFFFFFFFu },
    { "\"99999999999\"", static_cast<uint32_t>(99999999999ull) },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzArg);
    // A value no case expects, so that an expected 0 proves the function ran rather than showing
    // what the previous case left.
    m_pScript->m_nUnsigned = 12345;
    nlohmann::json answer =
        Call((std::string("{\"class\":\"Patcher\",\"method\":\"Unsigned\",\"args\":[") + test.m_pzArg + "]}").c_str());
    EXPECT_EQ(answer, nlohmann::json({ { "ok", true } }));
    EXPECT_EQ(m_pScript->m_nUnsigned, test.m_nUnsigned);
  }
  EXPECT_EQ(MovieValueToInt(MovieValue_t::Number(std::nan(""))), 0);
  // Text is true when its leading number is not zero: "12abc" reads as 12, but "0x1" stops at the
  // x and reads as 0. Numbers are tested before any truncation, so 0.25 is true.
  EXPECT_TRUE(MovieValueToBool(MovieValue_t::Text("12abc")));
  EXPECT_FALSE(MovieValueToBool(MovieValue_t::Text("0x1")));
  EXPECT_TRUE(MovieValueToBool(MovieValue_t::Number(0.25)));
  EXPECT_EQ(MovieValueToString(MovieValue_t::Boolean(true)), "1");
  EXPECT_EQ(MovieValueToString(MovieValue_t::Number(2.5)), "2.500000");
  EXPECT_EQ(MovieValueToString(MovieValue_t::Null()), "");
}

TEST_F(ScriptInterfaceTest, ResultsReachTheMovieWithTheirTypes) {
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"GetLanguageName","args":[0]})"),
            nlohmann::json({ { "ok", true }, { "value", "English" } }));
  // "12abc" converts to 12, and 12 + 30 is 42. The JSON library compares integers and
  // floating-point numbers by value, so this does not pin down which of the two is stored.
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"Add","args":["12abc", 30]})"),
            nlohmann::json({ { "ok", true }, { "value", 42.0 } }));
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"IsOn","args":["7"]})"),
            nlohmann::json({ { "ok", true }, { "value", true } }));
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"Half"})"), nlohmann::json({ { "ok", true }, { "value", 0.5 } }));
  // The fourth argument is dropped, true becomes 1 and 2.9 becomes 2. A void function's answer
  // carries no "value" at all.
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"Record","args":["x", true, 2.9, "extra"]})"),
            nlohmann::json({ { "ok", true } }));
  EXPECT_EQ(m_pScript->m_Recorded, "x=1,2");
}

TEST_F(ScriptInterfaceTest, FailedCallsAreLoggedAndAnswerUndefined) {
  // The expected texts also fix how arguments are printed: numbers with six decimals, strings in
  // quotes, and arrays and objects as "unknown type" with their kind number. Spaces and spelling
  // are part of the match.
  struct Case_s {
    const char* m_pzName;
    const char* m_pzCall;
    const char* m_pzLog;
  } cases[] = {
    { "no argument after the class name", R"({"class":"Patcher","method":"GetLanguageName"})",
      "SFActionScriptInterface::Callback. Method found in class, but the number of arguments did not match! Wanted 1 "
      "args. Function:Patcher.GetLanguageName() " },
    { "unknown class", R"({"class":"Launcher","method":"GetLanguageName","args":[1]})",
      "ActionScriptClass::DispatchCall. Class Launcher not registered! Function: Launcher.GetLanguageName( 1.000000 "
      ") " },
    { "class name not a string", R"({"class":5,"method":"Half","args":[null,true,"s"]})",
      "ActionScriptClass::DispatchCall. First param is not a string classname! Funtion: undefined.Half( NULL ,true "
      ",\"s\" ) " },
    { "unknown method", R"({"class":"Patcher","method":"Nope","args":[[1],{"a":1},{"$undefined":true}]})",
      "SFActionScriptInterface::Callback. Method not found in class! Funtion:Patcher.Nope( unknown type: 7 ,unknown "
      "type: 6 ,undefined ) " },
  };
  for (const Case_s& test : cases) {
    SCOPED_TRACE(test.m_pzName);
    TestLogRecorder_c log;
    // The answer is the same as for a successful void call; only the log line, expected exactly
    // once, tells them apart.
    EXPECT_EQ(Call(test.m_pzCall), nlohmann::json({ { "ok", true } }));
    EXPECT_EQ(log.Count(test.m_pzLog), 1) << log.All();
  }
  TestLogRecorder_c log;
  // Dispatches directly with no arguments, so not even a class name is present and the log shows
  // the class as undefined.
  DispatchExternalCall("Half", nullptr, 0, m_pView.Get());
  EXPECT_TRUE(log.Contains("ActionScriptClass::DispatchCall. Zero arguments passed. Function: undefined.Half() "));
}

TEST_F(ScriptInterfaceTest, TwoArgumentsWhereOneIsWantedAreAccepted) {
  // Surplus arguments are ignored, whereas too few make the call fail, as the case without
  // arguments above shows.
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"GetLanguageName","args":[0, "ignored"]})"),
            nlohmann::json({ { "ok", true }, { "value", "English" } }));
}

TEST_F(ScriptInterfaceTest, StringResultWithoutCurrentMovieIsUndefinedAndLogged) {
  // The view still handles the call, since it is invoked directly; what fails is creating the
  // returned string, so the answer has no "value".
  SetMovie(nullptr);
  TestLogRecorder_c log;
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"Echo","args":["x"]})"), nlohmann::json({ { "ok", true } }));
  EXPECT_TRUE(log.Contains("ActionScriptClass::CreateString. No SFMovieWrapper pointer create variable in."));
  EXPECT_TRUE(GetMovieVariable("a.b").IsUndefined());
  EXPECT_TRUE(log.Contains("ActionScriptClass::GetVariable. No SFMovieWrapper pointer to get variable :\"a.b\"."));
  EXPECT_TRUE(CreateMovieObject().IsUndefined());
  EXPECT_TRUE(log.Contains("ActionScriptClass::CreateObject(): Framework clip not loaded."));
}

TEST_F(ScriptInterfaceTest, RequestsThatAreNotCallsAreRefused) {
  // In order: text that does not parse, JSON that is not an object, a request without a method,
  // and one without a class whose "args" is not an array. They go in as text because Call parses
  // its input first and would throw on "not json".
  for (const char* pzRequest : { "not json", "[1]", "{\"class\":\"Patcher\"}", "{\"method\":\"Half\",\"args\":5}" }) {
    SCOPED_TRACE(pzRequest);
    nlohmann::json answer = nlohmann::json::parse(m_pView->HandleCallText(pzRequest));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_TRUE(answer["error"].is_string());
  }
}

TEST_F(ScriptInterfaceTest, ScriptObjectDiesWithItsLastReferenceAndItsSlotsWithIt) {
  // Taken while the object is alive, and without keeping it alive. The fixture's reference and the
  // registry are then both cleared before Lock is expected to fail.
  WeakPtr_c<TestScript_c> weak(m_pScript);
  m_pScript.Reset();
  ClearScriptRegistry();
  EXPECT_FALSE(weak.Lock());
  TestLogRecorder_c log;
  EXPECT_EQ(Call(R"({"class":"Patcher","method":"Half"})"), nlohmann::json({ { "ok", true } }));
  EXPECT_TRUE(log.Contains("Class Patcher not registered"));
}

TEST(MovieValueJson, UndefinedStaysApartFromNull) {
  EXPECT_TRUE(MovieValueFromJson(nlohmann::json::parse(R"({"$undefined":true})")).IsUndefined());
  // A C++ nullptr becomes JSON null, which maps to the Null kind, while a default-constructed
  // value is undefined and needs the "$undefined" object to survive the trip through JSON.
  EXPECT_EQ(MovieValueFromJson(nullptr).GetKind(), MOVIEVALUE_Null);
  EXPECT_EQ(MovieValueToJson(MovieValue_t()), nlohmann::json::parse(R"({"$undefined":true})"));
  EXPECT_EQ(MovieValueToJson(MovieValue_t::Null()), nlohmann::json(nullptr));
  EXPECT_EQ(MovieArgumentsToJson({ MovieValue_t::Number(0.5), MovieValue_t::Text("a\"b") }).dump(), R"([0.5,"a\"b"])");
}

}  // namespace
