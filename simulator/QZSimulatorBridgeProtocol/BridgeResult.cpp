/*
 * Builds the answers of a bridge command, turns them to and from JSON, and renders them as report
 * text. Encoding runs from the result through each answer to its payload, and decoding retraces
 * that path with a Reader that throws at the first value that does not fit. The variant index of
 * an answer picks its case name and payload key, so the order of the variant, the two name tables
 * and the decoding switch must agree. Network configurations take a further step through libplist
 * nodes, which are C allocations that this code has to free on normal and throwing paths alike.
 */
#include "QZSimulatorBridgeProtocol/BridgeResult.hpp"

#include <plist/plist.h>

#include <memory>

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"
#include "platform/plist/PlistNodes.hpp"

namespace QZSimulatorBridgeProtocol {

namespace {

// Indexed by the position of the alternative in BridgeAnswer::Case, and by the switch in the
// BridgeAnswer decoder. Adding or moving an alternative means changing this table, answerKeys and
// the switch together; a mismatch would still compile but label payloads with the wrong case.
constexpr auto answerCases =
    std::to_array<std::string_view>({"accessibility", "notificationSettings", "deliveredNotification", "health",
                                     "networkConfiguration", "dynamicStoreSnapshot", "lockScreen"});
// The key inside the case object that holds the payload, parallel to answerCases. Index 6 gives
// "lockScreen" there and "state" here, so the decoder expects
// {"lockScreen":{"state":{"locked":true}}}.
constexpr auto answerKeys = std::to_array<std::string_view>(
    {"answer", "settings", "notification", "answer", "configuration", "propertyList", "state"});

// Value-initialises T before decoding, so optional fields that a decoder leaves untouched start
// out empty.
template <class T>
T read(const Reader& reader) {
  T value{};
  decode(reader, value);
  return value;
}

// An absent key and an explicit null both give nullopt, but a present value of another type still
// throws. The two helpers below follow the same rule.
std::optional<bool> optionalBool(const Reader& r, const char* key) {
  if (auto m = r.optionalKey(key)) return m->boolean();
  return std::nullopt;
}

std::optional<std::string> optionalString(const Reader& r, const char* key) {
  if (auto m = r.optionalKey(key)) return m->string();
  return std::nullopt;
}

std::optional<std::vector<std::string>> optionalStrings(const Reader& r, const char* key) {
  if (auto m = r.optionalKey(key)) return m->strings();
  return std::nullopt;
}

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// Walks containers recursively, so one NaN deep inside an array rejects the whole value. Null
// passes here because JSON can hold it; toPlist is what refuses it, with a different error.
bool representableAsJSON(const Json& value) {
  switch (value.type()) {
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& element : value)
        if (!representableAsJSON(element)) return false;
      return true;
    default:
      return true;
  }
}

// Returns a new node that the caller owns. Recursion depth follows the nesting of the value.
plist_t toPlist(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      // The smart pointer frees the half-built container if converting a later element throws, as
      // a null does. Each finished child belongs to the container once it is inserted, so freeing
      // the container frees the children too.
      PlistPtr dict(plist_new_dict(), plist_free);
      for (const auto& [key, element] : value.items()) plist_dict_set_item(dict.get(), key.c_str(), toPlist(element));
      // Gives up ownership without freeing, since the parent container or the caller now holds the
      // node.
      return dict.release();
    }
    case Json::value_t::array: {
      PlistPtr array(plist_new_array(), plist_free);
      for (const auto& element : value) plist_array_append_item(array.get(), toPlist(element));
      return array.release();
    }
    case Json::value_t::string:
      return plist_new_string(value.get<std::string>().c_str());
    case Json::value_t::boolean:
      return plist_new_bool(value.get<bool>() ? 1 : 0);
    // The JSON parser stores non-negative integers as unsigned and negative ones as signed, so
    // both number types need a case.
    case Json::value_t::number_unsigned:
      return plist_new_uint(value.get<std::uint64_t>());
    case Json::value_t::number_integer:
      // A negative number is passed on as its 64-bit two's complement pattern: -1 becomes
      // 0xFFFFFFFFFFFFFFFF. The cast to int64 in fromPlist turns that pattern back into -1.
      return plist_new_uint(static_cast<std::uint64_t>(value.get<std::int64_t>()));
    case Json::value_t::number_float:
      return plist_new_real(value.get<double>());
    // Null ends up here. Binary and discarded values would too, but
    // BridgeNetworkConfiguration::make has already turned those away with invalidJSONValue.
    default:
      throw BridgePropertyListError("Property list invalid for format: a property list cannot hold null");
  }
}

