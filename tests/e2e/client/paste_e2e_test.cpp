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
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "memory_bounds.hpp"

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
    int slave = -1;
    winsize size{30, 100, 0, 0};
    if (::openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
    std::vector<std::string> argv = {(bin_dir() / "plaxon").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = sandbox.env();
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 2);
      if (output_apart) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
      } else {
        ::dup2(slave, 1);
      }
      ::close(master_);
      if (slave > 2) ::close(slave);
      ::chdir(sandbox.dir().c_str());
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(slave);
  }
  ~ClientOnPty() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (writer_.joinable()) writer_.join();
    if (master_ >= 0) ::close(master_);
  }

  /// Types `keys` from another thread, as fast as the terminal takes them.
  void type_async(std::string keys) {
    writer_ = std::thread([this, keys = std::move(keys)] {
      std::string_view left = keys;
      while (!left.empty()) {
        const ssize_t n = ::write(master_, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
      }
      typed_ = true;
    });
  }
  bool typed() const { return typed_; }
  void join_typing() {
    if (writer_.joinable()) writer_.join();
  }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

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
  pid_t pid_ = -1;
  std::thread writer_;
  std::atomic<bool> typed_{false};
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
  const std::string program = fmt::format(
      "stty raw -echo -iexten; printf '\\033[?2004h'; touch {}; sleep 3; head -c {} > {}; exec sleep 1000",
      ready.string(), paste.size(), out.string());
  ClientOnPty client(sandbox, {"tab", "attach", "slowpaste", "--", "/bin/sh", "-c", program}, output_apart());
  ASSERT_TRUE(client.read_until([&] { return fs::exists(ready); }, 20s)) << client.shown();
  const auto daemon = sandbox.daemon_pid();
  ASSERT_TRUE(daemon);
  const std::size_t peak_before = e2e::process_memory(*daemon, "VmHWM");

  client.type_async(paste);
  ASSERT_TRUE(client.read_until(
      [&] { return client.typed() && fs::exists(out) && fs::file_size(out) == paste.size(); }, 180s))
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
  client.type_async(std::string("\x1b[200~") + paste_body(4 * kMiB + 64 * 1024) + "\x1b[201~");
  ASSERT_TRUE(client.read_until([&] { return client.typed(); }, 60s)) << "the paste was not taken";
  client.join_typing();
  client.type("\x1c");
  ASSERT_TRUE(client.shows("[detached — session ")) << client.shown();
  EXPECT_TRUE(client.read_until([&] { return client.exited(); }, 20s));
  EXPECT_TRUE(attached("stuckpaste", 0)) << sandbox.plaxon({"tab", "ls", "--all", "--json"}).out;
}

INSTANTIATE_TEST_SUITE_P(KeysReadBy, LargePaste, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TheClient" : "TheDaemon"; });

}  // namespace
}  // namespace plaxon::e2e_client
