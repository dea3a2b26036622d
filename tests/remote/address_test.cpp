/*
 * Checks how a text turns into a loopback address with a port, or into a refusal whose exact
 * wording is fixed. A fake resolver answers from a small table and records each question, so a
 * table row tests both the result and whether a name lookup took place. The remaining tests send
 * the text form back through the parser and try the default resolver on localhost.
 */
#include "remote/address.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace plaxon::remote {
namespace {

const std::string kNotLoopbackTail =
    " plaxond binds 127.0.0.0/8 or ::1 only; terminate TLS in front of it with Tailscale Serve or Caddy.";

// The text must be a valid IPv4 literal, because `a` gets its value from a successful inet_pton;
// the same holds for IPv6 in v6().
WssAddress v4(const char* ip, std::uint16_t port) {
  in_addr a;
  inet_pton(AF_INET, ip, &a);
  return WssAddress::from_v4(a, port);
}
WssAddress v6(const char* ip, std::uint16_t port) {
  in6_addr a;
  inet_pton(AF_INET6, ip, &a);
  return WssAddress::from_v6(a, port);
}

// A resolver that records what it was asked and answers from a table.
struct FakeResolver {
  // Each question is kept in the form "host:port". The returned function captures `this`, so the
  // FakeResolver must outlive it.
  std::vector<std::string> asked;
  Resolver resolver() {
    return [this](std::string_view host_port) -> Result<std::vector<WssAddress>> {
      asked.emplace_back(host_port);
      // The split is at the last colon, so "localhost:99999:8790" gives the host
      // "localhost:99999", which the table does not know, and the lookup fails.
      const auto host = host_port.substr(0, host_port.rfind(':'));
      const auto port = static_cast<std::uint16_t>(std::stoi(std::string(host_port.substr(host_port.rfind(':') + 1))));
      if (host == "localhost") return std::vector{v4("127.0.0.1", port), v6("::1", port)};
      // One loopback and one outside address: a single outside address is enough for the parser to
      // refuse the name.
      if (host == "split.example") return std::vector{v4("127.0.0.1", port), v4("203.0.113.9", port)};
      if (host == "empty.example") return std::vector<WssAddress>{};
      return fail("Name or service not known");
    };
  }
};

// A row with `addr` expects success and its message is not looked at; without `addr` the whole
// error text is compared.
struct AddressCase {
  std::string text;
  std::optional<WssAddress> addr;
  std::string message;
  std::string resolved;  // what the resolver was asked, "" when not asked
};

TEST(WssAddress, ParsesLoopbackOnly) {
  // Literals are parsed without a lookup, surrounding blanks are dropped and a missing port
  // becomes 8790. 99999 exceeds the port maximum of 65535, so "localhost:99999" is taken as a host
  // name as a whole and gets the default port appended.
  const std::vector<AddressCase> cases = {
      {"127.0.0.1", v4("127.0.0.1", 8790), "", ""},
      {" 127.0.0.2:9000 ", v4("127.0.0.2", 9000), "", ""},
      {"[::1]:9000", v6("::1", 9000), "", ""},
      {"::1", v6("::1", 8790), "", ""},
      {"[::1]", v6("::1", 8790), "", ""},
      {"localhost", v4("127.0.0.1", 8790), "", "localhost:8790"},
      {"localhost:9001", v4("127.0.0.1", 9001), "", "localhost:9001"},
      {"  ", std::nullopt, "expected an address like 127.0.0.1:8790", ""},
      {"0.0.0.0:8790", std::nullopt,
       "0.0.0.0:8790 is not loopback (0.0.0.0 is reachable from the network)." + kNotLoopbackTail, ""},
      {"[::]:8790", std::nullopt, "[::]:8790 is not loopback (:: is reachable from the network)." + kNotLoopbackTail,
       ""},
      {"192.168.1.5", std::nullopt,
       "192.168.1.5 is not loopback (192.168.1.5 is reachable from the network)." + kNotLoopbackTail, ""},
      {"::ffff:127.0.0.1", std::nullopt,
       "::ffff:127.0.0.1 is not loopback (::ffff:127.0.0.1 is reachable from the network)." + kNotLoopbackTail, ""},
      {"split.example", std::nullopt,
       "split.example is not loopback (203.0.113.9 is reachable from the network)." + kNotLoopbackTail,
       "split.example:8790"},
      {"localhost:99999", std::nullopt, "cannot resolve localhost:99999: Name or service not known",
       "localhost:99999:8790"},
      {"empty.example", std::nullopt, "empty.example resolves to no address", "empty.example:8790"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new fake for each row, so `asked` holds just the questions of this row.
    FakeResolver fake;
    const auto got = parse_wss_addr(c.text, fake.resolver());
    if (c.addr) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, *c.addr);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.message);
    }
    // Comparing the whole list also catches a second lookup, or a lookup made for a literal.
    EXPECT_EQ(fake.asked, c.resolved.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.resolved});
  }
}

TEST(WssAddress, TextFormIsWhatWssBindHoldsAndReadsBack) {
  for (const auto& addr : {v4("127.0.0.1", 8790), v6("::1", 9000)}) {
    const auto back = parse_wss_addr(addr.to_string());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, addr);
  }
  // The brackets separate the address from the port, as an IPv6 address contains colons itself.
  EXPECT_EQ(v6("::1", 9000).to_string(), "[::1]:9000");
}

// The answer depends on the machine's own name lookup, which may list IPv4 or IPv6 first, so the
// test checks for loopback and the default port but not for one exact address.
TEST(WssAddress, SystemResolverTakesLocalhost) {
  const auto got = parse_wss_addr("localhost");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->is_loopback());
  EXPECT_EQ(got->port, 8790);
}

}  // namespace
}  // namespace plaxon::remote
