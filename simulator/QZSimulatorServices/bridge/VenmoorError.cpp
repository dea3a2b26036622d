/*
 * Builds the texts of the command and notification errors, and derives from a bridge command the
 * route it takes and a short label for it. failureDetails joins two output streams into one
 * readable text, using the same UTF-8 check that isUTF8 exposes. route and serviceAndAction both
 * read the command's variant, one for a bundle identifier, the other for its type and action. They
 * share no state, so the calls need no order.
 */
#include "QZSimulatorServices/bridge/VenmoorError.hpp"

#include <vector>

#include "QZSimulatorServices/bridge/VenmoorStaging.hpp"

namespace QZSimulatorServices {

namespace {

// Walks the text one sequence at a time: the lead byte gives the number of continuation bytes, and
// each of those must have the form 10xxxxxx. It checks this shape, not the code points; an empty
// text passes.
bool validUTF8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // 4 marks a byte that cannot begin a sequence, such as a stray continuation byte 0x80, or
    // 0xFF.
    std::size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
    // Refuses a sequence cut off by the end of the text: a lone 0xC3 has extra 1 and size 1, and 0
    // + 1 >= 1 holds. For a single-byte character the added 1 keeps the comparison false, as i is
    // below the size.
    if (extra == 4 || i + extra >= text.size() + (extra == 0 ? 1 : 0)) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool VenmoorError::isUTF8(const std::string& text) { return validUTF8(text); }

VenmoorError VenmoorError::commandFailed(const std::string& command, std::int32_t exitCode, const std::string& output) {
  // Empty output is spelled out so the text does not break off after the colon: "list" with code 2
  // ends in "failed with exit code 2: no output".
  return {Kind::commandFailed, "Venmoor " + command + " failed with exit code " + std::to_string(exitCode) + ": " +
                                   (output.empty() ? "no output" : output)};
}

VenmoorError VenmoorError::transportFailed(const std::string& command, const std::string& reason) {
  return {Kind::transportFailed, "Venmoor " + command + " did not complete: " + reason};
}

VenmoorError VenmoorError::binaryMissing() {
  return {Kind::binaryMissing, "Venmoor binary not found in the server's Resources directory"};
}

SimulatorNotificationError SimulatorNotificationError::undecodableDeliveredNotification(const std::string& line,
                                                                                        const std::string& reason) {
  return {Kind::undecodableDeliveredNotification, "Failed to decode delivered notification '" + line + "': " + reason};
}

SimulatorNotificationError SimulatorNotificationError::jsonNotUTF8() {
  return {Kind::jsonNotUTF8, "Failed to encode notification json as UTF-8"};
}

SimulatorNotificationError SimulatorNotificationError::jsonNotADictionary() {
  return {Kind::jsonNotADictionary, "Failed to deserialize notification json: not a dictionary"};
}

SimulatorNotificationError SimulatorNotificationError::selectorUnavailable() {
  return {Kind::selectorUnavailable, "SimDevice doesn't have sendPushNotificationForBundleID selector"};
}

// Standard error comes first, then standard output, joined by a line break; a stream that is empty
// or not valid UTF-8 is dropped whole. "denied" and an empty output give "denied".
std::string VenmoorError::failureDetails(const std::string& standardError, const std::string& standardOutput) {
  std::vector<std::string> parts;
  for (const auto* text : {&standardError, &standardOutput})
    if (!text->empty() && validUTF8(*text)) parts.push_back(*text);
  if (parts.empty()) return "no output";
  std::string out = parts[0];
  for (std::size_t i = 1; i < parts.size(); ++i) out += "\n" + parts[i];
  return out;
}

VenmoorRoute route(const QZSimulatorBridgeProtocol::BridgeCommand& command) {
  using namespace QZSimulatorBridgeProtocol::BridgeCommands;
  // Of the notification actions only these two are asked for a bundle; when one names it, the
  // route carries the identity made from it. Everything else takes the default route.
  if (auto n = std::get_if<Notifications>(&command.value)) {
    std::optional<std::string> bundleID;
    if (auto d = std::get_if<Notifications::Delivered>(&n->action)) bundleID = d->bundleID;
    if (auto c = std::get_if<Notifications::ClearDelivered>(&n->action)) bundleID = c->bundleID;
    if (bundleID) return {VenmoorStaging::bundleIdentity(*bundleID)};
  }
  return {};
}

std::string serviceAndAction(const QZSimulatorBridgeProtocol::BridgeCommand& command) {
  using namespace QZSimulatorBridgeProtocol::BridgeCommands;
  // Each table is read with the variant index of the action, so its words must keep the order of
  // the action's alternatives, with one for each: index 1 of a DNS action gives "dns set".
  static const char* listSetClear[] = {"list", "set", "clear"};
  static const char* notifications[] = {"list", "approve", "revoke", "delivered", "clear-delivered"};
  static const char* health[] = {"list", "clear", "approve", "revoke"};
  static const char* lockScreen[] = {"state", "lock", "unlock"};
  static const char* dynamicStore[] = {"snapshot", "restore"};
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        // The last branch takes every command type not tested before it, so a new type needs its
        // own branch or it is labelled "shutdown".
        if constexpr (std::is_same_v<T, ClearContacts>)
          return "contacts clear";
        else if constexpr (std::is_same_v<T, ClearPhotos>)
          return "photos clear";
        else if constexpr (std::is_same_v<T, DNS>)
          return std::string("dns ") + listSetClear[c.action.index()];
        else if constexpr (std::is_same_v<T, DynamicStore>)
          return std::string("dynamic-store ") + dynamicStore[c.action.index()];
        else if constexpr (std::is_same_v<T, Proxy>)
          return std::string("proxy ") + listSetClear[c.action.index()];
        else if constexpr (std::is_same_v<T, Notifications>)
          return std::string("notifications ") + notifications[c.action.index()];
        else if constexpr (std::is_same_v<T, Health>)
          return std::string("health ") + health[c.action.index()];
        else if constexpr (std::is_same_v<T, LockScreen>)
          return std::string("lock-screen ") + lockScreen[c.action.index()];
        else if constexpr (std::is_same_v<T, Accessibility>)
          return "accessibility " + std::string(QZSimulatorBridgeProtocol::rawValue(c.action.verb()));
        else if constexpr (std::is_same_v<T, Ping>)
          return "ping";
        else
          return "shutdown";
      },
      command.value);
}

}  // namespace QZSimulatorServices
