#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"

namespace QZSimulatorBridgeProtocol {

namespace BridgeAXClientTypes {
namespace {
constexpr auto names = std::to_array<std::string_view>(
    {"noClient", "unidentified", "application", "xcodeHelper", "xctest", "scripter", "systemEvents", "voiceOver",
     "switchControl", "fullKeyboardAccess", "voiceControl", "accessibilityInspector"});
}  // namespace

std::string name(BridgeAXClientType type) { return std::string(names[static_cast<std::size_t>(type)]); }
std::optional<BridgeAXClientType> fromName(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<BridgeAXClientType>(i);
  return std::nullopt;
}
std::optional<BridgeAXClientType> fromRawValue(std::uint64_t raw) {
  if (raw >= names.size()) return std::nullopt;
  return static_cast<BridgeAXClientType>(raw);
}
bool deservesAutomation(BridgeAXClientType type) {
  auto raw = static_cast<int>(type);
  return raw >= 2 && raw <= 6;
}
std::vector<BridgeAXClientType> allCases() {
  std::vector<BridgeAXClientType> out;
  for (std::size_t i = 0; i < names.size(); ++i) out.push_back(static_cast<BridgeAXClientType>(i));
  return out;
}
std::optional<BridgeAXRequestingClient> requestingClientFromRawValue(std::uint64_t raw) {
  if (raw == 9 || raw > 17) return std::nullopt;
  return static_cast<BridgeAXRequestingClient>(raw);
}
bool deservesAutomation(BridgeAXRequestingClient client) {
  return client == BridgeAXRequestingClient::scripting || client == BridgeAXRequestingClient::xctest ||
         client == BridgeAXRequestingClient::typist;
}
}  // namespace BridgeAXClientTypes

namespace {

using namespace BridgeAXRequests;
using BridgeAXWire::Verb;

constexpr auto requestCases =
    std::to_array<std::string_view>({"read", "readFrontmost", "hitTest", "write", "deviceSettingRead",
                                     "deviceSettingWrite", "deviceSettingChanges", "quiescence", "displays"});
constexpr auto kindCases = std::to_array<std::string_view>({"perform", "setValue"});

Json words(const std::vector<BridgeAXWire::Node>& nodes) {
  Json out = Json::array();
  for (auto node : nodes) out.push_back(std::string(rawValue(node)));
  return out;
}

std::optional<std::vector<BridgeAXWire::Node>> optionalNodes(const Reader& reader, const char* key) {
  auto member = reader.optionalKey(key);
  if (!member) return std::nullopt;
  return member->array([](const Reader& r) { return r.word<BridgeAXWire::Node>(); });
}

BridgeAXClientType clientType(const Reader& reader) {
  auto raw = reader.integer<std::uint64_t>();
  auto type = BridgeAXClientTypes::fromRawValue(raw);
  if (!type)
    reader.fail(BridgeDecodingError::Kind::dataCorrupted,
                "Cannot initialize BridgeAXClientType from invalid raw value " + std::to_string(raw));
  return *type;
}

template <class I>
std::optional<I> optionalInteger(const Reader& reader, const char* key) {
  if (auto member = reader.optionalKey(key)) return member->integer<I>();
  return std::nullopt;
}

}  // namespace

Verb BridgeAXRequest::verb() const {
  switch (value.index()) {
    case 0:
    case 1:
      return Verb::describe;
    case 2:
      return Verb::hitTest;
    case 3:
      return std::get<Write>(value).request.verb();
    case 4:
      return Verb::settingsGet;
    case 5:
      return Verb::settingsSet;
    case 6:
      return Verb::settingsObserve;
    case 7:
      return Verb::quiet;
    default:
      return Verb::displays;
  }
}

bool BridgeAXRequest::mayRetry() const {
  auto v = verb();
  return v == Verb::describe || v == Verb::hitTest || v == Verb::settingsGet || v == Verb::displays;
}

bool BridgeAXRequest::isStreaming() const {
  auto v = verb();
  return v == Verb::settingsObserve || v == Verb::quiet;
}

Json encode(const BridgeAXReadOptions& o) {
  Json out = Json::object();
  out["maxDepth"] = o.maxDepth;
  out["maxNodes"] = o.maxNodes;
  if (o.attributes) out["attributes"] = words(*o.attributes);
  out["explainUnreachable"] = o.explainUnreachable;
  out["traversal"] = std::string(rawValue(o.traversal));
  putOptional(out, "automationMode", o.automationMode);
  out["clientType"] = static_cast<std::uint64_t>(o.clientType);
  return out;
}

void decode(const Reader& r, BridgeAXReadOptions& o) {
  o.maxDepth = r.key("maxDepth").integer<std::int64_t>();
  o.maxNodes = r.key("maxNodes").integer<std::int64_t>();
  o.attributes = optionalNodes(r, "attributes");
  o.explainUnreachable = r.key("explainUnreachable").boolean();
  o.traversal = r.key("traversal").word<BridgeAXTraversal>();
  if (auto m = r.optionalKey("automationMode")) o.automationMode = m->boolean();
  o.clientType = clientType(r.key("clientType"));
}

Json encode(const BridgeAXWriteAssertion& a) { return Json{{"key", std::string(rawValue(a.key))}, {"value", a.value}}; }

void decode(const Reader& r, BridgeAXWriteAssertion& a) {
  a.key = r.key("key").word<BridgeAXWire::Node>();
  a.value = r.key("value").string();
}

Json encode(const BridgeAXWriteRequest& w) {
  Json out = Json::object();
  if (auto perform = std::get_if<BridgeAXWriteRequest::Perform>(&w.kind))
    out["kind"] = enumCase("perform", Json{{"action", std::string(rawValue(perform->action))}});
  else
    out["kind"] = enumCase("setValue", Json{{"value", std::get<BridgeAXWriteRequest::SetValue>(w.kind).value}});
  out["x"] = number(w.x);
  out["y"] = number(w.y);
  putOptional(out, "pid", w.pid);
  if (w.assertion) out["assertion"] = encode(*w.assertion);
  putOptional(out, "displayID", w.displayID);
  if (w.attributes) out["attributes"] = words(*w.attributes);
  return out;
}

void decode(const Reader& r, BridgeAXWriteRequest& w) {
  auto [index, kind] = r.key("kind").oneOf(kindCases);
  if (index == 0)
    w.kind = BridgeAXWriteRequest::Perform{kind.key("action").word<BridgeAXWire::Action>()};
  else
    w.kind = BridgeAXWriteRequest::SetValue{kind.key("value").string()};
  w.x = r.key("x").number();
  w.y = r.key("y").number();
  w.pid = optionalInteger<std::int32_t>(r, "pid");
  if (auto m = r.optionalKey("assertion")) {
    BridgeAXWriteAssertion assertion;
    decode(*m, assertion);
    w.assertion = std::move(assertion);
  }
  w.displayID = optionalInteger<std::uint32_t>(r, "displayID");
  w.attributes = optionalNodes(r, "attributes");
}

Json encode(const BridgeAXRequest& request) {
  Json payload = Json::object();
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Read>) {
          payload["pid"] = c.pid;
          payload["options"] = encode(c.options);
          putOptional(payload, "displayID", c.displayID);
        } else if constexpr (std::is_same_v<T, ReadFrontmost>) {
          payload["x"] = number(c.x);
          payload["y"] = number(c.y);
          payload["method"] = std::string(rawValue(c.method));
          payload["options"] = encode(c.options);
          putOptional(payload, "displayID", c.displayID);
        } else if constexpr (std::is_same_v<T, HitTest>) {
          payload["x"] = number(c.x);
          payload["y"] = number(c.y);
          if (c.attributes) payload["attributes"] = words(*c.attributes);
          payload["clientType"] = static_cast<std::uint64_t>(c.clientType);
          putOptional(payload, "displayID", c.displayID);
          putOptional(payload, "pid", c.pid);
        } else if constexpr (std::is_same_v<T, Write>) {
          payload["request"] = encode(c.request);
        } else if constexpr (std::is_same_v<T, DeviceSettingRead> || std::is_same_v<T, DeviceSettingChanges>) {
          payload["setting"] = c.setting;
        } else if constexpr (std::is_same_v<T, DeviceSettingWrite>) {
          payload["setting"] = c.setting;
          payload["enabled"] = c.enabled;
        } else if constexpr (std::is_same_v<T, Quiescence>) {
          putOptional(payload, "pid", c.pid);
          putOptional(payload, "busyThresholdMs", c.busyThresholdMs);
          putOptional(payload, "quietWindowMs", c.quietWindowMs);
          putOptional(payload, "displayID", c.displayID);
          payload["method"] = std::string(rawValue(c.method));
          payload["x"] = number(c.x);
          payload["y"] = number(c.y);
        }
      },
      request.value);
  return enumCase(requestCases[request.value.index()], std::move(payload));
}

