// The device's accessibility service as the host's translator reaches it:
// translator requests answered from the device's accessibility scenes
// (AXScene.hpp). Requests and answers travel in their archived form, a
// JSON document of our own:
//   request  {"type", "clientType", "pid", "point": [x, y], "displayId",
//             "object": {"pid", "id"}, "attributes": [numbers]}
//   answer   {"result": null | {"object": {"pid", "id"}}
//                             | {"attributes": [[number, value], …]}}
// with each value one of {"string"}, {"number"}, {"bool"}, {"rect": [x, y,
// w, h]}, {"objects": [{"pid", "id"}, …]}, {"list": [values]} or {"map":
// {key: value}}. A translation object is an app's element by its scene id;
// its custom actions are the scene's action words "custom:NAME". The
// frontmost application is the scene that frontmost.json names. An app
// whose scene says it is not responding leaves its requests unanswered.
// Fault: each line of the device's "translator-withhold" file (in its data
// directory) names a request kind ("application", "frontmost",
// "hit_test", "multiple_attribute", "attribute") or "all" whose requests
// are never answered.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace simplat::ax {

class TranslatorService {
 public:
  /// `dataPath` is the device's data directory.
  explicit TranslatorService(std::string dataPath) : dataPath_(std::move(dataPath)) {}

  /// The answer; an empty result for what the scenes do not have; nothing
  /// when the answer is withheld or the app does not respond.
  std::optional<nlohmann::json> answer(const nlohmann::json& request) const;

  static std::string kindName(long long type);

 private:
  bool withholds(const nlohmann::json& request) const;
  std::string dataPath_;
};

}  // namespace simplat::ax