// Borrows the node and leaves freeing the tree to the caller. Strings, keys and iterators obtained
// from libplist along the way are separate allocations and are freed here.
Json fromPlist(plist_t node) {
  switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
      Json out = Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, it, &key, &item);
        // The iterator signals its end with a null item, not with a return code. An empty
        // dictionary stops on the first pass and gives {}.
        if (!item) break;
        try {
          out[key] = fromPlist(item);
        } catch (...) {
          free(key);
          free(it);
          throw;
        }
        free(key);
      }
      free(it);
      return out;
    }
    case PLIST_ARRAY: {
      Json out = Json::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) out.push_back(fromPlist(plist_array_get_item(node, i)));
      return out;
    }
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string s = text ? text : "";
      free(text);
      return s;
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return b != 0;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return static_cast<std::int64_t>(v);
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      // Goes through number() so that an infinity or NaN, which a property list can store, throws
      // instead of being written as null.
      return number(d);
    }
    // Data and date nodes are among those that land here, so one of them anywhere in the tree
    // makes the whole conversion fail.
    default:
      throw BridgeEncodingError("a property-list value of this type has no JSON form");
  }
}

}  // namespace

// Keeps found in step with the settings: nullopt gives found = false and leaves all four optional
// fields empty. The settings() method reverses this.
BridgeNotificationSettings BridgeNotificationSettings::make(std::string bundleID, std::optional<Settings> settings) {
  BridgeNotificationSettings out;
  out.bundleID = std::move(bundleID);
  out.found = settings.has_value();
  if (settings) {
    out.allowsNotifications = settings->allowsNotifications;
    out.authorizationStatus = settings->authorizationStatus;
    out.showsInNotificationCenter = settings->showsInNotificationCenter;
    out.showsInLockScreen = settings->showsInLockScreen;
  }
  return out;
}

std::optional<BridgeNotificationSettings::Settings> BridgeNotificationSettings::settings() const {
  // A decoded document may claim found yet lack a required field. With allowsNotifications present
  // and authorizationStatus absent the result is nullopt, not a Settings with a made-up status.
  // The two display flags may be missing and are passed on as they are.
  if (!found || !allowsNotifications || !authorizationStatus) return std::nullopt;
  return Settings{*allowsNotifications, *authorizationStatus, showsInNotificationCenter, showsInLockScreen};
}

namespace {
// WriteAction admits just the two writing actions, so callers of the write factories cannot ask
// for clear or list. This widens it to the enum that the answer stores.
BridgeHealthAnswer::Action fromWrite(BridgeHealthAnswer::WriteAction action) {
  return action == BridgeHealthAnswer::WriteAction::approve ? BridgeHealthAnswer::Action::approve
                                                            : BridgeHealthAnswer::Action::revoke;
}
}  // namespace

// Both type lists are set even when empty, which lets a reader tell an empty list from one that
// was not reported. The general error stays unset, as failures of the two steps have their own
// fields.
BridgeHealthAnswer BridgeHealthAnswer::write(WriteAction action, std::string bundleID, bool ok,
                                             std::vector<std::string> resolvedTypes,
                                             std::vector<std::string> unresolvedTypes,
                                             std::optional<std::string> seedError,
                                             std::optional<std::string> setError) {
  BridgeHealthAnswer a;
  a.action = fromWrite(action);
  a.bundleID = std::move(bundleID);
  a.ok = ok;
  a.resolvedTypes = std::move(resolvedTypes);
  a.unresolvedTypes = std::move(unresolvedTypes);
  a.seedError = std::move(seedError);
  a.setError = std::move(setError);
  return a;
}

