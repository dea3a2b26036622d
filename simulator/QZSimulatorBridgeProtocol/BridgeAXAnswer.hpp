// What the guest answers an accessibility request with: tree, hit-test,
// write and setting responses, setting snapshots, quiescence events, the
// display inventory, or a failure; and the success-or-failure outcome.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeAXNode.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXWire.hpp"
#include "QZSimulatorBridgeProtocol/Coding.hpp"

namespace QZSimulatorBridgeProtocol {

// Each field is optional, so a failure can carry as little as a message or nothing at all. The
// names in quotes are the JSON keys, which differ from several of the field names.
struct BridgeAXFailure {
  std::optional<std::string> message;           // "error"
  std::optional<BridgeAXWire::ErrorKind> kind;  // "error_kind"
  std::optional<std::int32_t> pid;              // "pid"
  std::optional<std::int32_t> axError;          // "ax_error"
  std::optional<double> timeoutSeconds;         // "timeout_seconds"
  std::optional<bool> outstanding;              // "outstanding"
  std::optional<BridgeAXWire::Effect> effect;   // "effect"
  bool operator==(const BridgeAXFailure&) const = default;
};

// Both flags are required in JSON once the automation object is present. Absence is expressed by
// the optional in BridgeAXTreeResponse, not by two false values.
struct BridgeAXAutomationState {
  bool enabled = false;
  bool asserted = false;
  bool operator==(const BridgeAXAutomationState&) const = default;
};

// The two measurements are independent, and either may be missing while the other is reported.
struct BridgeAXGuestPhases {
  std::optional<double> traverseMilliseconds;
  std::optional<std::int64_t> machRoundTrips;
  bool operator==(const BridgeAXGuestPhases&) const = default;
};

struct BridgeAXModal {
  enum class Kind { system, app };
  Kind kind = Kind::system;
  std::string elementType;
  std::optional<std::string> label;

  std::map<std::string, std::string> payload() const;
  bool operator==(const BridgeAXModal&) const = default;
};
// Supplies the wire words for Kind. The words are listed in the order of the enumerators, system
// then app, and that order should be kept when either list changes.
template <>
struct Words<BridgeAXModal::Kind> {
  static constexpr auto values = std::to_array<std::string_view>({"system", "app"});
};

// The tree, pid and truncated flag are part of every encoded response. The optional members are
// left out of the JSON when unset, so a reader can tell "not reported" from a default value.
struct BridgeAXTreeResponse {
  BridgeAXNode tree;
  std::int32_t pid = 0;
  bool truncated = false;
  std::optional<BridgeAXAutomationState> automation;
  std::optional<BridgeAXGuestPhases> phases;
  std::optional<BridgeAXFrontmostMethod> method;
  std::optional<BridgeAXModal> modal;
  bool operator==(const BridgeAXTreeResponse&) const = default;
};

// Either the element found with the pid it belongs to, or Empty. A default-constructed response
// holds Element, the first alternative, so an empty result has to be assigned explicitly.
struct BridgeAXHitTestResponse {
  struct Element {
    BridgeAXNode tree;
    std::int32_t pid;
    bool operator==(const Element&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Element, Empty> value;
  bool operator==(const BridgeAXHitTestResponse&) const = default;
};

// Follows the same pattern as the hit test: Written is the default alternative, and Empty must be
// set explicitly.
struct BridgeAXWriteResponse {
  struct Written {
    std::int32_t pid;
    bool operator==(const Written&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Written, Empty> value;
  bool operator==(const BridgeAXWriteResponse&) const = default;
};

struct BridgeAXSettingResponse {
  bool enabled = false;
  bool operator==(const BridgeAXSettingResponse&) const = default;
};

// The value and the failure are told apart by type, so Value must not itself be BridgeAXFailure.
// JSON conversion is declared below only for BridgeAXSettingResponse, and another Value would need
// its own pair.
template <class Value>
struct BridgeAXOutcome {
  std::variant<Value, BridgeAXFailure> value;
  bool operator==(const BridgeAXOutcome&) const = default;
};

// The named setting has a plain optional state, while each of the other settings has a full
// outcome. One unreadable entry can thus sit next to readable ones without failing the whole
// snapshot.
struct BridgeAXSettingSnapshot {
  std::string setting;
  std::optional<bool> enabled;
  std::map<std::string, BridgeAXOutcome<BridgeAXSettingResponse>> otherSettings;
  bool operator==(const BridgeAXSettingSnapshot&) const = default;
};

struct BridgeAXQuiescenceEvent {
  // state and pid have no initializers here, unlike in the other cases, so code that declares a
  // State must assign both before using it, as the decoder does.
  struct State {
    BridgeAXWire::Quiescence::State state;
    std::vector<BridgeAXWire::Quiescence::Signal> busySignals;
    std::int32_t pid;
    bool operator==(const State&) const = default;
  };
  struct TouchesCompleted {
    std::int32_t pid = 0;
    bool operator==(const TouchesCompleted&) const = default;
  };
  struct TargetChanged {
    std::int32_t pid = 0;
    bool operator==(const TargetChanged&) const = default;
  };
  struct TargetExited {
    std::int32_t pid = 0;
    bool operator==(const TargetExited&) const = default;
  };
  // The case names in the decoder's table follow this order, so a new alternative must be added in
  // the same position in both.
  std::variant<State, TouchesCompleted, TargetChanged, TargetExited> value;
  bool operator==(const BridgeAXQuiescenceEvent&) const = default;
};

struct BridgeAXDisplayInventory {
  struct Display {
    std::string uniqueID;
    std::uint32_t displayID = 0;
    bool operator==(const Display&) const = default;
  };
  // The three flags are separate, so support for display-scoped trees says nothing about
  // interactions or quiescence.
  bool displayScopedInteractions = false;
  bool displayScopedTrees = false;
  bool displayScopedQuiescence = false;
  std::vector<Display> displays;

