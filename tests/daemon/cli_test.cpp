/*
 * Runs plaxond's command line parser on argument lists and checks which of two results comes back:
 * a parsed command with its options, or an exit that carries a status, a stream and a text. Usage
 * errors are expected with status 2 on stderr, and help and version with status 0 on the other
 * stream. Most tests are tables whose rows go through the parser one by one, with no state kept
 * between them. The keep-awake rule is checked apart from parsing, on options built by hand.
 */
#include "daemon/cli.hpp"

#include <gtest/gtest.h>

namespace plaxon::daemon {
namespace {

// The vector parameter lets tests pass plain brace lists, including an empty one.
ParseOutcome parse(std::vector<std::string> args) { return parse_command_line(args); }

TEST(Cli, ExitStatusesOfParsing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
  };
  // An empty command line is a usage error, though its text is a help text. 2147483648 is one more
  // than a 32-bit int holds, and "12x" checks that trailing characters are not ignored. Giving a
  // single-value option or a flag twice is refused rather than letting the last one win.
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
    // Stops the test here, since the lines below read through the pointer.
    ASSERT_NE(exit, nullptr) << testing::PrintToString(c.args);
    EXPECT_EQ(exit->status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(exit->stream == cli::OutStream::Stderr, c.to_stderr) << testing::PrintToString(c.args);
  }
}

TEST(Cli, NoArgumentsShowsOnlyServeAndHelp) {
  // The outcome needs a name of its own because the text below is a reference into it.
  auto outcome = parse({});
  const auto& text = std::get<ParseExit>(outcome).text;
  EXPECT_NE(text.find("serve"), std::string::npos);
  EXPECT_NE(text.find("help"), std::string::npos);
  EXPECT_EQ(text.find("stdio"), std::string::npos);
  EXPECT_EQ(text.find("status"), std::string::npos);
  EXPECT_EQ(text.find("handoff"), std::string::npos);
}

TEST(Cli, ServeOptions) {
  // Comma lists and repeated options add to one list in the order given. Each origin comes back
  // normalised: https and wss without a port get 443, an explicit 8080 stays, and the trailing
  // slash goes. "-7" must be read as the value of --handoff and not as another option.
  auto outcome = parse({"serve", "--wss-origin", "https://a.example,http://b.example:8080/",
                        "--wss-origin=wss://c.example", "--handoff", "-7", "--no-keep-awake"});
  const auto& serve = std::get<ServeOptions>(std::get<Cli>(outcome));
  EXPECT_EQ(serve.wss_origin,
            (std::vector<std::string>{"https://a.example:443", "http://b.example:8080", "wss://c.example:443"}));
  EXPECT_EQ(serve.handoff_fd, -7);
  EXPECT_TRUE(serve.no_keep_awake);
}

// std::get throws when the variant holds something else, so a wrong command fails the test without
// a separate check.
TEST(Cli, HiddenSubcommands) {
  EXPECT_TRUE(std::get<HandoffCommand>(std::get<Cli>(parse({"handoff", "--probe"}))).probe);
  EXPECT_FALSE(std::get<HandoffCommand>(std::get<Cli>(parse({"handoff"}))).probe);
  EXPECT_TRUE(std::get<StatusCommand>(std::get<Cli>(parse({"status", "--json"}))).json);
  EXPECT_TRUE(std::holds_alternative<StdioCommand>(std::get<Cli>(parse({"stdio"}))));
}

// The hidden subcommands are left out of the root help but each answers for
// its own; the hidden option of serve is left out of serve's.
TEST(Cli, HiddenCommandsHaveHelpOfTheirOwn) {
  struct Case {
    std::string name;
    std::string about;
    // Empty when the command has no flag to look for.
    std::string flag;
  };
  const Case cases[] = {
      {"stdio",
       "The SSH pipe released apps open: `ssh <host> plaxond stdio`. Kept under the old name so an app from before "
       "`plaxon stdio` still reaches a box a newer app has upgraded",
       ""},
      {"status",
       "The daemon binary's own `status --json`, which the deploy loop reads when the client beside it cannot answer: "
       "a box from before the client took the verbs, or a staged client that is broken. Without it the loop would "
       "misread a new daemon as one too old to have `status`",
       "--json"},
      {"handoff",
       "The question a running daemon asks a binary before handing off to it: which handoff contract it speaks. Asked "
       "of every build, old and new, so the spelling never changes. Hidden because only a daemon asks it",
       "--probe"},
  };
  for (const auto& c : cases) {
    // All three spellings must lead to the same help text.
    for (const auto& args : {std::vector<std::string>{c.name, "--help"}, std::vector<std::string>{c.name, "-h"},
                             std::vector<std::string>{"help", c.name}}) {
      auto outcome = parse(args);
      const auto* exit = std::get_if<ParseExit>(&outcome);
      ASSERT_NE(exit, nullptr) << testing::PrintToString(args);
      EXPECT_EQ(exit->status, 0);
      EXPECT_TRUE(exit->text.starts_with(c.about + "\n\nUsage: plaxond " + c.name)) << exit->text;
      if (!c.flag.empty()) {
        // The line break right after the flag checks that it stands alone on its line, with no
        // value name behind it.
        EXPECT_NE(exit->text.find("      " + c.flag + "\n"), std::string::npos) << exit->text;
      }
    }
  }
  for (const char* form : {"-h", "--help"}) {
    auto outcome = parse({"serve", form});
    const auto& text = std::get<ParseExit>(outcome).text;
    EXPECT_NE(text.find("--no-keep-awake"), std::string::npos) << text;
    EXPECT_EQ(text.find("--handoff"), std::string::npos) << text;
  }
}

// Only the exact words "0", "false" and "off" turn it off: "OFF" and "no" leave it on, as does no
// value. The option beats the value, so no_keep_awake wins even over "on".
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

TEST(Cli, WebSocketValuesAreCheckedWhileParsing) {
  struct Case {
    std::vector<std::string> args;
    // A status of -1 marks a row that must parse.
    int status;
  } cases[] = {
      {{"serve", "--wss", "0.0.0.0:8790"}, 2},
      {{"serve", "--wss", "127.0.0.1"}, -1},
      {{"serve", "--wss-origin", "example.com"}, 2},
      {{"serve", "--wss-origin", "https://a.example,https://b.example"}, -1},
  };
  for (const auto& c : cases) {
    auto outcome = parse_command_line(c.args);
    if (c.status < 0) {
      EXPECT_TRUE(std::holds_alternative<Cli>(outcome)) << c.args.back();
    } else {
      auto* exit = std::get_if<ParseExit>(&outcome);
      ASSERT_NE(exit, nullptr) << c.args.back();
      EXPECT_EQ(exit->status, c.status);
      // An unknown option also exits with 2, so the text is needed to show that the value itself
      // was refused.
      EXPECT_NE(exit->text.find("invalid value"), std::string::npos) << exit->text;
    }
  }
}

}  // namespace
}  // namespace plaxon::daemon