// ok keeps its default of false. resolvedTypes stays absent instead of becoming an empty list, and
// the fixed error text tells this outcome from a failed write.
BridgeHealthAnswer BridgeHealthAnswer::nothingResolved(WriteAction action, std::string bundleID,
                                                       std::vector<std::string> unresolvedTypes) {
  BridgeHealthAnswer a;
  a.action = fromWrite(action);
  a.bundleID = std::move(bundleID);
  a.error = nothingResolvedError;
  a.unresolvedTypes = std::move(unresolvedTypes);
  return a;
}

// Here types did resolve, so both lists are reported, while ok stays false and seedError and
// setError stay empty.
BridgeHealthAnswer BridgeHealthAnswer::noAuthorizationSpelling(WriteAction action, std::string bundleID,
                                                               std::vector<std::string> resolvedTypes,
                                                               std::vector<std::string> unresolvedTypes) {
  BridgeHealthAnswer a;
  a.action = fromWrite(action);
  a.bundleID = std::move(bundleID);
  a.error = noAuthorizationSpellingError;
  a.resolvedTypes = std::move(resolvedTypes);
  a.unresolvedTypes = std::move(unresolvedTypes);
  return a;
}

// Sets just the fields shared with a listing, which is why list() builds on it.
BridgeHealthAnswer BridgeHealthAnswer::clear(std::string bundleID, bool ok, std::optional<std::string> error) {
  BridgeHealthAnswer a;
  a.action = Action::clear;
  a.bundleID = std::move(bundleID);
  a.ok = ok;
  a.error = std::move(error);
  return a;
}

BridgeHealthAnswer BridgeHealthAnswer::list(std::string bundleID, bool ok, std::optional<std::string> error,
                                            std::optional<std::vector<BridgeHealthRecord>> records) {
  BridgeHealthAnswer a = clear(std::move(bundleID), ok, std::move(error));
  // Replaces the clear action set by the helper; without this line a listing would be encoded as a
  // clear. Absent records and an empty list remain distinct through encoding.
  a.action = Action::list;
  a.records = std::move(records);
  return a;
}

// Takes the full Action, since reading and clearing can time out as well as writing. This is the
// one factory here that sets completionStatus; ok stays false.
BridgeHealthAnswer BridgeHealthAnswer::timedOut(Action action, std::string bundleID, std::string error) {
  BridgeHealthAnswer a;
  a.action = action;
  a.bundleID = std::move(bundleID);
  a.error = std::move(error);
  a.completionStatus = CompletionStatus::timedOut;
  return a;
}

BridgeNetworkConfiguration BridgeNetworkConfiguration::make(const Json& value) {
  // Runs before any node is built so that the two kinds of failure keep separate error types. A
  // NaN gives invalidJSONValue, while {"a":null} passes this check and throws
  // BridgePropertyListError from toPlist.
  if (!representableAsJSON(value)) throw BridgeProtocolError::invalidJSONValue();
  PlistPtr root(toPlist(value), plist_free);
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  // The output pointer is the success test: it starts as null and stays so if libplist produces
  // nothing.
  if (!bytes) throw BridgePropertyListError("Property list invalid for format");
  BridgeNetworkConfiguration out;
  out.propertyList.assign(bytes, bytes + length);
  // The buffer was allocated by libplist and its contents have just been copied into the vector.
  free(bytes);
  return out;
}

// Decoding an answer checks the Base64 but not the property list inside it, so malformed bytes
// first show up as an exception here, when the answer is printed.
std::string BridgeNetworkConfiguration::jsonLine() const {
  // The guest's bytes go through the bounded reader, never libplist's own
  // binary parser.
  plist_t root = simplat::PlistNodes::read(reinterpret_cast<const char*>(propertyList.data()), propertyList.size());
  if (!root) throw BridgePropertyListError("The data couldn't be read because it isn't in the correct format.");
  PlistPtr owned(root, plist_free);
  return dumpJSON(fromPlist(root));
}

// Prints the bare payload without the case name and key that encode() adds. A configuration is
// expanded from its property list into readable JSON, while a snapshot stays Base64 and appears as
// a quoted JSON string.
std::string BridgeAnswer::jsonLine() const {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, BridgeNetworkConfiguration>)
          return c.jsonLine();
        else if constexpr (std::is_same_v<T, BridgeDynamicStoreSnapshot>)
          return dumpJSON(Json(base64Encode(c.propertyList)));
        else if constexpr (std::is_same_v<T, BridgeLockScreenState>)
          return dumpJSON(Json{{"locked", c.locked}});
        else
          return dumpJSON(encode(c));
      },
      value);
}

