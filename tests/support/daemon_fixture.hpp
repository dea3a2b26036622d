// Runs the real plaxond on a socket in a private temporary directory (its own
// XDG_RUNTIME_DIR, XDG_STATE_HOME and HOME) and speaks the protocol to it
// over blocking descriptors. Every wait has a generous deadline.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame.hpp"

namespace plaxon::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kDeadline = 20s;

/// Polls `holds` until it is true (false once `deadline` has passed).
template <class Pred>
bool eventually(Pred holds, std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

/// A connected Unix socket at `path`, or -1.
int connect_to(const fs::path& path);

/// A finished run of the daemon program.
struct RunResult {
  int status = -1;
  std::string out, err;
};

/// One protocol client.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Client(const Client&) = delete;
  ~Client();

  int fd() const { return fd_; }
  void send(const protocol::Control& message);
  void send_data(std::string_view bytes);
  /// The next frame; none at the end of the stream or when the deadline passes.
  std::optional<protocol::Frame> next(std::chrono::milliseconds deadline = kDeadline);
  /// Reads frames until `match` holds for a control message; returns it.
  std::optional<protocol::Control> expect_control(const std::function<bool(const protocol::Control&)>& match,
                                                  std::chrono::milliseconds deadline = kDeadline);
  /// Reads until the terminal output seen so far contains `text`.
  bool expect_output(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
  /// Reads until the daemon closes the connection.
  bool expect_closed(std::chrono::milliseconds deadline = kDeadline);
  const std::string& output() const { return output_; }

  /// hello with `caps`; returns the hello_ok.
  protocol::control::HelloOk hello(std::vector<std::string> caps);
  /// Sends a request with `seq` and waits for its reply.
  protocol::Control request(protocol::Control message, std::uint64_t seq);

 private:
  int fd_ = -1;
  std::string output_;
};

/// The user's terminal: a test reads what is shown on the master side and
/// types there; the slave goes to the daemon. Raw, as the client leaves it.
struct Terminal {
  int master = -1, slave = -1;
  std::string shown;
  Terminal();
  ~Terminal();
  Terminal(const Terminal&) = delete;
  void type(std::string_view keys) const;
  /// Reads what the terminal shows until it holds `text`.
  bool shows(std::string_view text, std::chrono::milliseconds deadline = kDeadline);
  /// Adds one read of what the terminal shows.
  void read_once();
};

/// A control request with `fd` riding along (none when -1).
void send_with_fd(const Client& c, const protocol::Control& request, int fd);
/// A "tty" request handing the daemon `fd`.
void send_tty(const Client& c, int fd, std::uint64_t seq);

extern const fs::path kDaemonProgram;

class DaemonTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Starts serve and waits until its socket answers; `wrapper` runs it
  /// (for example prlimit with its options). `detached` puts its standard
  /// streams on the null device, as a client starting it does.
  void start(std::vector<std::string> wrapper = {}, bool detached = false);
  /// SIGTERM, then waits; returns the exit status.
  int stop();
  /// Runs plaxond with `args` in the fixture's environment and waits.
  RunResult run(std::vector<std::string> args);
  /// The same for the client, plaxon.
  RunResult run_plaxon(std::vector<std::string> args);

  Client connect();
  /// A connection that said hello with `caps`.
  Client client(std::vector<std::string> caps = {"events", "send_wait"});
  /// Creates a session running `argv` (empty: the login shell); its id.
  std::string create(std::vector<std::string> argv, std::string name = "");
  /// An attached client; the "attached" reply is checked. With `carry` it
  /// says it takes part in a handoff (it closes its side when told).
  Client attach(const std::string& target, protocol::AttachMode mode = protocol::AttachMode::interact,
                bool carry = false);
  /// The same for `request` (its seq set here) on a connection with `caps`.
  Client attach(protocol::control::Attach request, std::vector<std::string> caps = {"events", "send_wait"});
  /// Polls "list" until `match` holds for the reply.
  std::optional<protocol::control::Sessions> list_until(
      const std::function<bool(const protocol::control::Sessions&)>& match);

  std::vector<std::string> environment() const;
  std::string daemon_stderr() const;

  /// Where the next start points serve's standard error: the file
  /// daemon.err; a pipe whose reader has gone; a pipe a thread copies into
  /// daemon.err, except while the test holds it (then it fills).
  enum class Stderr { file, gone_reader, pipe };
  Stderr stderr_ = Stderr::file;
  /// Holds or lets go of the copying of a Stderr::pipe.
  void hold_stderr(bool held) { stderr_held_ = held; }

  /// The daemon program the fixture runs, and variables set on top of the
  /// fixture's environment (replacing any of the same name).
  fs::path daemon_ = kDaemonProgram;
  std::vector<std::string> extra_env_;
  /// When set, the daemon's standard error in place of daemon.err.
  int err_fd_ = -1;

  fs::path root_;
  fs::path socket_path_;
  fs::path state_dir_;
  pid_t pid_ = -1;
  std::uint64_t next_seq_ = 100;

 private:
  void end_stderr_copy();
  std::thread stderr_copy_;
  std::atomic<bool> stderr_held_{false}, stderr_copy_ends_{false};
  RunResult run_program(const fs::path& program, std::string name, std::vector<std::string> args);
};

/// Reads frames until an event of kind `E` for which `match` holds arrives;
/// returns it, or nothing when the deadline passes first.
template <class E, class Match>
std::optional<E> next_event(Client& c, Match&& match, std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    auto frame = c.next(std::chrono::milliseconds(500));
    if (!frame) continue;
    if (auto* event = frame->get<protocol::Event>())
      if (auto* found = event->get_if<E>(); found && match(*found)) return *found;
  }
  return std::nullopt;
}

}  // namespace plaxon::e2e
