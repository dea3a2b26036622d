// Pure rules of the client: quoting, remote command words, host-option
// stripping, versions, channels, unit quoting, app request members, ages.
#include <gtest/gtest.h>

#include "client/app_fields.hpp"
#include "client/app_socket.hpp"
#include "client/channel.hpp"
#include "client/remote_words.hpp"
#include "client/render.hpp"
#include "client/reporting.hpp"
#include "client/rerun.hpp"
#include "client/text.hpp"
#include "client/version_table.hpp"
#include "client/version_text.hpp"
#include "json/value.hpp"
#include "lifecycle/systemd.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {

TEST(ShellWords, QuoteOnlyWhatTheShellWouldSplitOrExpand) {
  // An empty word must still become '' or the shell would drop the argument. A single quote can't
  // be escaped inside single quotes, so it's closes the quoting, adds \' and opens it again:
  // 'it'\''s'.
  const std::pair<std::string, std::string> cases[] = {
      {"a-Z.0/:=@_", "a-Z.0/:=@_"}, {"", "''"},           {"it's", "'it'\\''s'"},
      {"two words", "'two words'"}, {"$HOME", "'$HOME'"}, {"a;b", "'a;b'"},
  };
  for (const auto& [word, quoted] : cases) EXPECT_EQ(shell_quote(word), quoted) << word;
}

TEST(ShellWords, LastOutputLineSkipsBlankLines) {
  // The result is trimmed as well: "  second  " gives "second". A line holding just spaces or a
  // tab counts as blank, and text without a usable line gives "no output".
  EXPECT_EQ(last_output_line("first\n  second  \n\n \t\n"), "second");
  EXPECT_EQ(last_output_line(" \n\n"), "no output");
  EXPECT_EQ(last_output_line(""), "no output");
}

TEST(RemoteWords, ClientInvocationFollowsTheRemoteDaemonPath) {
  struct Case {
    std::optional<std::string> remote_bin;
    std::string invocation;
  };
  // The client is looked for in the daemon's own directory, and without one it falls back to
  // $HOME/.local/bin. A daemon file name other than plaxond is also passed on as PLAXOND_BIN. The
  // split is at the last slash even in odd text: "/tmp/x;rm -rf ~/d" has the name "d" and the
  // directory "/tmp/x;rm -rf ~", so both words need quoting.
  const Case cases[] = {
      {std::nullopt, "$HOME/.local/bin/plaxon"},
      {"/opt/p/plaxond", "/opt/p/plaxon"},
      {"/opt/p/plaxond-dev", "PLAXOND_BIN=/opt/p/plaxond-dev /opt/p/plaxon"},
      {"plaxond-x", "PLAXOND_BIN=plaxond-x $HOME/.local/bin/plaxon"},
      {"~/bin/plaxond", "~/bin/plaxon"},
      // Outside text never reaches the remote shell unquoted; only a
      // leading $HOME/ or ~/ is left for it to expand.
      {"$HOME/my bin/plaxond", "$HOME/'my bin/plaxon'"},
      {"/tmp/x;rm -rf ~/d", "PLAXOND_BIN='/tmp/x;rm -rf ~/d' '/tmp/x;rm -rf ~/plaxon'"},
      {"/o/$(id)/plaxond", "'/o/$(id)/plaxon'"},
  };
  for (const auto& c : cases) {
    paths::Environment env;
    if (c.remote_bin) env = paths::Environment{{"PLAXOND_REMOTE_BIN", *c.remote_bin}};
    EXPECT_EQ(remote_client_invocation(env), c.invocation) << c.remote_bin.value_or("(unset)");
  }
}

