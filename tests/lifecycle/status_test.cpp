/*
 * Checks the status report against a scratch directory where the daemon and client programs are
 * shell scripts and the socket has either nothing behind it or a FakeDaemon. The same state is
 * read in two ways: run_status writes JSON to a descriptor, which the tests read back through a
 * pipe, and check_daemon_hello returns a status that node_status_text turns into text. Tests that
 * care only about the daemon's side start from an empty BinaryStatus. The last tests go one level
 * down, to picking a version out of a program's output and to programs that hang or fail.
 */
#include "lifecycle/status_report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.hpp"
#include "json/value.hpp"

namespace plaxon::lifecycle {
namespace {
using testing::FakeDaemon;
using testing::Scratch;
using testing::write_script;

// Keeps the order in which the object yields its keys, so comparing the result with a list pins
// the order of the report as well as its contents. A value that is not an object gives an empty
// list.
std::vector<std::string> keys(const json::Value& value) {
  std::vector<std::string> out;
  if (const auto* object = value.object())
    for (const auto& [key, _] : *object) out.push_back(key);
  return out;
}

// A daemon program that answers --version, and a client beside the running
// program that does not.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_script(scratch_ / "app/plaxond", "#!/bin/sh\necho \"plaxond 1.4.0+120\"\n");
    write_script(scratch_ / "app/plaxon", "#!/bin/sh\nexit 3\n");
  }
  // The limit is a parameter so that tests with a silent daemon wait a fraction of a second
  // instead of five.
  StatusContext context(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return StatusContext{scratch_.env(), ProgramPlace{std::nullopt, scratch_ / "app/runner"}, "0.1.0+1", limit};
  }
  json::Value report_json(const StatusContext& ctx) const {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    // Success is expected even with no daemon running; only one that runs without serving makes
    // run_status fail. Nothing reads the pipe until this returns, so the report has to fit in the
    // pipe's buffer or the write would wait forever.
    EXPECT_TRUE(run_status(true, ctx, pipe_fds[1]));
    ::close(pipe_fds[1]);
    std::string text;
    char buf[4096];
    // Ends at end of file, which arrives only because our own write end was closed first.
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    EXPECT_TRUE(text.ends_with("}\n"));
    // Pins the indented layout, which parsing the text would not notice.
    EXPECT_NE(text.find("\n  \"binary\": {"), std::string::npos) << text;
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    // A function that returns a value can't use ASSERT, so a failed parse is recorded above and an
    // empty value goes back to the caller.
    return value ? *value : json::Value{};
  }
  Scratch scratch_;
};

TEST_F(StatusTest, WithoutADaemon) {
  const auto ctx = context();
  const auto report = report_json(ctx);
  EXPECT_EQ(keys(report),
            (std::vector<std::string>{"binary", "client", "daemon", "sessions", "host_id", "supervisor", "os"}));
  EXPECT_EQ(keys(*report.find("binary")), (std::vector<std::string>{"version", "path"}));
  EXPECT_EQ(*report.find("binary")->find("version")->string(), "1.4.0+120");
  // A client that fails to answer is an empty string, whereas the version of a daemon that isn't
  // there is null.
  EXPECT_EQ(*report.find("client")->find("version")->string(), "");
  const auto& daemon = *report.find("daemon");
  EXPECT_EQ(keys(daemon), (std::vector<std::string>{"running", "version", "pid", "socket", "serving"}));  // no proto
  EXPECT_EQ(std::get<bool>(daemon.find("running")->data), false);
  // Version and pid keep their keys and hold null when nothing runs, while proto is left out
  // altogether.
  EXPECT_TRUE(daemon.find("version")->is_null());
  EXPECT_TRUE(daemon.find("pid")->is_null());
  EXPECT_EQ(*daemon.find("socket")->string(), scratch_.socket().string());
  EXPECT_TRUE(report.find("sessions")->array()->empty());
  EXPECT_TRUE(report.find("host_id")->is_null());
  EXPECT_EQ(*report.find("supervisor")->string(), "none");
  EXPECT_EQ(*report.find("os")->string(), "linux");

  auto status = check_daemon_hello(daemon_binary_status(ctx), ctx);
  ASSERT_TRUE(status);
  EXPECT_EQ(node_status_text(*status), "binary:  1.4.0+120 (" + (scratch_ / "app/plaxond").string() + ")\n" +
                                           "client:  does not answer --version (" + (scratch_ / "app/plaxon").string() +
                                           ")\n" + "daemon:  not running (" + scratch_.socket().string() + ")\n" +
                                           "service: none (autostarts on first contact)\n");
}

