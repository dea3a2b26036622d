// The tailscale verbs' device-name check and the text report of each state.
#include <gtest/gtest.h>

#include "client/tailscale.hpp"

namespace plaxon::client {
namespace {

using tailnet::TailnetStatus;

// A valid name follows the rules of one DNS label: 63 bytes pass and 64 fail, a hyphen may stand
// inside but not at either end, and the empty name, a dot, a space and a byte outside ASCII are
// refused.
TEST(TailscaleVerbTest, DeviceNames) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"plaxon", true},
      {"dev-box-2", true},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"", false},
      {"-box", false},
      {"box-", false},
      {"box.local", false},
      {"b\xc3\xa9", false},
      {"my box", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_device_name(c.name), c.valid) << c.name;
}

TEST(TailscaleVerbTest, StatusReportForEachState) {
  // Sets the state alone, so a case that passes a bare status shows the text used when no URL or
  // message came with it.
  const auto status = [](std::string state) {
    TailnetStatus s;
    s.state = std::move(state);
    return s;
  };
  auto tagged = status("running");
  tagged.tagged = true;
  tagged.https = true;
  tagged.dns_name = "box.ts.net";
  // With no DNS name and HTTPS not set, the report falls back to the first address, plain http and
  // port 8790, and says why.
  auto unknown_owner = status("running");
  unknown_owner.ips = {"100.64.0.1"};
  auto login = status("needs_login");
  login.auth_url = "https://login.example/a/1";
  // A message replaces the state's own wording: this one prints "boom", while an error without a
  // message prints "stopped".
  auto failed = status("error");
  failed.message = "boom";
  struct Case {
    bool enabled;
    // No status at all stands for a daemon that is not running.
    std::optional<TailnetStatus> status;
    std::string text;
  };
  // The first row pairs "off" with a status that waits for sign-in, so it also checks that the
  // switch is looked at before the status.
  const Case cases[] = {
      {false, login, "Built-in Tailscale: off\n"},
      {true, std::nullopt, "Built-in Tailscale: on, but the daemon is not running\n"},
      {true, tagged,
       "Built-in Tailscale: connected\n  name     box.ts.net\n  access   nobody: a tagged device has no owner\n"
       "  url      https://box.ts.net\n"},
      {true, unknown_owner,
       "Built-in Tailscale: connected\n  address  100.64.0.1\n  access   the account that signed it in\n"
       "  url      http://100.64.0.1:8790\n"
       "  HTTPS certificates are off for this tailnet, so clients use the plain tailnet address.\n"},
      {true, login, "Built-in Tailscale: waiting for sign-in\n  open     https://login.example/a/1\n"},
      {true, status("needs_login"), "Built-in Tailscale: waiting for sign-in\n"},
      {true, status("needs_approval"), "Built-in Tailscale: waiting for approval in the Tailscale admin console\n"},
      {true, failed, "Built-in Tailscale: boom\n"},
      {true, status("error"), "Built-in Tailscale: stopped\n"},
      {true, status("starting"), "Built-in Tailscale: starting\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(tailnet_status_text(c.enabled, c.status), c.text);
}

}  // namespace
}  // namespace plaxon::client
