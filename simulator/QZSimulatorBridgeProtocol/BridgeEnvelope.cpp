/*
 * Wraps commands and responses in envelopes that carry a protocol version and an id, and matches
 * each response to its request. A request is built with a new id, encoded and passed on as the
 * arguments "rpc" and its JSON text. On the way back, decode or validate compares the version and
 * id with the request that was sent. The free encode and decode functions handle the fields, while
 * the member functions add parsing, dumping and the checks.
 */
#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <random>

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"

namespace QZSimulatorBridgeProtocol {

// Makes a random version 4 UUID in upper case. The generator is seeded once and shared, and the
// mutex is needed because drawing a number changes its state.
std::string makeBridgeUUID() {
  static std::mutex lock;
  static std::mt19937_64 generator{std::random_device{}()};
  std::uint8_t b[16];
  {
    std::lock_guard guard(lock);
    for (int i = 0; i < 16; i += 8) {
      auto v = generator();
      // Each of the two draws fills eight bytes, lowest byte first.
      for (int j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
  }
  // The high four bits become the version, 4, and the low four stay random: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, the standard variant: 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating zero make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

Json encode(const BridgeRequest& request) {
  return Json{{"version", request.version}, {"id", request.id}, {"command", encode(request.command)}};
}

void decode(const Reader& r, BridgeRequest& request) {
  request.version = r.key("version").integer<std::int64_t>();
  request.id = r.key("id").string();
  decode(r.key("command"), request.command);
}

Json encode(const BridgeResponse& response) {
  Json out{{"version", response.version}, {"result", encode(response.result)}};
  // A response may lack an id, so the field is written through putOptional, whereas a request's id
  // is required.
  putOptional(out, "id", response.id);
  return out;
}

void decode(const Reader& r, BridgeResponse& response) {
  response.version = r.key("version").integer<std::int64_t>();
  if (auto m = r.optionalKey("id")) response.id = m->string();
  decode(r.key("result"), response.result);
}

std::string BridgeRequest::encoded() const { return dumpJSON(QZSimulatorBridgeProtocol::encode(*this)); }

BridgeRequest BridgeRequest::decode(std::string_view data) {
  Json document = parseJSON(data);
  Reader head(document, "");
  auto version = head.key("version").integer<std::int64_t>();
  head.key("id").string();
  // The version is tested before the command is read, so a request from another protocol version
  // is reported as such and not as an unknown command.
  if (version != bridgeProtocolVersion) throw BridgeProtocolError::unsupportedVersion(version);
  BridgeRequest request;
  // The qualified name is needed because the member decode hides the free function inside this
  // class.
  QZSimulatorBridgeProtocol::decode(head, request);
  return request;
}

// Gets the id without checking the version or reading the command, so it also works on requests
// that decode would refuse. Text that isn't an object, or an id that is missing or no string,
// gives nothing.
std::optional<std::string> BridgeRequest::identity(std::string_view data) {
  try {
    Json document = parseJSON(data);
    if (!document.is_object()) return std::nullopt;
    auto found = document.find("id");
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  } catch (const BridgeError&) {
    return std::nullopt;
  }
}

std::vector<std::string> BridgeRequest::arguments() const { return {"rpc", encoded()}; }

// Each call makes a new id, so the same request passed twice yields different arguments.
std::vector<std::string> arguments(const BridgeAXRequest& request) {
  return BridgeRequest::make(command(request), makeBridgeUUID()).arguments();
}

std::string BridgeResponse::encoded() const { return dumpJSON(QZSimulatorBridgeProtocol::encode(*this)); }

namespace {
// The version comes first, so a response that fails both tests is reported as an unsupported
// version. A missing id counts as a mismatch.
void check(std::int64_t version, const std::optional<std::string>& id, const BridgeRequest& request) {
  if (version != bridgeProtocolVersion) throw BridgeProtocolError::unsupportedVersion(version);
  if (!id || *id != request.id) throw BridgeProtocolError::mismatchedResponse();
}
}  // namespace

BridgeResponse BridgeResponse::decode(std::string_view data, const BridgeRequest& request) {
  Json document = parseJSON(data);
  BridgeResponse response;
  QZSimulatorBridgeProtocol::decode(Reader(document, ""), response);
  // This runs after the whole response has been read, so an error in the result surfaces before a
  // version or id mismatch.
  check(response.version, response.id, request);
  return response;
}

// Checks the envelope alone: the result is neither read nor required, which suits a caller that
// handles the raw text itself.
void BridgeResponse::validate(std::string_view data, const BridgeRequest& request) {
  Json document = parseJSON(data);
  Reader head(document, "");
  auto version = head.key("version").integer<std::int64_t>();
  std::optional<std::string> id;
  if (auto m = head.optionalKey("id")) id = m->string();
  check(version, id, request);
}

}  // namespace QZSimulatorBridgeProtocol
