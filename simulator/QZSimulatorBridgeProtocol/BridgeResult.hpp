// The result of one bridge command: an exit code, an optional error and the
// answers the guest produced, with the records those answers carry and the
// views the server reports results through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorBridgeProtocol/BridgeError.hpp"
#include "QZSimulatorBridgeProtocol/Coding.hpp"

namespace QZSimulatorBridgeProtocol {

struct BridgeNotificationSettings {
  struct Settings {
    bool allowsNotifications = false;
    std::uint64_t authorizationStatus = 0;
    std::optional<bool> showsInNotificationCenter;
    std::optional<bool> showsInLockScreen;
    bool operator==(const Settings&) const = default;
  };

  std::string bundleID;
  bool found = false;
  std::optional<bool> allowsNotifications;
  std::optional<std::uint64_t> authorizationStatus;
  std::optional<bool> showsInNotificationCenter;
  std::optional<bool> showsInLockScreen;

  /// found with the settings copied, or not found with nothing.
  static BridgeNotificationSettings make(std::string bundleID, std::optional<Settings> settings);
  /// Present when found and both required settings are.
  std::optional<Settings> settings() const;
  bool operator==(const BridgeNotificationSettings&) const = default;
};

struct BridgeDeliveredNotification {
  std::string bundleID, identifier, title, subtitle, body, threadIdentifier;
  std::optional<double> date;
  bool operator==(const BridgeDeliveredNotification&) const = default;
};

struct BridgeHealthRecord {
  std::optional<std::string> identifier;
  std::optional<bool> sharingAuthorizationAllowed;
  std::optional<bool> readingAuthorizationAllowed;
  bool operator==(const BridgeHealthRecord&) const = default;
};

struct BridgeHealthAnswer {
  enum class Action { approve, revoke, clear, list };
  enum class CompletionStatus { timedOut };
  enum class WriteAction { approve, revoke };
  static constexpr const char* nothingResolvedError = "no resolvable HK types in request";
  static constexpr const char* noAuthorizationSpellingError =
      "HKAuthorizationStore declares no known setAuthorizationStatuses: spelling";

  Action action = Action::list;
  std::string bundleID;
  bool ok = false;
  std::optional<std::string> error;
  std::optional<CompletionStatus> completionStatus;
  std::optional<std::vector<std::string>> resolvedTypes;
  std::optional<std::vector<std::string>> unresolvedTypes;
  std::optional<std::string> seedError;
  std::optional<std::string> setError;
  std::optional<std::vector<BridgeHealthRecord>> records;

  static BridgeHealthAnswer write(WriteAction action, std::string bundleID, bool ok,
                                  std::vector<std::string> resolvedTypes, std::vector<std::string> unresolvedTypes,
                                  std::optional<std::string> seedError, std::optional<std::string> setError);
  static BridgeHealthAnswer nothingResolved(WriteAction action, std::string bundleID,
                                            std::vector<std::string> unresolvedTypes);
  static BridgeHealthAnswer noAuthorizationSpelling(WriteAction action, std::string bundleID,
                                                    std::vector<std::string> resolvedTypes,
                                                    std::vector<std::string> unresolvedTypes);
  static BridgeHealthAnswer clear(std::string bundleID, bool ok, std::optional<std::string> error);
  static BridgeHealthAnswer list(std::string bundleID, bool ok, std::optional<std::string> error,
                                 std::optional<std::vector<BridgeHealthRecord>> records);
  static BridgeHealthAnswer timedOut(Action action, std::string bundleID, std::string error);
  bool operator==(const BridgeHealthAnswer&) const = default;
};
template <>
struct Words<BridgeHealthAnswer::Action> {
  static constexpr auto values = std::to_array<std::string_view>({"approve", "revoke", "clear", "list"});
};
template <>
struct Words<BridgeHealthAnswer::CompletionStatus> {
  static constexpr auto values = std::to_array<std::string_view>({"timedOut"});
};

/// A network configuration as a binary property list of a JSON value.
struct BridgeNetworkConfiguration {
  std::vector<std::uint8_t> propertyList;

  /// invalidJSONValue for a value JSON cannot hold (binary data, a
  /// non-finite number); the property-list error for one a property list
  /// cannot hold (null).
  static BridgeNetworkConfiguration make(const Json& value);
  /// The value as compact JSON with sorted keys.
  std::string jsonLine() const;
  bool operator==(const BridgeNetworkConfiguration&) const = default;
};

struct BridgeDynamicStoreSnapshot {
  std::vector<std::uint8_t> propertyList;
  bool operator==(const BridgeDynamicStoreSnapshot&) const = default;
};

struct BridgeLockScreenState {
  bool locked = false;
  bool operator==(const BridgeLockScreenState&) const = default;
};

struct BridgeAnswer {
  using Case = std::variant<BridgeAXAnswer, BridgeNotificationSettings, BridgeDeliveredNotification, BridgeHealthAnswer,
                            BridgeNetworkConfiguration, BridgeDynamicStoreSnapshot, BridgeLockScreenState>;
  Case value;
  /// The payload alone as one line of JSON, without a line feed.
  std::string jsonLine() const;
  bool operator==(const BridgeAnswer&) const = default;
};

struct BridgeResult {
  std::int32_t exitCode = 0;
  std::optional<std::string> error;
  std::vector<BridgeAnswer> answers;

  /// The first accessibility answer.
  std::optional<BridgeAXAnswer> accessibility() const;
  /// The bytes of the first dynamic-store snapshot.
  std::optional<std::vector<std::uint8_t>> propertyList() const;
  /// Every answer's line, each followed by a line feed.
  std::string jsonLines() const;
  /// The error and the JSON lines, empty ones dropped, joined by a line feed.
  std::string reportedOutput() const;
  bool operator==(const BridgeResult&) const = default;
};

class BridgePropertyListError : public BridgeError {
 public:
  using BridgeError::BridgeError;
};

Json encode(const BridgeNotificationSettings& value);
void decode(const Reader& reader, BridgeNotificationSettings& value);
Json encode(const BridgeDeliveredNotification& value);
void decode(const Reader& reader, BridgeDeliveredNotification& value);
Json encode(const BridgeHealthAnswer& value);
void decode(const Reader& reader, BridgeHealthAnswer& value);
Json encode(const BridgeAnswer& value);
void decode(const Reader& reader, BridgeAnswer& value);
Json encode(const BridgeResult& value);
void decode(const Reader& reader, BridgeResult& value);

}  // namespace QZSimulatorBridgeProtocol
