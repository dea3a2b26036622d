// The accessibility request the server sends to the guest: read a tree (of
// a process or the frontmost application), hit-test, write at a point,
// read, change or watch a device setting, watch for quiescence, list the
// displays. With its option and write records and its value lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeAXWire.hpp"
#include "QZSimulatorBridgeProtocol/Coding.hpp"

namespace QZSimulatorBridgeProtocol {

enum class BridgeAXTraversal { viewHierarchy, semantic, singleFetch };
enum class BridgeAXFrontmostMethod { centerPoint, windowServer, runningBoard };
template <>
struct Words<BridgeAXTraversal> {
  static constexpr auto values = std::to_array<std::string_view>({"view-hierarchy", "semantic", "single-fetch"});
};
template <>
struct Words<BridgeAXFrontmostMethod> {
  static constexpr auto values = std::to_array<std::string_view>({"center-point", "window-server", "runningboard"});
};

/// Raw values 0 to 11 (the JSON form is the number).
enum class BridgeAXClientType {
  noClient,
  unidentified,
  application,
  xcodeHelper,
  xctest,
  scripter,
  systemEvents,
  voiceOver,
  switchControl,
  fullKeyboardAccess,
  voiceControl,
  accessibilityInspector
};
/// Raw values 0 to 17 without 9.
enum class BridgeAXRequestingClient {
  noClient = 0,
  scripting,
  xctest,
  voiceOver,
  assistiveTouch,
  voiceControl,
  sketchBoard,
  inProcess,
  typist,
  fullKeyboardAccess = 10,
  speakScreen,
  audit,
  axctl,
  watchControl,
  hoverText,
  iPhoneMirroring,
  switchControlScanner
};

namespace BridgeAXClientTypes {
std::string name(BridgeAXClientType type);
std::optional<BridgeAXClientType> fromName(std::string_view name);
std::optional<BridgeAXClientType> fromRawValue(std::uint64_t raw);
bool deservesAutomation(BridgeAXClientType type);
std::vector<BridgeAXClientType> allCases();
std::optional<BridgeAXRequestingClient> requestingClientFromRawValue(std::uint64_t raw);
bool deservesAutomation(BridgeAXRequestingClient client);
}  // namespace BridgeAXClientTypes

struct BridgeAXReadOptions {
  static constexpr std::int64_t defaultMaxDepth = 100;
  static constexpr std::int64_t defaultMaxNodes = 5000;

  std::int64_t maxDepth = 0;
  std::int64_t maxNodes = 0;
  std::optional<std::vector<BridgeAXWire::Node>> attributes;
  bool explainUnreachable = false;
  BridgeAXTraversal traversal = BridgeAXTraversal::viewHierarchy;
  std::optional<bool> automationMode;
  BridgeAXClientType clientType = BridgeAXClientType::noClient;
  bool operator==(const BridgeAXReadOptions&) const = default;
};

struct BridgeAXWriteAssertion {
  BridgeAXWire::Node key = BridgeAXWire::Node::label;
  std::string value;
  bool operator==(const BridgeAXWriteAssertion&) const = default;
};

struct BridgeAXWriteRequest {
  struct Perform {
    BridgeAXWire::Action action;
    bool operator==(const Perform&) const = default;
  };
  struct SetValue {
    std::string value;
    bool operator==(const SetValue&) const = default;
  };
  using Kind = std::variant<Perform, SetValue>;

  Kind kind;
  double x = 0;
  double y = 0;
  std::optional<std::int32_t> pid;
  std::optional<BridgeAXWriteAssertion> assertion;
  std::optional<std::uint32_t> displayID;
  std::optional<std::vector<BridgeAXWire::Node>> attributes;

  /// Setting a value is idempotent; performing an action is not.
  bool isIdempotent() const { return std::holds_alternative<SetValue>(kind); }
  BridgeAXWire::Verb verb() const {
    return isIdempotent() ? BridgeAXWire::Verb::setValue : BridgeAXWire::Verb::perform;
  }
  bool operator==(const BridgeAXWriteRequest&) const = default;
};

namespace BridgeAXRequests {
struct Read {
  std::int32_t pid = 0;
  BridgeAXReadOptions options;
  std::optional<std::uint32_t> displayID;
  bool operator==(const Read&) const = default;
};
struct ReadFrontmost {
  double x = 0, y = 0;
  BridgeAXFrontmostMethod method = BridgeAXFrontmostMethod::centerPoint;
  BridgeAXReadOptions options;
  std::optional<std::uint32_t> displayID;
  bool operator==(const ReadFrontmost&) const = default;
};
struct HitTest {
  double x = 0, y = 0;
  std::optional<std::vector<BridgeAXWire::Node>> attributes;
  BridgeAXClientType clientType = BridgeAXClientType::noClient;
  std::optional<std::uint32_t> displayID;
  std::optional<std::int32_t> pid;
  bool operator==(const HitTest&) const = default;
};
struct Write {
  BridgeAXWriteRequest request;
  bool operator==(const Write&) const = default;
};
struct DeviceSettingRead {
  std::string setting;
  bool operator==(const DeviceSettingRead&) const = default;
};
struct DeviceSettingWrite {
  std::string setting;
  bool enabled = false;
  bool operator==(const DeviceSettingWrite&) const = default;
};
struct DeviceSettingChanges {
  std::string setting;
  bool operator==(const DeviceSettingChanges&) const = default;
};
struct Quiescence {
  std::optional<std::int32_t> pid;
  std::optional<std::int64_t> busyThresholdMs;
  std::optional<std::int64_t> quietWindowMs;
  std::optional<std::uint32_t> displayID;
  BridgeAXFrontmostMethod method = BridgeAXFrontmostMethod::windowServer;
  double x = 0, y = 0;
  bool operator==(const Quiescence&) const = default;
};
struct Displays {
  bool operator==(const Displays&) const = default;
};
}  // namespace BridgeAXRequests

struct BridgeAXRequest {
  using Case =
      std::variant<BridgeAXRequests::Read, BridgeAXRequests::ReadFrontmost, BridgeAXRequests::HitTest,
                   BridgeAXRequests::Write, BridgeAXRequests::DeviceSettingRead, BridgeAXRequests::DeviceSettingWrite,
                   BridgeAXRequests::DeviceSettingChanges, BridgeAXRequests::Quiescence, BridgeAXRequests::Displays>;
  Case value;

  BridgeAXWire::Verb verb() const;
  /// True for the requests that change nothing in the simulator.
  bool mayRetry() const;
  /// True for the requests answered by a stream (settings-observe, quiet).
  bool isStreaming() const;
  bool operator==(const BridgeAXRequest&) const = default;
};

Json encode(const BridgeAXReadOptions& value);
void decode(const Reader& reader, BridgeAXReadOptions& value);
Json encode(const BridgeAXWriteAssertion& value);
void decode(const Reader& reader, BridgeAXWriteAssertion& value);
Json encode(const BridgeAXWriteRequest& value);
void decode(const Reader& reader, BridgeAXWriteRequest& value);
Json encode(const BridgeAXRequest& value);
void decode(const Reader& reader, BridgeAXRequest& value);

}  // namespace QZSimulatorBridgeProtocol