TEST(HostOption, OnlyHostOptionsBeforeTheVerbOrAmongServerWordsAreDropped) {
  using Words = std::vector<std::string>;
  // Scanning stops at a verb such as tab, whose later -H is text to send, but goes on through the
  // words after server. In a cluster, H takes the next word as its host and the letters before it
  // stay: "-jH box" leaves "-j", and "-fH b2" leaves "-f". A "--" ends the scan and is kept.
  const std::pair<Words, Words> cases[] = {
      {{"-H", "box", "tab", "send", "t1", "-H", "word"}, {"tab", "send", "t1", "-H", "word"}},
      {{"--host", "box", "version", "--json"}, {"version", "--json"}},
      {{"--host=box", "-Hbox", "whoami"}, {"whoami"}},
      {{"server", "-jH", "box", "status"}, {"server", "-j", "status"}},
      {{"server", "-H", "box", "-Hother", "logs"}, {"server", "logs"}},
      {{"server", "-Hx", "logs", "-fH", "b2", "-n", "5"}, {"server", "logs", "-f", "-n", "5"}},
      {{"-H", "box", "--", "-H", "x"}, {"--", "-H", "x"}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_host_args(in), out) << join_words(in);
}

TEST(HostOption, HostsThatSshWouldReadAsOptionsAreRefused) {
  EXPECT_TRUE(check_ssh_host("user@box"));
  // A host starting with a dash would be parsed by ssh as an option, and ProxyCommand runs a local
  // command.
  EXPECT_FALSE(check_ssh_host("-oProxyCommand=touch /tmp/x"));
  EXPECT_EQ(ssh_rerun_argv("box", true, "cmd"), (std::vector<std::string>{"ssh", "-t", "-o", "ServerAliveInterval=15",
                                                                          "-o", "ConnectTimeout=10", "box", "cmd"}));
}

TEST(Versions, ParseAndOrder) {
  // Blanks around the version are accepted and the build number is optional, but a "+" must be
  // followed by digits.
  for (const char* good : {"1.4.0", " 1.4.0+120 ", "0.0.0+0"}) EXPECT_TRUE(parse_version(good)) << good;
  for (const char* bad : {"1.4", "1.4.0.1", "1.4.0+", "1.4.0+abc", "v1.4.0", "1..0", ""})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // The build number decides when the three main parts are equal, and a version without one sorts
  // below the same version with build 1.
  EXPECT_LT(*parse_version("1.4.0+120"), *parse_version("1.4.0+121"));
  EXPECT_LT(*parse_version("1.4.0+120"), *parse_version("1.5.0"));
  EXPECT_LT(*parse_version("1.4.0"), *parse_version("1.4.0+1"));
  EXPECT_TRUE(parse_version(kProductVersion));
}

TEST(Versions, BinaryVersionIsTheFirstWordThatParses) {
  testing::TempDir dir;
  // binary_version runs the program and tries its words in turn: "plaxond" doesn't parse,
  // "1.4.0+120" does, and "extra" is ignored. The failing script prints a good version, but its
  // exit status 3 makes the output count for nothing.
  testing::write_script(dir / "named", "echo plaxond 1.4.0+120 extra\n");
  testing::write_script(dir / "nameonly", "echo plaxond\n");
  testing::write_script(dir / "failing", "echo 1.0.0; exit 3\n");
  EXPECT_EQ(binary_version(dir / "named").text, "1.4.0+120");
  EXPECT_FALSE(binary_version(dir / "nameonly").text);
  EXPECT_FALSE(binary_version(dir / "failing").text);
  EXPECT_FALSE(binary_version(dir / "missing").text);
}

TEST(Channels, RecordAndProgramName) {
  // Input that isn't a usable channel name, such as "beta.1" with its dot, gives the release
  // channel instead of an error. Usable names are trimmed and lowercased before the other names
  // are built from them.
  EXPECT_EQ(parse_channel(""), default_release_channel());
  EXPECT_EQ(parse_channel("Release"), default_release_channel());
  EXPECT_EQ(parse_channel("beta.1"), default_release_channel());
  const auto beta = parse_channel("  Beta ");
  EXPECT_EQ(beta.name, "beta");
  EXPECT_EQ(beta.client_name, "plaxon-beta");
  EXPECT_EQ(beta.app_bundle_id, std::string(kAppBundleId) + ".beta");
  EXPECT_EQ(parse_channel("nightly-2").client_name, "plaxon-nightly-2");

  // The session's channel applies just to the plain program name. A suffix wins over it, and a bad
  // suffix (b_c) or a foreign program name gives release, not the session's beta.
  const paths::Environment session{{"PLAXON_SESSION_CHANNEL", "beta"}};
  EXPECT_EQ(channel_for_program("plaxon", session).channel.name, "beta");
  EXPECT_EQ(channel_for_program("plaxon", session).source, ChannelSource::session_channel);
  EXPECT_EQ(channel_for_program("plaxon-nightly", session).channel.name, "nightly");
  EXPECT_EQ(channel_for_program("plaxon-b_c", session).channel.name, "release");
  EXPECT_EQ(channel_for_program("other", session).channel.name, "release");
}

TEST(Systemd, QuotingAndUnitNames) {
  using namespace lifecycle;
  // systemd expands $ and % in unit files, so both are doubled to stay literal. A real newline
  // would end the setting, so it becomes a backslash and an n.
  EXPECT_EQ(systemd_quote("a\"b\\c$d%e\nf"), "\"a\\\"b\\\\c$$d%%e\\nf\"");
  EXPECT_EQ(systemd_environment_line("PLAXOND_SOCK", ""), "Environment=\"PLAXOND_SOCK=\"");
  EXPECT_EQ(systemd_unit_name(paths::Environment{}), "plaxond.service");
  // Unlike parse_channel, the unit name keeps the case of the variable: "Beta" stays "Beta".
  EXPECT_EQ(systemd_unit_name(paths::Environment{{"PLAXON_CHANNEL", "Beta"}}), "plaxond-Beta.service");
  EXPECT_EQ(*systemd_unit_dir(paths::Environment{{"HOME", "/h"}}), "/h/.config/systemd/user");
  EXPECT_EQ(*systemd_unit_dir(paths::Environment{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}), "/c/systemd/user");
  EXPECT_EQ(systemd_unit_dir(paths::Environment{}).error().message(),
            "HOME is not set, so the user's service directory can't be found");
}

TEST(AppRequest, TabAndEscAreEscapedAndOtherControlCharactersDropped) {
  AppRequest r{"notify", "json", "t\"1", "", "line\nnext\r\x07\x1b[0m\t\\\n", ""};
  const auto line = app_request_line(r, paths::Environment{{"PLAXON_TAB", "tab_1"}});
  EXPECT_NE(line.find(R"("text":"line\nnext\u001b[0m\t\\")"), std::string::npos) << line;
  auto parsed = json::parse(line);
  ASSERT_TRUE(parsed) << line;
  EXPECT_EQ(*parsed->find("text")->string(), "line\nnext\x1b[0m\t\\");  // one trailing newline dropped
  EXPECT_EQ(*parsed->find("target")->string(), "t\"1");
  EXPECT_EQ(*parsed->find("caller_session")->string(), "tab_1");
  EXPECT_TRUE(line.starts_with(R"({"op":"notify","format":"json","caller_session":"tab_1","caller_cwd":)"));
  // extra is put in as it stands before the closing brace, so it has to be well-formed JSON
  // members already.
  r.extra = "\"wait\":true";
  EXPECT_TRUE(app_request_line(r).ends_with(",\"wait\":true}"));
}

TEST(AppRequest, WaitAndPlacementMembers) {
  struct Case {
    Wait wait;
    std::string members;
    std::uint64_t limit;
  };
  // A timeout implies waiting: the third row has wait false, yet 1999 ms still emits "wait":true.
  // Waiting also raises the client's own limit from 15 seconds, to 330 without a timeout and to 31
  // here.
  const Case cases[] = {
      {{false, std::nullopt}, "", 15},
      {{true, std::nullopt}, "\"wait\":true", 330},
      {{false, 1999}, "\"wait\":true,\"timeout_ms\":1999", 31},
  };
  // app_wait_fields takes no environment argument and looks at the process's own, so a value
  // inherited from the shell would change the limits expected below.
  unsetenv("PLAXON_CLI_TIMEOUT");
  for (const auto& c : cases) {
    std::string line;
    std::uint64_t limit = 15;
    app_wait_fields(line, c.wait, limit);
    EXPECT_EQ(line, c.members);
    EXPECT_EQ(limit, c.limit);
  }
  // A limit set by the user is kept: it stays 7 although the wait asks for 5000 ms. The members
  // are still added, with a comma because the line already holds one.
  setenv("PLAXON_CLI_TIMEOUT", "7", 1);
  std::string line = "\"a\":1";
  std::uint64_t limit = 7;
  app_wait_fields(line, Wait{true, 5000}, limit);
  EXPECT_EQ(limit, 7u);
  EXPECT_EQ(line, "\"a\":1,\"wait\":true,\"timeout_ms\":5000");
  // Cleared again because later tests in this process would otherwise see the setting.
  unsetenv("PLAXON_CLI_TIMEOUT");

  std::string placed;
  app_placement_fields(placed, Placement{Direction::Down, 0.25});
  EXPECT_EQ(placed, "\"direction\":\"down\",\"ratio\":0.25");
  // Numbers are written without an exponent or needless zeros: 1.5e-7 becomes 0.00000015, and
  // 200.0 becomes 200 with its own zeros intact.
  EXPECT_EQ(plain_decimal(1.0), "1");
  EXPECT_EQ(plain_decimal(0.00001), "0.00001");
  EXPECT_EQ(plain_decimal(1.5e-7), "0.00000015");
  EXPECT_EQ(plain_decimal(200.0), "200");
}

TEST(AppRequest, TimeoutSetting) {
  // A value that isn't a number falls back to 15, but "0" is a real setting and is kept. An empty
  // variable counts as not set.
  EXPECT_EQ(cli_timeout_secs(paths::Environment{}), 15u);
  EXPECT_EQ(cli_timeout_secs(paths::Environment{{"PLAXON_CLI_TIMEOUT", "abc"}}), 15u);
  EXPECT_EQ(cli_timeout_secs(paths::Environment{{"PLAXON_CLI_TIMEOUT", "0"}}), 0u);
  EXPECT_FALSE(cli_timeout_set(paths::Environment{{"PLAXON_CLI_TIMEOUT", ""}}));
}

TEST(AppReplies, StringMembers) {
  auto v = json::parse(R"({"a":"x","b":"","c":3,"d":null})");
  EXPECT_EQ(json_str_field(*v, "a"), "x");
  // An empty string, a number, a null and an absent member all look the same to the caller: no
  // value.
  for (const char* name : {"b", "c", "d", "e"}) EXPECT_FALSE(json_str_field(*v, name)) << name;
}

TEST(VersionTable, RemoteRowsAndAges) {
  // Ages are counted from this fixed time and cut to whole units: 11:58:30 is 90 seconds back, so
  // 1m, and 27 February 11:00 is 49 hours back, so 2d.
  const std::int64_t now = *parse_observed_at("2026-03-01T12:00:00Z");
  auto devices = json::parse(R"([
    {"routes":["tcp:x","ssh:box1"],"daemonVersion":"1.2.0+3","proto":1,"observedAt":"2026-03-01T11:58:30Z"},
    {"routes":["ssh:box2"],"proto":"1","observedAt":"2026-02-27T11:00:00Z"},
    {"routes":["ssh:box3"],"observedAt":"2026-03-01T12:00:00.5Z"},
    {"routes":["tcp:only"]}, 7, {"daemonVersion":"1"}
  ])");
  ASSERT_TRUE(devices);
  const auto rows = load_remote_versions(*devices, now);
  // Three of the six entries remain: one without an ssh route, a bare number and one without
  // routes are skipped without failing the rest. The row's name comes from the ssh route even when
  // another route is listed first.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, "box1");
  EXPECT_EQ(rows[0].version, "1.2.0+3");
  EXPECT_EQ(rows[0].note, "(as of last connect, 1m ago)");
  // A protocol given as the number 1 and as the string "1" must show alike.
  EXPECT_EQ(rows[0].proto, rows[1].proto);
  EXPECT_EQ(rows[1].note, "(as of last connect, 2d ago)");
  EXPECT_EQ(rows[2].note, "(as of an earlier connect)");
  EXPECT_FALSE(parse_observed_at("2025-02-29T00:00:00Z"));
  EXPECT_TRUE(parse_observed_at("2024-02-29T00:00:00Z"));
  // Empty trailing columns add no padding, so the line ends right after "b".
  EXPECT_EQ(version_rows_text({{"a", "b", "", ""}}), fmt::format("{:<14} b\n", "a"));
}

TEST(Renderings, EntryErrorWithItsCauses) {
  EXPECT_EQ(render_entry_error(Error("plain")), "Error: plain\n");
  // The outermost context is the headline and the original error comes last. A single cause is
  // printed bare; two or more are numbered from 0.
  EXPECT_EQ(render_entry_error(Error("denied").context("starting plaxond daemon")),
            "Error: starting plaxond daemon\n\nCaused by:\n    denied\n");
  EXPECT_EQ(render_entry_error(Error("denied").context("exec").context("start")),
            "Error: start\n\nCaused by:\n    0: exec\n    1: denied\n");
}

TEST(Renderings, GroupLinesInLayoutOrder) {
  const auto view = testing::sample_view();
  // Just the split group gets a line; s3, alone in its loose group, doesn't appear.
  EXPECT_EQ(group_lines(view.projects[0].groups), "  grp-1  s1 s2\n");
  EXPECT_EQ(group_lines({}), "");
  EXPECT_EQ(render_control(protocol::control::HelloErr{protocol::ErrorCode::incompatible, {1}}),
            "HelloErr { code: \"incompatible\", supported: [1] }");
  EXPECT_EQ(upper_camel("group_arrange"), "GroupArrange");
}

}  // namespace
}  // namespace plaxon::client