void decode(const Reader& reader, BridgeAXRequest& request) {
  auto [index, r] = reader.oneOf(requestCases);
  switch (index) {
    case 0: {
      Read c;
      c.pid = r.key("pid").integer<std::int32_t>();
      decode(r.key("options"), c.options);
      c.displayID = optionalInteger<std::uint32_t>(r, "displayID");
      request.value = std::move(c);
      break;
    }
    case 1: {
      ReadFrontmost c;
      c.x = r.key("x").number();
      c.y = r.key("y").number();
      c.method = r.key("method").word<BridgeAXFrontmostMethod>();
      decode(r.key("options"), c.options);
      c.displayID = optionalInteger<std::uint32_t>(r, "displayID");
      request.value = std::move(c);
      break;
    }
    case 2: {
      HitTest c;
      c.x = r.key("x").number();
      c.y = r.key("y").number();
      c.attributes = optionalNodes(r, "attributes");
      c.clientType = clientType(r.key("clientType"));
      c.displayID = optionalInteger<std::uint32_t>(r, "displayID");
      c.pid = optionalInteger<std::int32_t>(r, "pid");
      request.value = std::move(c);
      break;
    }
    case 3: {
      Write c;
      decode(r.key("request"), c.request);
      request.value = std::move(c);
      break;
    }
    case 4:
      request.value = DeviceSettingRead{r.key("setting").string()};
      break;
    case 5: {
      DeviceSettingWrite c;
      c.setting = r.key("setting").string();
      c.enabled = r.key("enabled").boolean();
      request.value = std::move(c);
      break;
    }
    case 6:
      request.value = DeviceSettingChanges{r.key("setting").string()};
      break;
    case 7: {
      Quiescence c;
      c.pid = optionalInteger<std::int32_t>(r, "pid");
      c.busyThresholdMs = optionalInteger<std::int64_t>(r, "busyThresholdMs");
      c.quietWindowMs = optionalInteger<std::int64_t>(r, "quietWindowMs");
      c.displayID = optionalInteger<std::uint32_t>(r, "displayID");
      c.method = r.key("method").word<BridgeAXFrontmostMethod>();
      c.x = r.key("x").number();
      c.y = r.key("y").number();
      request.value = std::move(c);
      break;
    }
    default:
      request.value = Displays{};
      break;
  }
}

}  // namespace QZSimulatorBridgeProtocol
