// Test support: a scratch directory, running the built `plaxon` with an
// exact environment, a fake daemon that speaks the session protocol on a
// Unix socket, and a fake desktop app socket.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/control.hpp"

namespace plaxon::client::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

/// Writes an executable shell script.
void write_script(const fs::path& path, const std::string& body);
std::string read_file(const fs::path& path);

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs `argv` with exactly `env` ("NAME=value"), standard input `input`.
ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input = "");

/// run_program with standard input empty, or a terminal of its own with
/// `on_terminal`; a program still running after `deadline` is killed.
struct TimedRun {
  ProgramRun run;
  std::chrono::milliseconds took{};
  bool killed = false;  ///< it outlived the deadline
};
TimedRun run_program_within(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            std::chrono::milliseconds deadline, bool on_terminal = false);

/// Polls `done` until it holds or 20 seconds have passed.
bool wait_until(const std::function<bool()>& done);

/// The built client.
fs::path plaxon_binary();

/// A minimal environment rooted in `dir`: HOME, XDG_RUNTIME_DIR,
/// XDG_STATE_HOME, XDG_CONFIG_HOME and PATH (`extra_path` first).
std::vector<std::string> base_env(const fs::path& dir, const std::string& extra_path = "");

/// How the fake daemon answers one connection's hello (other: with an "ok";
/// silent: never, nor anything after it).
enum class HelloMode { ok, err, close, other, silent };

/// How the fake daemon below answers; read under its lock at each request,
/// so a test may change it (configure) while connections are served.
struct FakeDaemonAnswers {
  HelloMode hello_mode = HelloMode::ok;
  bool event_before_answer = false;
  /// A listing is answered only once the next request has come.
  bool list_waits_for_next = false;
  /// An attach is never answered.
  bool attach_silent = false;
  /// Nothing after the hello is answered.
  bool only_hello = false;
  /// Nothing but the hello and listings is answered.
  bool only_lookups = false;
  /// Sends are refused with this code (the message names it) instead.
  std::optional<protocol::ErrorCode> send_refusal{};
  std::optional<std::string> version = "0.1.0+1";
  /// A handoff is accepted and then aborted for this reason, which each
  /// later hello gives; the asking connection stays open, as the daemon's does.
  std::optional<std::string> handoff_abort{};
  protocol::View view{};
  std::vector<protocol::SessionInfo> sessions{};
};

/// A daemon stand-in on a Unix socket: answers hello, then "list", "view",
/// "send", "create" and "attach" (found by id, else by name, as the daemon
/// finds it; the screen is "screen of ID" and "ready"), one thread per
/// connection.
class FakeDaemon {
 public:
  using Answers = FakeDaemonAnswers;

  explicit FakeDaemon(fs::path socket, Answers answers = {});
  ~FakeDaemon();

  template <class Change>
  void configure(Change change) {
    std::lock_guard lock(mutex_);
    change(answers_);
  }

  /// Every Control message received, in order.
  std::vector<protocol::Control> received();
  int connections() const { return connections_.load(); }

 private:
  void serve(int fd);
  fs::path socket_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  Answers answers_;
  std::vector<protocol::Control> received_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

/// Serves FakeDaemon on `socket` in this process until killed; used when
/// the test binary is started as a fake "plaxond serve".
[[noreturn]] void run_fake_daemon_process(const fs::path& socket);

/// A desktop-app stand-in: records each request line and answers `reply`
/// (then closes), or holds the connection open without answering.
class FakeApp {
 public:
  FakeApp(fs::path socket, std::string reply);
  ~FakeApp();
  std::vector<std::string> requests();
  bool silent = false;

 private:
  fs::path socket_;
  std::string reply_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// A listening Unix socket bound at `path` (parents created).
int listen_unix(const fs::path& path);

/// A simple view: one project with a split group (s1 | s2) and one loose group (s3).
protocol::View sample_view();

}  // namespace plaxon::client::testing
