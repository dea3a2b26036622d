// Requests to the desktop app against a fake app socket: reply
// classification and exit statuses, socket choice, and transport failures.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "client/app_socket.hpp"
#include "client/channel.hpp"
#include "support.hpp"

namespace plaxon::client {
namespace {
using testing::FakeApp;

// The app's socket path is derived from HOME, so each test points HOME at a temporary directory
// and puts its fake sockets there. A real app on the machine is then neither found nor disturbed.
class AppBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string before setenv, which may invalidate the pointer getenv
    // returned. An unset HOME becomes an empty string, since a string cannot be built from null.
    saved_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", dir_.path().c_str(), 1);
    app_dir_ = dir_ / "Library" / "Application Support" / std::string(kAppBundleId);
  }
  void TearDown() override { setenv("HOME", saved_home_.c_str(), 1); }

  // The cases differ only in the reply format and in extra, the raw JSON members that are added to
  // the request.
  AppRequest request(std::string format, std::string extra = "") {
    return AppRequest{"notify", std::move(format), "", "", "hi", std::move(extra)};
  }

  testing::TempDir dir_;
  std::filesystem::path app_dir_;
  std::string saved_home_;
};

TEST_F(AppBridge, RepliesAreClassifiedIntoExitStatuses) {
  struct Case {
    std::string reply;
    std::string format;
    std::string extra;
    AppOutcome outcome;
    int status;
  };
  // A timeout counts only if the request asked to wait: the same timed_out reply gives status 0
  // without "wait":true and 3 with it. A reply with ok false is a failure even when it timed out.
  // In a text reply only the first line is examined, so the mark on the second line of the last
  // case is ignored.
  const Case cases[] = {
      {"done", "text", "", AppOutcome::done, 0},
      {"error: no such tab", "text", "", AppOutcome::failed, 1},
      {R"({"ok":false,"timed_out":true})", "json", "\"wait\":true", AppOutcome::failed, 1},
      {R"({"ok":true,"timed_out":true})", "json", "", AppOutcome::done, 0},
      {R"({"ok":true,"timed_out":true})", "json", "\"wait\":true", AppOutcome::timed_out, 3},
      {"idle — timed out\nlater", "text", "\"wait\":true,\"timeout_ms\":5", AppOutcome::timed_out, 3},
      {"fine\nthen — timed out", "text", "\"wait\":true", AppOutcome::done, 0},
  };
  for (const auto& c : cases) {
    // A new fake per case keeps the request count at one. The reply is sent with two newlines and
    // must be printed with one, so the trailing ones are trimmed while a newline inside the reply
    // survives.
    FakeApp app(app_dir_ / "app.sock", c.reply + "\n\n");
    ::testing::internal::CaptureStdout();
    const auto outcome = app_call(kAppBundleId, 5, request(c.format, c.extra));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.reply + "\n");
    EXPECT_EQ(outcome, c.outcome) << c.reply;
    EXPECT_EQ(exit_status_of(outcome), c.status);
    // This has to stop the test on failure, as the next line indexes the first request.
    ASSERT_EQ(app.requests().size(), 1u);
    // The extra members must come last in the request object, directly before its closing brace.
    EXPECT_NE(app.requests()[0].find(c.extra + "}"), std::string::npos);
  }
}

TEST_F(AppBridge, SocketChoice) {
  // With no socket present, the answer is still the current name, which is what error messages
  // then show.
  EXPECT_EQ(app_socket_path(kAppBundleId), app_dir_ / "app.sock");
  EXPECT_FALSE(app_is_running(kAppBundleId));
  {
    // The older socket name is used only while app.sock is absent; once both exist, app.sock wins.
    // The block ends both fakes before the next channel is checked.
    FakeApp legacy(app_dir_ / "session-control.sock", "ok");
    EXPECT_EQ(app_socket_path(kAppBundleId), app_dir_ / "session-control.sock");
    EXPECT_TRUE(app_is_running(kAppBundleId));
    FakeApp current(app_dir_ / "app.sock", "ok");
    EXPECT_EQ(app_socket_path(kAppBundleId), app_dir_ / "app.sock");
  }
  // Another channel has its own directory, named after its bundle id, so two channels do not share
  // a socket.
  EXPECT_EQ(app_socket_path(parse_channel("beta").app_bundle_id),
            dir_ / "Library" / "Application Support" / (std::string(kAppBundleId) + ".beta") / "app.sock");
}

TEST_F(AppBridge, NotRunningAndStaleSockets) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // For json the failure is told twice: an object on stdout for programs and a sentence on stderr
  // for people. Both streams are captured around the pair of calls.
  auto outcome = print_app_reply(app_request(kAppBundleId, 5, request("json")), "json", "");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      R"({"error":"needs_app","message":"this needs the Plaxon app, and it is not running","ok":false,"schema_version":1})"
      "\n");
  EXPECT_EQ(err, "plaxon: app is not running (no control socket at " + (app_dir_ / "app.sock").string() + ")\n");
  EXPECT_EQ(outcome, AppOutcome::failed);

  // A socket file left by an app that is gone: refused, and nobody holds it.
  close(testing::listen_unix(app_dir_ / "app.sock"));
  EXPECT_FALSE(app_is_running(kAppBundleId));
  ::testing::internal::CaptureStderr();
  outcome = print_app_reply(app_request(kAppBundleId, 5, request("text")), "text", "");
  // A refused connection gets its own message, distinct from a missing socket, because the remedy
  // is different.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "plaxon: nothing is listening at " + (app_dir_ / "app.sock").string() +
                " (connection refused) — the socket file outlived the app that made it; restart plaxon\n");
  EXPECT_EQ(outcome, AppOutcome::failed);
}

// A path past the limit of a socket address that does not exist is an app
// that is not running, not a failure of the socket.
TEST_F(AppBridge, AHomeTooLongForASocketAddressHasNoApp) {
  // A socket address holds roughly a hundred bytes of path (108 on Linux, 104 on macOS), so 120
  // characters exceed it before the rest of the path is added.
  const auto home = dir_.path() / std::string(120, 'h');
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  EXPECT_FALSE(app_is_running(kAppBundleId));
  ::testing::internal::CaptureStderr();
  // app_request prints nothing when the app is not running; it returns NotRunning and leaves the
  // message to print_app_reply.
  const auto result = app_request(kAppBundleId, 5, request("text"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::holds_alternative<app::NotRunning>(result));
}

TEST_F(AppBridge, TransportFailuresAreReported) {
  FakeApp app(app_dir_ / "app.sock", "never");
  // This must be set before the first request, so that the connection is accepted but no reply
  // arrives.
  app.silent = true;
  ::testing::internal::CaptureStderr();
  // The second argument is the time limit in seconds. Zero is an error and does not mean waiting
  // without limit.
  auto result = app_request(kAppBundleId, 0, request("text"));
  // Reported says that the message has already been written to stderr, so the caller must not
  // print another.
  EXPECT_TRUE(std::holds_alternative<app::Reported>(result));
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "plaxon: the app's socket at " + (app_dir_ / "app.sock").string() + " failed: cannot set a 0 duration timeout\n");

  ::testing::internal::CaptureStderr();
  result = app_request(kAppBundleId, 1, request("text"));
  EXPECT_TRUE(std::holds_alternative<app::Reported>(result));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "plaxon: no reply from the app within 1s — it may be busy or wedged; check the app, or raise "
            "PLAXON_CLI_TIMEOUT\n");
}

}  // namespace
}  // namespace plaxon::client
