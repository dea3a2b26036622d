/*
 * Sends pushes to a simulator and reads or clears an app's delivered notifications. A push is
 * checked in stages, text encoding, JSON syntax, top-level shape, then device support, and only
 * then handed to the device, so a bad payload never reaches it. Listing and clearing each wrap a
 * bundle id in a bridge command and run it through runVenmoor; for a listing, the returned text is
 * split into lines and decoded strictly, one record per line.
 */
#include "QZSimulatorServices/SimulatorNotificationCommands.hpp"

#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorServices/bridge/VenmoorError.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Registry.hpp"

namespace QZSimulatorServices {

namespace {

using QZSimulatorBridgeProtocol::BridgeCommand;
namespace Commands = QZSimulatorBridgeProtocol::BridgeCommands;

// Throws plain runtime errors that name the key; records() catches them and adds the offending
// line. An empty string is accepted, since only presence and type are checked.
std::string requiredText(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) throw std::runtime_error(std::string("the key \"") + key + "\" is missing");
  if (!found->is_string()) throw std::runtime_error(std::string("the value of \"") + key + "\" is not a string");
  return found->get<std::string>();
}

DeliveredNotification decodeLine(const std::string& line) {
  auto object = nlohmann::json::parse(line);
  if (!object.is_object()) throw std::runtime_error("the line is not a JSON object");
  DeliveredNotification notification{requiredText(object, "bundleID"),
                                     requiredText(object, "identifier"),
                                     requiredText(object, "title"),
                                     requiredText(object, "subtitle"),
                                     requiredText(object, "body"),
                                     requiredText(object, "threadIdentifier"),
                                     std::nullopt};
  // A missing date and an explicit null both leave the field empty, while a date of another type,
  // such as a string, fails the line.
  if (auto date = object.find("date"); date != object.end() && !date->is_null()) {
    if (!date->is_number()) throw std::runtime_error("the value of \"date\" is not a number");
    notification.date = date->get<double>();
  }
  return notification;
}

}  // namespace

std::vector<DeliveredNotification> DeliveredNotification::records(const std::string& bridgeOutput) {
  std::vector<DeliveredNotification> out;
  std::size_t start = 0;
  // The bound is inclusive so that the tail after the last newline is visited too. For "a\n" the
  // first pass takes "a" and sets start to 2; the second finds an empty tail, skips it, and start
  // becomes 3, which ends the loop.
  while (start <= bridgeOutput.size()) {
    auto end = bridgeOutput.find('\n', start);
    if (end == std::string::npos) end = bridgeOutput.size();
    std::string line = bridgeOutput.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    try {
      out.push_back(decodeLine(line));
    } catch (const std::exception& failure) {
      throw SimulatorNotificationError::undecodableDeliveredNotification(line, failure.what());
    }
  }
  return out;
}

std::string DeliveredNotification::json() const {
  nlohmann::json out{{"bundleID", bundleID}, {"identifier", identifier},
                     {"title", title},       {"subtitle", subtitle},
                     {"body", body},         {"threadIdentifier", threadIdentifier}};
  if (date) out["date"] = *date;
  return out.dump();
}

void SimulatorNotificationCommands::sendPush(const std::string& bundleID, const std::string& jsonPayload) {
  // Checked before parsing so that bad encoding gets its own error instead of a parser message.
  if (!VenmoorError::isUTF8(jsonPayload)) throw SimulatorNotificationError::jsonNotUTF8();
  nlohmann::json payload;
  try {
    payload = nlohmann::json::parse(jsonPayload);
  } catch (const nlohmann::json::parse_error& failure) {
    throw QZControlCore::ControlCoreError(std::string("Failed to deserialize notification json: ") + failure.what());
  }
  // The platform's parser takes only an object or an array at the top.
  if (!payload.is_object() && !payload.is_array())
    throw QZControlCore::ControlCoreError("Failed to deserialize notification json: not an object or an array");
  // An array gets past the check above and is refused here with a different error from a bare
  // number or string.
  if (!payload.is_object()) throw SimulatorNotificationError::jsonNotADictionary();
  // Asks the runtime whether the device class has this method before calling it, so a platform
  // without it gives a clear error.
  if (!simplat::Registry::shared()->respondsTo("SimDevice", "-sendPushNotificationForBundleID:jsonPayload:error:"))
    throw SimulatorNotificationError::selectorUnavailable();
  simplat::ErrorPtr error;
  if (!simulator_->device()->sendPushNotificationForBundleID(bundleID, payload, &error))
    QZSimulatorControl::throwPlatformError(error);
}

std::vector<DeliveredNotification> SimulatorNotificationCommands::deliveredNotifications(const std::string& bundleID) {
  BridgeCommand command{Commands::Notifications{Commands::Notifications::Delivered{bundleID}}};
  return DeliveredNotification::records(runVenmoor(simulator_, command));
}

void SimulatorNotificationCommands::clearDeliveredNotifications(const std::string& bundleID) {
  BridgeCommand command{Commands::Notifications{Commands::Notifications::ClearDelivered{bundleID}}};
  runVenmoor(simulator_, command);
}

}  // namespace QZSimulatorServices
