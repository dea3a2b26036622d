/*
 * Converts bridge commands to and from JSON and decides which may be repeated after a failure.
 * Encoding goes from the outer variant to its action: the variant index picks the case word, and
 * an action overload builds the payload under "action". Decoding mirrors this, with Reader::oneOf
 * giving the index of the matched word and a reader for its payload. The word tables, the variants
 * in the header and the index tests here therefore have to share one order.
 */
#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"

namespace QZSimulatorBridgeProtocol {

namespace {

using namespace BridgeCommands;

// Same order as BridgeCommand::Case, because encode indexes this table with the variant index and
// decode switches on the position found in it.
constexpr auto commandCases =
    std::to_array<std::string_view>({"clearContacts", "clearPhotos", "dns", "dynamicStore", "proxy", "notifications",
                                     "health", "lockScreen", "accessibility", "ping", "shutdown"});
// Shared by DNS and Proxy, whose variants both run List, Set, Clear; reordering either one would
// call for a table of its own.
constexpr auto listSetClear = std::to_array<std::string_view>({"list", "set", "clear"});
constexpr auto snapshotRestore = std::to_array<std::string_view>({"snapshot", "restore"});
constexpr auto notificationCases =
    std::to_array<std::string_view>({"list", "approve", "revoke", "delivered", "clearDelivered"});
constexpr auto healthCases = std::to_array<std::string_view>({"list", "clear", "approve", "revoke"});
constexpr auto lockScreenCases = std::to_array<std::string_view>({"state", "lock", "unlock"});

// Only Set has a payload. For the others the index picks the word: List is 0 and gives "list",
// Clear is 2 and gives "clear".
Json action(const DNS& c) {
  if (auto set = std::get_if<DNS::Set>(&c.action)) return enumCase("set", Json{{"servers", set->servers}});
  return enumCase(listSetClear[c.action.index()]);
}

Json action(const DynamicStore& c) {
  if (auto s = std::get_if<DynamicStore::Snapshot>(&c.action)) return enumCase("snapshot", Json{{"key", s->key}});
  // With two alternatives, failing the Snapshot test leaves Restore, so this get finds its type.
  const auto& r = std::get<DynamicStore::Restore>(c.action);
  // The snapshot is raw bytes, which a JSON string can't carry directly, so it travels as base64
  // and readDynamicStore takes it back through bytes().
  return enumCase("restore", Json{{"key", r.key}, {"snapshot", base64Encode(r.snapshot)}});
}

Json action(const Proxy& c) {
  if (auto set = std::get_if<Proxy::Set>(&c.action))
    return enumCase("set", Json{{"host", set->host}, {"port", set->port}, {"kind", std::string(rawValue(set->kind))}});
  return enumCase(listSetClear[c.action.index()]);
}

// bundleID is optional for List alone, so that case goes through putOptional while the other four
// write the field directly. decay_t strips the const reference so that the type comparison can
// match.
Json action(const Notifications& c) {
  Json payload = Json::object();
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, Notifications::List>)
          putOptional(payload, "bundleID", a.bundleID);
        else
          payload["bundleID"] = a.bundleID;
      },
      c.action);
  return enumCase(notificationCases[c.action.index()], std::move(payload));
}

// All four actions carry bundleID; typeIDs exists only on Approve and Revoke, and the constexpr
// branch keeps the access from being compiled for the other two.
Json action(const Health& c) {
  Json payload = Json::object();
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        payload["bundleID"] = a.bundleID;
        if constexpr (std::is_same_v<T, Health::Approve> || std::is_same_v<T, Health::Revoke>)
          payload["typeIDs"] = a.typeIDs;
      },
      c.action);
  return enumCase(healthCases[c.action.index()], std::move(payload));
}

Json action(const LockScreen& c) { return enumCase(lockScreenCases[c.action.index()]); }
// An accessibility request has an encoding of its own, so its result is used as the action without
// a further case word.
Json action(const Accessibility& c) { return encode(c.action); }

DNS readDNS(const Reader& reader) {
  auto [index, r] = reader.oneOf(listSetClear);
  if (index == 0) return {DNS::List{}};
  if (index == 1) return {DNS::Set{r.key("servers").strings()}};
  return {DNS::Clear{}};
}

DynamicStore readDynamicStore(const Reader& reader) {
  auto [index, r] = reader.oneOf(snapshotRestore);
  if (index == 0) return {DynamicStore::Snapshot{r.key("key").string()}};
  auto key = r.key("key").string();
  return {DynamicStore::Restore{key, r.key("snapshot").bytes()}};
}

// List and Clear return first because they have no fields; only Set, index 1, goes on to read
// host, port and kind.
Proxy readProxy(const Reader& reader) {
  auto [index, r] = reader.oneOf(listSetClear);
  if (index == 0) return {Proxy::List{}};
  if (index == 2) return {Proxy::Clear{}};
  Proxy::Set set;
  set.host = r.key("host").string();
  set.port = r.key("port").integer<std::int32_t>();
  set.kind = r.key("kind").word<Proxy::Kind>();
  return {set};
}

