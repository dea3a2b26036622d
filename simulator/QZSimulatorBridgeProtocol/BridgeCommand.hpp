// The work the server hands the guest: contacts and photos, DNS, dynamic
// store, proxy, notification and health permissions, lock screen,
// accessibility, and the housekeeping commands ping and shutdown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorBridgeProtocol/Coding.hpp"

namespace QZSimulatorBridgeProtocol {

namespace BridgeCommands {

// Models each command for the guest as a plain value type, with the choice of action held in a
// std::variant and compared by defaulted equality. BridgeCommand wraps the commands in one outer
// variant, which encode and decode translate to and from JSON. Variant order is part of the
// contract, because the .cpp file uses the indexes to pick words, to decode and to judge whether a
// command may be repeated. The macro makes types without fields, and it is undefined again once
// the last one has been declared.
#define QZ_EMPTY_CASE(Name)                       \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }

// A default-built DNS holds List, the read, at index 0. List and Clear are both empty but still
// compare unequal, as variant equality looks at the index first.
struct DNS {
  QZ_EMPTY_CASE(List);
  struct Set {
    std::vector<std::string> servers;
    bool operator==(const Set&) const = default;
  };
  QZ_EMPTY_CASE(Clear);
  std::variant<List, Set, Clear> action;
  bool operator==(const DNS&) const = default;
};

// Snapshot has to stay first, since mayRetry treats index 0 as the read.
struct DynamicStore {
  struct Snapshot {
    std::string key;
    bool operator==(const Snapshot&) const = default;
  };
  struct Restore {
    std::string key;
    // Raw bytes in memory; they become base64 text only in the JSON form.
    std::vector<std::uint8_t> snapshot;
    bool operator==(const Restore&) const = default;
  };
  std::variant<Snapshot, Restore> action;
  bool operator==(const DynamicStore&) const = default;
};

struct Proxy {
  // The order must match the Words specialisation for Kind further down, which supplies "http" and
  // "socks".
  enum class Kind { http, socks };
  QZ_EMPTY_CASE(List);
  struct Set {
    std::string host;
    std::int32_t port = 0;
    Kind kind = Kind::http;
    bool operator==(const Set&) const = default;
  };
  QZ_EMPTY_CASE(Clear);
  std::variant<List, Set, Clear> action;
  bool operator==(const Proxy&) const = default;
};

struct Notifications {
  struct List {
    // Unset means the list request names no bundle; the other four actions require one.
    std::optional<std::string> bundleID;
    bool operator==(const List&) const = default;
  };
  struct Approve {
    std::string bundleID;
    bool operator==(const Approve&) const = default;
  };
  struct Revoke {
    std::string bundleID;
    bool operator==(const Revoke&) const = default;
  };
  struct Delivered {
    std::string bundleID;
    bool operator==(const Delivered&) const = default;
  };
  struct ClearDelivered {
    std::string bundleID;
    bool operator==(const ClearDelivered&) const = default;
  };
  std::variant<List, Approve, Revoke, Delivered, ClearDelivered> action;
  bool operator==(const Notifications&) const = default;
};

// Approve and Revoke carry a list of type IDs besides the bundle, while List and Clear apply to
// the bundle alone.
struct Health {
  struct List {
    std::string bundleID;
    bool operator==(const List&) const = default;
  };
  struct Clear {
    std::string bundleID;
    bool operator==(const Clear&) const = default;
  };
  struct Approve {
    std::string bundleID;
    std::vector<std::string> typeIDs;
    bool operator==(const Approve&) const = default;
  };
  struct Revoke {
    std::string bundleID;
    std::vector<std::string> typeIDs;
    bool operator==(const Revoke&) const = default;
  };
  std::variant<List, Clear, Approve, Revoke> action;
  bool operator==(const Health&) const = default;
};

// State is the read and stays at index 0; Lock and Unlock change the guest and are not repeated.
struct LockScreen {
  QZ_EMPTY_CASE(State);
  QZ_EMPTY_CASE(Lock);
  QZ_EMPTY_CASE(Unlock);
  std::variant<State, Lock, Unlock> action;
  bool operator==(const LockScreen&) const = default;
};

// Wraps the request in a type of its own, so that the outer variant has a distinct alternative for
// it.
struct Accessibility {
  BridgeAXRequest action;
  bool operator==(const Accessibility&) const = default;
};

QZ_EMPTY_CASE(ClearContacts);
QZ_EMPTY_CASE(ClearPhotos);
QZ_EMPTY_CASE(Ping);
QZ_EMPTY_CASE(Shutdown);
#undef QZ_EMPTY_CASE

}  // namespace BridgeCommands

// Placed after BridgeCommands closes because Words belongs to the enclosing namespace.
template <>
struct Words<BridgeCommands::Proxy::Kind> {
  static constexpr auto values = std::to_array<std::string_view>({"http", "socks"});
};

struct BridgeCommand {
  using Case = std::variant<BridgeCommands::ClearContacts, BridgeCommands::ClearPhotos, BridgeCommands::DNS,
                            BridgeCommands::DynamicStore, BridgeCommands::Proxy, BridgeCommands::Notifications,
                            BridgeCommands::Health, BridgeCommands::LockScreen, BridgeCommands::Accessibility,
                            BridgeCommands::Ping, BridgeCommands::Shutdown>;
  // A default-built command holds the first alternative, ClearContacts, which is a real command,
  // so set or decode the value before using it.
  Case value;

  /// Whether a failed exchange of this command may be repeated: true only
  /// for the commands that read.
  bool mayRetry() const;
  bool operator==(const BridgeCommand&) const = default;
};

/// The command case `accessibility` carrying the request.
inline BridgeCommand command(const BridgeAXRequest& request) {
  // The request is copied into the command, so the caller's object need not outlive it.
  return BridgeCommand{BridgeCommands::Accessibility{request}};
}

Json encode(const BridgeCommand& value);
void decode(const Reader& reader, BridgeCommand& value);

}  // namespace QZSimulatorBridgeProtocol
