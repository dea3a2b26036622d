#include "daemon/cli.hpp"

#include <gtest/gtest.h>

namespace plaxon::daemon {
namespace {

ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(Cli, ExitStatusesOfParsing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
  };
  const Case cases[] = {
      {{}, 2, true},
      {{"--help"}, 0, false},
      {{"-V"}, 0, false},
      {{"bogus"}, 2, true},
      {{"serve", "--bogus"}, 2, true},
      {{"serve", "--handoff", "1", "--handoff", "2"}, 2, true},
      {{"serve", "--handoff", "2147483648"}, 2, true},
      {{"serve", "--handoff", "12x"}, 2, true},
      {{"serve", "--wss-origin", "ftp://example.com"}, 2, true},
      {{"status", "--json", "--json"}, 2, true},
  };
  for (const auto& c : cases) {
    auto outcome = parse(c.args);
    auto* exit = std::get_if<ParseExit>(&outcome);
    ASSERT_NE(exit, nullptr) << testing::PrintToString(c.args);
    EXPECT_EQ(exit->status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(exit->to_stderr, c.to_stderr) << testing::PrintToString(c.args);
  }
}

TEST(Cli, NoArgumentsShowsOnlyServeAndHelp) {
  auto outcome = parse({});
  const auto& text = std::get<ParseExit>(outcome).text;
  EXPECT_NE(text.find("serve"), std::string::npos);
  EXPECT_NE(text.find("help"), std::string::npos);
  EXPECT_EQ(text.find("stdio"), std::string::npos);
  EXPECT_EQ(text.find("status"), std::string::npos);
  EXPECT_EQ(text.find("handoff"), std::string::npos);
}

TEST(Cli, ServeOptions) {
  auto outcome = parse({"serve", "--wss-origin", "https://a.example,http://b.example:8080/",
                        "--wss-origin=wss://c.example", "--handoff", "-7", "--no-keep-awake"});
  const auto& serve = std::get<ServeOptions>(std::get<Cli>(outcome));
  EXPECT_EQ(serve.wss_origin, (std::vector<std::string>{"https://a.example",
                                                        "http://b.example:8080",
                                                        "wss://c.example"}));
  EXPECT_EQ(serve.handoff_fd, -7);
  EXPECT_TRUE(serve.no_keep_awake);
}

TEST(Cli, HiddenSubcommands) {
  EXPECT_TRUE(std::get<HandoffCommand>(std::get<Cli>(parse({"handoff", "--probe"}))).probe);
  EXPECT_FALSE(std::get<HandoffCommand>(std::get<Cli>(parse({"handoff"}))).probe);
  EXPECT_TRUE(std::get<StatusCommand>(std::get<Cli>(parse({"status", "--json"}))).json);
  EXPECT_TRUE(std::holds_alternative<StdioCommand>(std::get<Cli>(parse({"stdio"}))));
}

TEST(Cli, KeepAwake) {
  ServeOptions plain;
  ServeOptions off;
  off.no_keep_awake = true;
  EXPECT_TRUE(keep_awake(plain, std::nullopt));
  EXPECT_TRUE(keep_awake(plain, "OFF"));
  EXPECT_TRUE(keep_awake(plain, "no"));
  EXPECT_FALSE(keep_awake(plain, "0"));
  EXPECT_FALSE(keep_awake(plain, "false"));
  EXPECT_FALSE(keep_awake(plain, "off"));
  EXPECT_FALSE(keep_awake(off, "on"));
}

TEST(Cli, OriginRefusals) {
  EXPECT_EQ(parse_origin("example.com").error(),
            "example.com is not an origin (expected scheme://host)");
  EXPECT_EQ(parse_origin("https://example.com/app").error(), "https://example.com/app: an origin has no path");
  EXPECT_EQ(parse_origin("https://:443").error(), "https://:443: missing host");
  EXPECT_EQ(parse_origin(" https://[::1]:8790/ ").value(), "https://[::1]:8790");
}

}  // namespace
}  // namespace plaxon::daemon