Notifications readNotifications(const Reader& reader) {
  auto [index, r] = reader.oneOf(notificationCases);
  // List has to be handled before the shared bundleID read below, since only here may the key be
  // absent.
  if (index == 0) {
    Notifications::List list;
    if (auto m = r.optionalKey("bundleID")) list.bundleID = m->string();
    return {list};
  }
  auto bundleID = r.key("bundleID").string();
  switch (index) {
    case 1:
      return {Notifications::Approve{bundleID}};
    case 2:
      return {Notifications::Revoke{bundleID}};
    case 3:
      return {Notifications::Delivered{bundleID}};
    default:
      return {Notifications::ClearDelivered{bundleID}};
  }
}

// Each Health action needs bundleID, so it is read once before the switch, and typeIDs is read
// only in the two branches that use it.
Health readHealth(const Reader& reader) {
  auto [index, r] = reader.oneOf(healthCases);
  auto bundleID = r.key("bundleID").string();
  switch (index) {
    case 0:
      return {Health::List{bundleID}};
    case 1:
      return {Health::Clear{bundleID}};
    case 2:
      return {Health::Approve{bundleID, r.key("typeIDs").strings()}};
    default:
      return {Health::Revoke{bundleID, r.key("typeIDs").strings()}};
  }
}

LockScreen readLockScreen(const Reader& reader) {
  auto [index, r] = reader.oneOf(lockScreenCases);
  (void)r;
  if (index == 0) return {LockScreen::State{}};
  if (index == 1) return {LockScreen::Lock{}};
  return {LockScreen::Unlock{}};
}

}  // namespace

// In most of the variants with actions, the read comes first: List, Snapshot or State. Placing
// another alternative at index 0 would silently make it repeatable, and a write could then run
// twice.
bool BridgeCommand::mayRetry() const {
  return std::visit(
      [](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DNS> || std::is_same_v<T, Proxy>) {
          return c.action.index() == 0;
        } else if constexpr (std::is_same_v<T, DynamicStore> || std::is_same_v<T, Health> ||
                             std::is_same_v<T, LockScreen>) {
          return c.action.index() == 0;
        } else if constexpr (std::is_same_v<T, Notifications>) {
          // Notifications has two reads, List at index 0 and Delivered at index 3, so the types
          // are tested by name.
          return std::holds_alternative<Notifications::List>(c.action) ||
                 std::holds_alternative<Notifications::Delivered>(c.action);
        } else if constexpr (std::is_same_v<T, Accessibility>) {
          // An accessibility request can be a read or a write, so the decision is left to the
          // request itself.
          return c.action.mayRetry();
        } else {
          // Of the four commands without an action, only Ping may be repeated; ClearContacts,
          // ClearPhotos and Shutdown give false.
          return std::is_same_v<T, Ping>;
        }
      },
      value);
}

// For DNS::List the outer index 2 picks "dns", and the payload holds "action" with the encoded
// "list" case. Commands without an action get an empty object.
Json encode(const BridgeCommand& command) {
  Json payload = std::visit(
      [](const auto& c) -> Json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ClearContacts> || std::is_same_v<T, ClearPhotos> || std::is_same_v<T, Ping> ||
                      std::is_same_v<T, Shutdown>)
          return Json::object();
        else
          return Json{{"action", action(c)}};
      },
      command.value);
  return enumCase(commandCases[command.value.index()], std::move(payload));
}

// The case numbers are positions in commandCases. Each branch finishes reading before it assigns,
// so an exception on the way leaves command with its earlier value.
void decode(const Reader& reader, BridgeCommand& command) {
  auto [index, r] = reader.oneOf(commandCases);
  switch (index) {
    case 0:
      command.value = ClearContacts{};
      break;
    case 1:
      command.value = ClearPhotos{};
      break;
    case 2:
      command.value = readDNS(r.key("action"));
      break;
    case 3:
      command.value = readDynamicStore(r.key("action"));
      break;
    case 4:
      command.value = readProxy(r.key("action"));
      break;
    case 5:
      command.value = readNotifications(r.key("action"));
      break;
    case 6:
      command.value = readHealth(r.key("action"));
      break;
    case 7:
      command.value = readLockScreen(r.key("action"));
      break;
    // The braces give the local its own scope; without them the later case labels would jump past
    // its initialisation, which C++ rejects.
    case 8: {
      Accessibility a;
      decode(r.key("action"), a.action);
      command.value = std::move(a);
      break;
    }
    case 9:
      command.value = Ping{};
      break;
    default:
      command.value = Shutdown{};
      break;
  }
}

}  // namespace QZSimulatorBridgeProtocol
