// Large pastes through an interactive attach, end to end: the test is the
// user's terminal (the master of a pty whose slave is the client's
// controlling terminal) and types a paste there as a terminal emulator
// would; the session's program is a slow reader in raw mode. Both ways the
// keys may go: the daemon reading the terminal itself, and the client
// reading it and sending the keys over the socket (its output elsewhere).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>
#include <tuple>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "memory_bounds.hpp"
#include "pty/writer.hpp"

namespace plaxon::e2e_client {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMiB = 1024 * 1024;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Printable lines of varied length: any byte lost, doubled or moved shows.
std::string paste_body(std::size_t size) {
  std::string body;
  body.reserve(size + 64);
  for (std::size_t line = 0; body.size() < size; ++line)
    body += fmt::format("{:08} {}\n", line, std::string(line % 97, static_cast<char>('a' + line % 26)));
  body.resize(size);
  return body;
}

// `plaxon` with the slave of a new pty as its controlling terminal and
// standard input and error; standard output too, unless `output_apart`
// (the keys then travel over the socket).
class ClientOnPty {
 public:
  ClientOnPty(const Sandbox& sandbox, const std::vector<std::string>& args, bool output_apart) {
    const PtyChild child = spawn_client_on_pty(sandbox, args, output_apart);
    master_ = child.master;
    slave_ = child.slave;  // kept: the keys left in the terminal stay countable
    pid_ = child.pid;
  }
  ~ClientOnPty() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  /// Types `keys` from another thread, as fast as the terminal takes them
  /// (a few KiB a write, so written() follows).
  void type_async(std::string keys) {
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    writer_ = std::thread([this, keys = std::move(keys)] {
      std::string_view left = keys;
      while (!left.empty() && !stop_) {
        const ssize_t n = ::write(master_, left.data(), std::min<std::size_t>(left.size(), 4096));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          pollfd p{master_, POLLOUT, 0};
          ::poll(&p, 1, 50);
          continue;
        }
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
        written_ += static_cast<std::size_t>(n);
      }
      typed_ = left.empty();
    });
  }
  bool typed() const { return typed_; }
  /// Bytes the terminal took so far.
  std::size_t written() const { return written_; }
  /// Everything typed was read off the terminal (by the client or the
  /// daemon).
  bool read_off() const {
    int waiting = -1;
    return typed_ && ::ioctl(slave_, FIONREAD, &waiting) == 0 && waiting == 0;
  }
  void kill() {
    int status = 0;
    ::kill(pid_, SIGKILL);
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
  }
  void join_typing() {
    if (writer_.joinable()) writer_.join();
  }
  void type(std::string_view keys) {
    pollfd p{master_, POLLOUT, 0};
    ::poll(&p, 1, 20000);
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }

  /// Reads what the terminal shows until `done` holds or `deadline` passes.
  bool read_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buffer[65536];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
        if (shown_.size() > 1024 * 1024) shown_.erase(0, shown_.size() - 65536);
      }
    }
    return true;
  }
  bool shows(std::string_view text, std::chrono::milliseconds deadline = 20s) {
    return read_until([&] { return shown_.find(text) != std::string::npos; }, deadline);
  }
  bool exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return status_.has_value();
  }
  const std::string& shown() const { return shown_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  pid_t pid_ = -1;
  std::thread writer_;
  std::atomic<bool> typed_{false};
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> stop_{false};
  std::optional<int> status_;
  std::string shown_;
};

class LargePaste : public ::testing::TestWithParam<bool> {
 protected:
  bool output_apart() const { return GetParam(); }
  /// The number of clients attached to `tab` is `clients`.
  bool attached(const std::string& tab, int clients) {
    return wait_until([&] {
      const std::string out = sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
      return out.find("\"name\":\"" + tab + "\"") != std::string::npos &&
             out.find("\"attached_clients\":" + std::to_string(clients)) != std::string::npos;
    });
  }
  Sandbox sandbox;
};

TEST_P(LargePaste, A64MiBBracketedPasteReachesASlowReaderWholeWithItsClosingMark) {
  if (auto options = e2e::asan_options_for_memory_bounds()) sandbox.set_env("ASAN_OPTIONS", *options);
  const std::string paste = std::string("\x1b[200~") + paste_body(64 * kMiB) + "\x1b[201~";
  const fs::path out = sandbox.dir() / "received";
  const fs::path ready = sandbox.dir() / "ready";
  // Takes nothing for a while, then everything.
  const std::string program =
      fmt::format("stty raw -echo -iexten; printf '\\033[?2004h'; touch {}; sleep 3; head -c {} > {}; exec sleep 1000",
                  ready.string(), paste.size(), out.string());
  ClientOnPty client(sandbox, {"tab", "attach", "slowpaste", "--", "/bin/sh", "-c", program}, output_apart());
  ASSERT_TRUE(client.read_until([&] { return fs::exists(ready); }, 20s)) << client.shown();
  const auto daemon = sandbox.daemon_pid();
  ASSERT_TRUE(daemon);
  const std::size_t peak_before = e2e::process_memory(*daemon, "VmHWM");

  client.type_async(paste);
  ASSERT_TRUE(
      client.read_until([&] { return client.typed() && fs::exists(out) && fs::file_size(out) == paste.size(); }, 180s))
      << (fs::exists(out) ? fs::file_size(out) : 0) << " of " << paste.size() << " bytes arrived";
  const std::string received = read_whole(out);
  EXPECT_TRUE(received == paste) << "the paste arrived changed: " << received.size() << " bytes";
  EXPECT_TRUE(received.ends_with("\x1b[201~"));
  // Held back, not piled up: far less than the paste.
  if (e2e::kMemoryBoundsHold) {
    EXPECT_LT(e2e::process_memory(*daemon, "VmHWM"), peak_before + 40 * kMiB) << "peak before: " << peak_before;
  }
  EXPECT_FALSE(client.exited()) << client.shown();
}