std::optional<BridgeAXAnswer> BridgeResult::accessibility() const {
  for (const auto& answer : answers)
    if (auto ax = std::get_if<BridgeAXAnswer>(&answer.value)) return *ax;
  return std::nullopt;
}

// Looks at dynamic-store snapshots alone; a network configuration also has a propertyList field
// but is skipped.
std::optional<std::vector<std::uint8_t>> BridgeResult::propertyList() const {
  for (const auto& answer : answers)
    if (auto snapshot = std::get_if<BridgeDynamicStoreSnapshot>(&answer.value)) return snapshot->propertyList;
  return std::nullopt;
}

std::string BridgeResult::jsonLines() const {
  std::string out;
  for (const auto& answer : answers) out += answer.jsonLine() + "\n";
  return out;
}

// An empty error text counts as no error. Error "x" with one unlocked answer gives "x", a line
// feed, {"locked":false} and the line feed that jsonLines() adds, so output with answers ends in a
// line feed and an error alone does not.
std::string BridgeResult::reportedOutput() const {
  std::string lines = jsonLines();
  std::vector<std::string> parts;
  if (error && !error->empty()) parts.push_back(*error);
  if (!lines.empty()) parts.push_back(lines);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return out;
}

Json encode(const BridgeNotificationSettings& s) {
  Json out{{"bundleID", s.bundleID}, {"found", s.found}};
  putOptional(out, "allowsNotifications", s.allowsNotifications);
  putOptional(out, "authorizationStatus", s.authorizationStatus);
  putOptional(out, "showsInNotificationCenter", s.showsInNotificationCenter);
  putOptional(out, "showsInLockScreen", s.showsInLockScreen);
  return out;
}

// bundleID and found are required even when found is false. The object passed in should be fresh,
// because an absent authorizationStatus leaves the old value standing.
void decode(const Reader& r, BridgeNotificationSettings& s) {
  s.bundleID = r.key("bundleID").string();
  s.found = r.key("found").boolean();
  s.allowsNotifications = optionalBool(r, "allowsNotifications");
  if (auto m = r.optionalKey("authorizationStatus")) s.authorizationStatus = m->integer<std::uint64_t>();
  s.showsInNotificationCenter = optionalBool(r, "showsInNotificationCenter");
  s.showsInLockScreen = optionalBool(r, "showsInLockScreen");
}

Json encode(const BridgeDeliveredNotification& n) {
  Json out{{"bundleID", n.bundleID}, {"identifier", n.identifier},
           {"title", n.title},       {"subtitle", n.subtitle},
           {"body", n.body},         {"threadIdentifier", n.threadIdentifier}};
  putOptionalNumber(out, "date", n.date);
  return out;
}

// The six text fields must be present and not null, though they may be empty; only the date may be
// missing.
void decode(const Reader& r, BridgeDeliveredNotification& n) {
  n.bundleID = r.key("bundleID").string();
  n.identifier = r.key("identifier").string();
  n.title = r.key("title").string();
  n.subtitle = r.key("subtitle").string();
  n.body = r.key("body").string();
  n.threadIdentifier = r.key("threadIdentifier").string();
  if (auto m = r.optionalKey("date")) n.date = m->number();
}

Json encode(const BridgeHealthAnswer& a) {
  Json out{{"action", std::string(rawValue(a.action))}, {"bundleID", a.bundleID}, {"ok", a.ok}};
  putOptional(out, "error", a.error);
  if (a.completionStatus) out["completionStatus"] = std::string(rawValue(*a.completionStatus));
  putOptional(out, "resolvedTypes", a.resolvedTypes);
  putOptional(out, "unresolvedTypes", a.unresolvedTypes);
  putOptional(out, "seedError", a.seedError);
  putOptional(out, "setError", a.setError);
  // An empty list is still written as [], so the far end can tell a listing without entries from
  // an answer that carries no records.
  if (a.records) {
    Json records = Json::array();
    for (const auto& record : *a.records) {
      Json item = Json::object();
      putOptional(item, "identifier", record.identifier);
      putOptional(item, "sharingAuthorizationAllowed", record.sharingAuthorizationAllowed);
      putOptional(item, "readingAuthorizationAllowed", record.readingAuthorizationAllowed);
      records.push_back(std::move(item));
    }
    out["records"] = std::move(records);
  }
  return out;
}