TEST_F(StatusTest, WithADaemonThatAnswers) {
  testing::FakeDaemonOptions options;
  protocol::SessionInfo info;
  info.id = "s1";
  info.name = "a-rather-long-name";
  info.command = "zsh";
  info.status = "idle";
  info.alive = true;
  info.attached_clients = 2;
  options.sessions = {info};
  // Has to listen before the report is taken, and serves both the JSON and the text check until
  // the test ends.
  FakeDaemon daemon(scratch_.socket(), options);

  const auto report = report_json(context());
  const auto& d = *report.find("daemon");
  EXPECT_EQ(keys(d), (std::vector<std::string>{"running", "version", "proto", "pid", "socket", "serving"}));
  EXPECT_EQ(std::get<bool>(d.find("running")->data), true);
  EXPECT_EQ(std::get<bool>(d.find("serving")->data), true);
  EXPECT_EQ(*d.find("version")->string(), "9.9.9+1");
  // std::get throws when the value holds another type, so this also checks that the number was
  // parsed as an unsigned integer.
  EXPECT_EQ(std::get<std::uint64_t>(d.find("proto")->data), 1u);
  // The fake daemon lives in the test's own process, hence our own pid.
  EXPECT_EQ(std::get<std::uint64_t>(d.find("pid")->data), static_cast<std::uint64_t>(::getpid()));
  const auto& sessions = *report.find("sessions")->array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(keys(sessions[0]),
            (std::vector<std::string>{"id", "name", "command", "status", "attached", "running", "alive"}));

  const auto ctx = context();
  auto status = check_daemon_hello(BinaryStatus{}, ctx);
  ASSERT_TRUE(status);
  const auto text = node_status_text(*status);
  EXPECT_NE(text.find("daemon:  9.9.9+1 pid " + std::to_string(::getpid()) + " ("), std::string::npos) << text;
  // The 18-character name is not cut and leaves one space before the status, while the shorter id
  // and status are padded. Two attached clients show as plain "attached", without a count.
  EXPECT_NE(text.find("\n  s1         a-rather-long-name idle      attached — zsh\n"), std::string::npos) << text;
}

TEST_F(StatusTest, ADaemonThatNeverAnswersStillShowsAsRunning) {
  testing::FakeDaemonOptions options;
  options.answer = false;
  FakeDaemon daemon(scratch_.socket(), options);
  auto status = check_daemon_hello(BinaryStatus{}, context(std::chrono::milliseconds(200)));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->daemon.running);
  EXPECT_FALSE(status->daemon.version);
  // The pid is known although no reply ever came, so it can't depend on the hello.
  EXPECT_EQ(status->daemon.pid, ::getpid());
  EXPECT_TRUE(status->sessions.empty());
  // A missing version is worded as an older daemon, not as an absent one.
  EXPECT_NE(node_status_text(*status).find("daemon:  older than this binary, no version pid "), std::string::npos);
}

// A daemon that answers nothing, or the hello alone, serves nobody: the
// text, the JSON and the exit status all say so.
TEST_F(StatusTest, ADaemonThatAnswersHelloAloneOrNothingIsNotServing) {
  struct Row {
    bool hello;
    std::string words;
  };
  for (const Row& row : {Row{false, "it answered no hello"}, Row{true, "it answered hello but no request"}}) {
    SCOPED_TRACE(row.words);
    testing::FakeDaemonOptions options;
    options.answer = row.hello;
    // Requests go unanswered in both rows, so the hello alone decides which words the error
    // carries.
    options.answer_requests = false;
    FakeDaemon daemon(scratch_.socket(), options);
    const auto ctx = context(std::chrono::milliseconds(300));
    auto status = check_daemon_hello(BinaryStatus{}, ctx);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->daemon.serving);
    EXPECT_NE(node_status_text(*status).find(" — not serving: "), std::string::npos) << node_status_text(*status);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // report_json can't be used here, as it expects success. The JSON is written even though the
    // returned status is an error, so the pipe is drained before that status is checked.
    const Status reported = run_status(true, ctx, out[1]);
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ASSERT_FALSE(reported) << "the exit status says it too";
    EXPECT_NE(reported.error().to_string().find(row.words), std::string::npos) << reported.error().to_string();
    auto report = json::parse(text);
    ASSERT_TRUE(report) << text;
    const auto& d = *report->find("daemon");
    EXPECT_EQ(std::get<bool>(d.find("running")->data), true);
    EXPECT_EQ(std::get<bool>(d.find("serving")->data), false) << text;
  }
}

TEST(BinaryVersion, FirstVersionWord) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"plaxond 1.4.0+120\n", "1.4.0+120"}, {"x 0.1.0 2.0.0", "0.1.0"}, {"plaxond", std::nullopt},
      {"plaxond v1.2.3", std::nullopt},     {"1.2", std::nullopt},      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},         {"1.2.3+", std::nullopt},   {"1..3", std::nullopt},
  };
  for (const auto& [text, word] : cases) EXPECT_EQ(version_word(text), word) << text;
}

TEST(BinaryVersion, AProgramThatHangsGivesNoneAndIsKilled) {
  Scratch scratch;
  // exec keeps the shell's pid for sleep, so the number written to slow.pid is that of the process
  // that hangs.
  write_script(scratch / "slow", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 60\n");
  // The limit must also leave the shell time to write its pid, which is read next.
  EXPECT_FALSE(binary_version(scratch / "slow", scratch.env(), std::chrono::milliseconds(300)));
  const auto pid = testing::read_file(scratch / "slow.pid");
  ASSERT_TRUE(pid);
  // Signal 0 only probes. A killed child that nobody waited for would still be found, so a failure
  // here shows the reaping as well.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);  // gone (killed and reaped)
  // A well-formed version does not count when the program exits with an error.
  write_script(scratch / "failing", "#!/bin/sh\necho 1.2.3\nexit 1\n");
  EXPECT_FALSE(binary_version(scratch / "failing", scratch.env()));
}

}  // namespace
}  // namespace plaxon::lifecycle
