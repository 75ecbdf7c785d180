// The transport-independent core of the bridge between the HTML movie and the program: movie
// values as JSON, and one call handler that the window, the browser transport and the tests
// share.
//
// Wire format of a call: {"class": <value>, "method": "<name>", "args": [<value>...]}. The class
// value is the external call's first argument (the class name "Patcher"); a missing "class"
// member means undefined. JSON has no undefined, so an undefined value inside "args" is written
// as the object {"$undefined": true}; every other object or array is a movie object or array.
// The answer is {"ok": true, "value": <value>} or, when the call returned nothing (undefined),
// {"ok": true} without "value"; a request that is not a call gets {"ok": false, "error": text}.
//
// Threads: like the dispatch, the main thread.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "gui/ScriptInterface.h"

// A JSON value as a movie value (the undefined marker becomes undefined).
[[nodiscard]] MovieValue_t MovieValueFromJson(const nlohmann::json& value);
// A movie value as JSON (undefined becomes the marker).
[[nodiscard]] nlohmann::json MovieValueToJson(const MovieValue_t& value);
// The arguments of a movie method invocation (a signal) as a JSON array.
[[nodiscard]] nlohmann::json MovieArgumentsToJson(const std::vector<MovieValue_t>& args);

// A movie view that keeps the result of the external call being dispatched. The front ends derive
// from it and implement Invoke.
class BridgeMovieView_c : public MovieView_c {
 public:
  void SetExternalInterfaceRetVal(const MovieValue_t& value) override { m_Result = value; }

  // Dispatches one call in the wire format and gives the answer.
  [[nodiscard]] nlohmann::json HandleCall(const nlohmann::json& call);
  // The same from the request text; text that is not JSON gets {"ok": false, ...}.
  [[nodiscard]] String HandleCallText(std::string_view requestText);

 private:
  MovieValue_t m_Result;
};