TEST_P(LargePaste, TheDetachKeyBehindAPasteTheProgramDoesNotReadStillDetaches) {
  const fs::path ready = sandbox.dir() / "ready";
  const std::string program = fmt::format("stty raw -echo -iexten; touch {}; exec sleep 1000", ready.string());
  ClientOnPty client(sandbox, {"tab", "attach", "stuckpaste", "--", "/bin/sh", "-c", program}, output_apart());
  ASSERT_TRUE(client.read_until([&] { return fs::exists(ready); }, 20s)) << client.shown();
  // More than the program's input may hold, less than that and what the
  // reader of the keys keeps aside.
  client.type_async(std::string("\x1b[200~") + paste_body(pty::kInputHoldBytes + 64 * 1024) + "\x1b[201~");
  ASSERT_TRUE(client.read_until([&] { return client.typed(); }, 60s)) << "the paste was not taken";
  client.join_typing();
  client.type("\x1c");
  ASSERT_TRUE(client.shows("[detached — session ")) << client.shown();
  EXPECT_TRUE(client.read_until([&] { return client.exited(); }, 20s));
  EXPECT_TRUE(attached("stuckpaste", 0)) << sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
}

// A paste just above the program's input hold, typed while the program
// reads nothing; then it reads exactly the paste. With `kill_client`, the
// client is killed once every key was read off the terminal, before the
// program reads: what the daemon read was typed into the session and
// still arrives. (The client road has no such case: keys the client had
// read and not yet sent die with it.)
struct AboveTheHold {
  const char* name;
  std::size_t above;
  bool kill_client;
};

class PasteAboveTheHold : public ::testing::TestWithParam<std::tuple<bool, AboveTheHold>> {
 protected:
  Sandbox sandbox;
};

TEST_P(PasteAboveTheHold, ArrivesWholeWithNoKeyAfterIt) {
  const auto [output_apart, about] = GetParam();
  const std::string paste = std::string("\x1b[200~") + paste_body(pty::kInputHoldBytes + about.above) + "\x1b[201~";
  const fs::path out = sandbox.dir() / "received";
  const fs::path ready = sandbox.dir() / "ready";
  const fs::path go = sandbox.dir() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const std::string program = fmt::format(
      "stty raw -echo -iexten; printf '\\033[?2004h'; touch {}; head -c 1 {} >/dev/null; head -c {} > {}; "
      "exec sleep 1000",
      ready.string(), go.string(), paste.size(), out.string());
  ClientOnPty client(sandbox, {"tab", "attach", "heldpaste", "--", "/bin/sh", "-c", program}, output_apart);
  ASSERT_TRUE(client.read_until([&] { return fs::exists(ready); }, 20s)) << client.shown();

  client.type_async(paste);
  // Everything read off the terminal, or (a paste too large for that while
  // the program reads nothing) well past the hold.
  ASSERT_TRUE(client.read_until(
      [&] { return client.read_off() || client.written() >= pty::kInputHoldBytes + 128 * 1024; }, 60s))
      << client.written() << " of " << paste.size() << " bytes typed";
  if (about.kill_client) {
    // Read twice: keys on their way into the terminal's buffer are not
    // counted yet.
    ASSERT_TRUE(client.read_until([&] { return client.read_off(); }, 1s));
    ASSERT_TRUE(client.read_until([&] { return client.read_off(); }, 1s));
    client.kill();
  }
  { std::ofstream(go) << "g"; }
  ASSERT_TRUE(client.read_until([&] { return fs::exists(out) && fs::file_size(out) == paste.size(); }, 60s))
      << (fs::exists(out) ? fs::file_size(out) : 0) << " of " << paste.size() << " bytes arrived";
  EXPECT_TRUE(read_whole(out) == paste) << "the paste arrived changed";
}

void PrintTo(const AboveTheHold& about, std::ostream* out) { *out << about.name; }

const AboveTheHold kAboveTheHold[] = {
    {"40KiB", 40 * 1024, false},
    {"100KiB", 100 * 1024, false},
    {"300KiB", 300 * 1024, false},
    {"40KiBThenTheClientKilled", 40 * 1024, true},
    {"100KiBThenTheClientKilled", 100 * 1024, true},
};

std::string above_the_hold_name(const ::testing::TestParamInfo<std::tuple<bool, AboveTheHold>>& info) {
  return std::string(std::get<0>(info.param) ? "TheClient_" : "TheDaemon_") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(KeysReadByTheDaemon, PasteAboveTheHold,
                         ::testing::Combine(::testing::Values(false), ::testing::ValuesIn(kAboveTheHold)),
                         above_the_hold_name);
INSTANTIATE_TEST_SUITE_P(KeysReadByTheClient, PasteAboveTheHold,
                         ::testing::Combine(::testing::Values(true),
                                            ::testing::ValuesIn(kAboveTheHold, kAboveTheHold + 3)),
                         above_the_hold_name);

INSTANTIATE_TEST_SUITE_P(KeysReadBy, LargePaste, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TheClient" : "TheDaemon"; });

}  // namespace
}  // namespace plaxon::e2e_client
