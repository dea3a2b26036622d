/*
 * Checks the decision whether a WebSocket upgrade request is accepted, from its path, its origin
 * and the pairing token offered as a subprotocol. The origin rule, the token search and the header
 * filter are first tested on their own, then the complete check is run to fix the order in which
 * refusals are chosen. Nothing here needs a network, because a request is a plain set of strings
 * with optional headers.
 */
#include "remote/upgrade_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plaxon::remote {
namespace {

const std::string kToken = "abcdefghijklmnopqrstuvwxyz012345";
// It is built from kToken, which must stay above it: globals in one file are initialised from top
// to bottom.
const std::string kEntry = "plaxond." + kToken;

struct OriginCase {
  const char* name;
  std::optional<std::vector<Origin>> list;  // none: forwarded connection
  // None means that the request did not carry the header.
  std::optional<std::string> origin, host;
  bool allowed;
};

TEST(UpgradeCheck, OriginIsComparedAgainstTheListOrTheHost) {
  const std::vector<Origin> app = {Origin{"https", "app", 443}};
  const std::vector<OriginCase> cases = {
      {"listed, default port", app, "https://app", "whatever", true},
      {"listed, other scheme", app, "http://app", "app", false},
      {"listed, other port", app, "https://app:8443", "app", false},
      {"listed, no host header needed", app, "https://app:443", std::nullopt, true},
      {"same origin", std::vector<Origin>{}, "http://127.0.0.1:8790", "127.0.0.1:8790", true},
      {"same origin, hosts differ", std::vector<Origin>{}, "http://localhost:8790", "127.0.0.1:8790", false},
      {"same origin, https against port 80", std::vector<Origin>{}, "https://box", "box", false},
      {"same origin, https with port 443", std::vector<Origin>{}, "https://box", "box:443", true},
      {"loopback host, other origin", std::vector<Origin>{}, "https://box.tailnet", "127.0.0.1:8790", false},
      {"no origin header", std::vector<Origin>{}, std::nullopt, "127.0.0.1:8790", false},
      {"null origin", std::vector<Origin>{}, "NuLl", "127.0.0.1:8790", false},
      {"unparsable origin", app, "app", "app", false},
      {"forwarded, ports ignored", std::nullopt, "https://box.tailnet", "box.tailnet:8790", true},
      {"forwarded, loopback host", std::nullopt, "http://localhost", "localhost", false},
      {"forwarded, other host", std::nullopt, "https://box.tailnet", "other.tailnet", false},
      {"forwarded, no origin", std::nullopt, std::nullopt, "box.tailnet", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null list and an empty list are different cases: null selects the rule for forwarded
    // connections, empty the comparison with the Host header.
    EXPECT_EQ(origin_allowed(c.list ? &*c.list : nullptr, c.origin, c.host), c.allowed);
  }
}

TEST(UpgradeCheck, TokenEntryIsFoundAmongTheOfferedProtocols) {
  // Offers are separated by commas, and blanks around them are ignored. The entry must then match
  // in full and in case: one character more, one less, or the same letters in upper case finds
  // nothing.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {"app.v1, " + kEntry, kEntry},
      {kEntry + "   ", kEntry},
      {" " + kEntry + ",other", kEntry},
      {"PLAXOND." + kToken, std::nullopt},
      {"plaxond.", std::nullopt},
      {kEntry + "x", std::nullopt},
      {kEntry.substr(0, kEntry.size() - 1), std::nullopt},
      {"plaxond.ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, want] : cases) {
    SCOPED_TRACE(header.value_or("(none)"));
    EXPECT_EQ(match_token_protocol(header, kToken), want);
  }
}

TEST(UpgradeCheck, TestsRunInOrderAndTheFirstFailureDecides) {
  // Passed by address below, so the empty list selects the Host comparison, which the `good`
  // request passes.
  const std::vector<Origin> none;
  struct Case {
    UpgradeRequest request;
    std::optional<std::string> token;
    unsigned status;  // 0: accepted
    std::string reason;
  };
  // This request passes each test; the refused ones below are copies with one or two fields
  // changed, or use it without a stored token.
  const UpgradeRequest good{"/ws", "http://127.0.0.1:8790", "127.0.0.1:8790", kEntry};
  // The change is applied to a copy, so `good` stays intact for the next row.
  auto with = [&](auto change) {
    UpgradeRequest r = good;
    change(r);
    return r;
  };
  // The order is path, origin, token. Two rows break two rules at once to prove it: "/WS" without
  // an origin gives 404, and a foreign origin without a protocol gives 403, not 401. The query
  // after "?" does not count as part of the path, but a trailing slash does.
  const std::vector<Case> cases = {
      {good, kToken, 0, ""},
      {with([](auto& r) { r.target = "/plaxon/ws?x=1"; }), kToken, 0, ""},
      {with([](auto& r) { r.target = "/ws/"; }), kToken, 404, "no such path"},
      {with([](auto& r) {
         r.target = "/WS";
         r.origin.reset();
       }),
       kToken, 404, "no such path"},
      {with([](auto& r) {
         r.origin = "http://evil:8790";
         r.protocol.reset();
       }),
       kToken, 403, "origin not allowed"},
      {good, std::nullopt, 401, "no pair.token on this host"},
      {with([](auto& r) { r.protocol = "plaxond.wrong"; }), kToken, 401, "bad or missing pairing token"},
      {with([](auto& r) { r.protocol.reset(); }), kToken, 401, "bad or missing pairing token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.target + " " + c.reason);
    const auto verdict = check_upgrade_request(c.request, c.token, &none);
    if (c.status == 0) {
      ASSERT_TRUE(std::holds_alternative<UpgradeAccept>(verdict));
      // Acceptance hands back the matching protocol entry in full, prefix included.
      EXPECT_EQ(std::get<UpgradeAccept>(verdict).protocol, kEntry);
    } else {
      ASSERT_TRUE(std::holds_alternative<UpgradeRefusal>(verdict));
      EXPECT_EQ(std::get<UpgradeRefusal>(verdict).status, c.status);
      EXPECT_EQ(std::get<UpgradeRefusal>(verdict).reason, c.reason);
    }
  }
}

TEST(UpgradeCheck, HeaderWithAByteOutsideThePrintableRangeCountsAsMissing) {
  // Tab is let through although it is a control character, and '~' (0x7e) is the last printable
  // one. DEL (0x7f) and the two bytes of a UTF-8 "é" lie beyond it, and one such byte discards the
  // whole header.
  EXPECT_EQ(printable_header("a\tb c~"), "a\tb c~");
  EXPECT_EQ(printable_header("caf\xc3\xa9"), std::nullopt);
  EXPECT_EQ(printable_header("a\x7f"), std::nullopt);
}

}  // namespace
}  // namespace plaxon::remote
