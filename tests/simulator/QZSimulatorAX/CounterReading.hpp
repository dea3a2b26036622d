// Reading the Counter fixture app on a booted simulated device: the labels
// of the frontmost app's tree and the length of the device's HID log.
#pragma once

#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "QZSimulatorAX/automation/UIAutomation.hpp"
#include "QZSimulatorAX/element/AXKeys.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorAX::testing {

/// The labels of a complete document's tree, in pre-order.
inline void labels(const nlohmann::json& element, std::vector<std::string>& out) {
  if (element.contains("label") && element["label"].is_string()) out.push_back(element["label"]);
  for (const auto& child : element.value("children", nlohmann::json::array())) labels(child, out);
}

inline AccessibilityRequestOptions labelOptions() {
  AccessibilityRequestOptions options;
  options.format = AccessibilityOutputFormat::complete;
  options.keys = {AXKeys::label};
  return options;
}

/// The frontmost app's labels; none when the read fails.
inline std::vector<std::string> frontmostLabels(UIAutomation& automation) {
  auto options = labelOptions();
  std::vector<std::string> out;
  try {
    auto document = nlohmann::json::parse(
        automation.describe(AccessibilityElementQuery::frontmost(), options).formattedOutputJSON(options.format));
    for (const auto& element : document["elements"]) labels(element, out);
  } catch (const std::exception&) {}
  return out;
}

/// Lines in the device's HID log.
inline std::size_t hidLines(const QZSimulatorControl::Simulator& simulator) {
  std::ifstream in(*simulator.dataDirectory() + "/simplat/hid.jsonl");
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

}  // namespace QZSimulatorAX::testing