// The action and completionStatus are read as words from the Words tables in the header, whose
// order follows the enumerators.
void decode(const Reader& r, BridgeHealthAnswer& a) {
  a.action = r.key("action").word<BridgeHealthAnswer::Action>();
  a.bundleID = r.key("bundleID").string();
  a.ok = r.key("ok").boolean();
  a.error = optionalString(r, "error");
  if (auto m = r.optionalKey("completionStatus")) a.completionStatus = m->word<BridgeHealthAnswer::CompletionStatus>();
  a.resolvedTypes = optionalStrings(r, "resolvedTypes");
  a.unresolvedTypes = optionalStrings(r, "unresolvedTypes");
  a.seedError = optionalString(r, "seedError");
  a.setError = optionalString(r, "setError");
  if (auto m = r.optionalKey("records")) {
    a.records = m->array([](const Reader& item) {
      item.requireObject();
      return BridgeHealthRecord{optionalString(item, "identifier"), optionalBool(item, "sharingAuthorizationAllowed"),
                                optionalBool(item, "readingAuthorizationAllowed")};
    });
  }
}

// Wraps the payload twice, first under its key and then under its case name, both chosen by the
// variant index.
Json encode(const BridgeAnswer& answer) {
  auto index = answer.value.index();
  Json payload = std::visit(
      [](const auto& c) -> Json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, BridgeNetworkConfiguration>)
          return Json{{"propertyList", base64Encode(c.propertyList)}};
        else if constexpr (std::is_same_v<T, BridgeDynamicStoreSnapshot>)
          return base64Encode(c.propertyList);
        else if constexpr (std::is_same_v<T, BridgeLockScreenState>)
          return Json{{"locked", c.locked}};
        else
          return encode(c);
      },
      answer.value);
  return enumCase(answerCases[index], Json{{std::string(answerKeys[index]), std::move(payload)}});
}

void decode(const Reader& reader, BridgeAnswer& answer) {
  // oneOf returns an index into answerCases, which also selects the payload key and the branch
  // below.
  auto [index, r] = reader.oneOf(answerCases);
  auto payload = r.key(answerKeys[index]);
  switch (index) {
    case 0:
      answer.value = read<BridgeAXAnswer>(payload);
      break;
    case 1:
      answer.value = read<BridgeNotificationSettings>(payload);
      break;
    case 2:
      answer.value = read<BridgeDeliveredNotification>(payload);
      break;
    case 3:
      answer.value = read<BridgeHealthAnswer>(payload);
      break;
    case 4:
      // The configuration is an object with a propertyList field, whereas the snapshot in the next
      // case is the Base64 string itself. The encoder makes the same distinction.
      answer.value = BridgeNetworkConfiguration{payload.key("propertyList").bytes()};
      break;
    case 5:
      answer.value = BridgeDynamicStoreSnapshot{payload.bytes()};
      break;
    // Index 6, the lock screen. oneOf returns no index beyond the table, so nothing else reaches
    // this branch.
    default:
      answer.value = BridgeLockScreenState{payload.key("locked").boolean()};
      break;
  }
}

// The answers array is written even when empty, because the decoder requires the key.
Json encode(const BridgeResult& result) {
  Json answers = Json::array();
  for (const auto& answer : result.answers) answers.push_back(encode(answer));
  Json out{{"exitCode", result.exitCode}, {"answers", std::move(answers)}};
  putOptional(out, "error", result.error);
  return out;
}

// One unreadable answer throws and abandons the whole result, so no partial list of answers is
// returned.
void decode(const Reader& r, BridgeResult& result) {
  result.exitCode = r.key("exitCode").integer<std::int32_t>();
  result.error = optionalString(r, "error");
  result.answers = r.key("answers").array([](const Reader& a) { return read<BridgeAnswer>(a); });
}

}  // namespace QZSimulatorBridgeProtocol