  /// At most 32 displays, unique ids of 1 to 1024 characters, no display id
  /// 0, neither repeated.
  bool isValid() const;
  /// The inventory as the platform's dictionary: Booleans, and "displays" as
  /// a list of dictionaries of "uniqueID" (string) and "displayID" (uint32).
  std::map<std::string, std::any> payload() const;
  bool operator==(const BridgeAXDisplayInventory&) const = default;
};

struct BridgeAXAnswer {
  using Case =
      std::variant<BridgeAXTreeResponse, BridgeAXHitTestResponse, BridgeAXWriteResponse, BridgeAXSettingResponse,
                   BridgeAXDisplayInventory, BridgeAXSettingSnapshot, BridgeAXQuiescenceEvent, BridgeAXFailure>;
  Case value;
  // Looks only at the outer case. An Empty hit test counts as succeeded, and so does a setting
  // snapshot whose otherSettings contain failures.
  bool succeeded() const { return !std::holds_alternative<BridgeAXFailure>(value); }
  bool operator==(const BridgeAXAnswer&) const = default;
};

// These overloads form one set chosen by argument type. The answer encoder relies on that when it
// visits the variant, so each alternative of BridgeAXAnswer::Case needs an encode and a decode
// here.
Json encode(const BridgeAXFailure& value);
void decode(const Reader& reader, BridgeAXFailure& value);
Json encode(const BridgeAXTreeResponse& value);
void decode(const Reader& reader, BridgeAXTreeResponse& value);
Json encode(const BridgeAXHitTestResponse& value);
void decode(const Reader& reader, BridgeAXHitTestResponse& value);
Json encode(const BridgeAXWriteResponse& value);
void decode(const Reader& reader, BridgeAXWriteResponse& value);
Json encode(const BridgeAXSettingResponse& value);
void decode(const Reader& reader, BridgeAXSettingResponse& value);
Json encode(const BridgeAXOutcome<BridgeAXSettingResponse>& value);
void decode(const Reader& reader, BridgeAXOutcome<BridgeAXSettingResponse>& value);
Json encode(const BridgeAXSettingSnapshot& value);
void decode(const Reader& reader, BridgeAXSettingSnapshot& value);
Json encode(const BridgeAXQuiescenceEvent& value);
void decode(const Reader& reader, BridgeAXQuiescenceEvent& value);
Json encode(const BridgeAXDisplayInventory& value);
void decode(const Reader& reader, BridgeAXDisplayInventory& value);
Json encode(const BridgeAXAnswer& value);
void decode(const Reader& reader, BridgeAXAnswer& value);

}  // namespace QZSimulatorBridgeProtocol
