/*
 * Checks how web origins are parsed, formatted, recognised as loopback and read from a
 * comma-separated list. Each accepted text is also formatted and parsed again, which must give an
 * equal origin, while refusals are compared by their full message. The list test collects log
 * lines through a callback, since a bad item is reported there and does not fail the list.
 */
#include "remote/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plaxon::remote {
namespace {

struct OriginCase {
  std::string text;
  std::optional<Origin> origin;  // none: refused with `message`
  std::string message;
};

TEST(Origin, ParsesOrRefusesWithTheMessageTheCommandLineShows) {
  const std::vector<OriginCase> cases = {
      {"  HTTPS://Box.LAN/  ", Origin{"https", "box.lan", 443}, ""},
      {"http://[::1]:3000", Origin{"http", "::1", 3000}, ""},
      {"ws://localhost", Origin{"ws", "localhost", 80}, ""},
      {"wss://x:+8443//", Origin{"wss", "x", 8443}, ""},
      {"http://::1:8790", Origin{"http", "::1", 8790}, ""},  // format_origin's IPv6 form reads back
      {"ftp://x", std::nullopt, "ftp://x: only http, https, ws and wss origins are allowed"},
      {"http://x/app", std::nullopt, "http://x/app: an origin has no path"},
      {"http://", std::nullopt, "http://: missing host"},
      {"box", std::nullopt, "box is not an origin (expected scheme://host)"},
      {"http://[::1", std::nullopt, "[::1: unterminated IPv6 literal"},
      {"http://[::1]x", std::nullopt, "[::1]x: trailing junk after the IPv6 literal"},
      {"http://[[::1]", std::nullopt, "[[::1]: a bracket inside the host"},
      {"http://a]:80", std::nullopt, "a]:80: a bracket inside the host"},
      {"http://x:65536", std::nullopt, "x:65536: invalid port"},
      {"http://x:", std::nullopt, "x:: invalid port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_origin(c.text);
    if (c.origin) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.origin);
      const auto back = parse_origin(format_origin(*got));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.message);
    }
  }
}

TEST(Origin, LoopbackHosts) {
  // The long spelling of ::1 counts too, so the host is compared as an address and not just as
  // text.
  for (const char* host : {"localhost", "127.0.0.1", "127.9.8.7", "::1", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // Names must match exactly, in lower case and without a final dot; parse_origin has already
  // lowercased the hosts it returns. An IPv4-mapped loopback address does not count.
  for (const char* host : {"localhost.", "LOCALHOST", "::ffff:127.0.0.1", "10.0.0.1", "example.com", ""})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(Origin, ListSkipsBlankAndWarnsAboutBadItemsWithTheSource) {
  std::vector<std::string> logged;
  // The commas give four items: the second is blank and skipped silently, "nope" costs one log
  // line, and the two good ones keep their order.
  const auto list = parse_origin_list(" https://a.example , ,nope, http://b:8080", "PLAXOND_WSS_ORIGIN",
                                      [&](std::string_view line) { logged.emplace_back(line); });
  EXPECT_EQ(list, (std::vector<Origin>{{"https", "a.example", 443}, {"http", "b", 8080}}));
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "plaxond: ignoring origin from PLAXOND_WSS_ORIGIN: nope is not an origin (expected scheme://host)"}));
  EXPECT_EQ(format_origins(list), (std::vector<std::string>{"https://a.example:443", "http://b:8080"}));
}

}  // namespace
}  // namespace plaxon::remote
