// `plaxon tab attach` on a real terminal through handoffs: the test is the
// user's terminal (the master of a pty whose slave is the client's
// controlling terminal) and types tokens at a steady pace while the daemon
// is handed to a new image again and again. The client attaches again by
// itself each time, says so, and every token reaches the program, in
// order. Both ways the keys may go: the daemon reading the terminal
// itself, and the client reading it (its output elsewhere).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "program_state.hpp"

namespace plaxon::e2e_client {
namespace {

using test::pid_in;
using test::still_runs;

using namespace std::chrono_literals;

constexpr std::string_view kReattached = "reattached to ";

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// `plaxon` on a new pty (its controlling terminal, standard input and
// error; standard output too unless `output_apart`). What the terminal
// shows is read all along, so the client never waits to write.
class TerminalClient {
 public:
  TerminalClient(const Sandbox& sandbox, const std::vector<std::string>& args, bool output_apart) {
    const PtyChild child = spawn_client_on_pty(sandbox, args, output_apart);
    master_ = child.master;
    pid_ = child.pid;
    if (master_ < 0) return;
    ::close(child.slave);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] {
      char buffer[65536];
      std::string tail;  // the end of the last read, for a message it cut
      while (!stop_) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return;
        tail.append(buffer, static_cast<std::size_t>(n));
        reattached_ += count_of(tail, kReattached);
        tail.erase(0, tail.size() - std::min(tail.size(), kReattached.size() - 1));
        std::lock_guard lock(mutex_);
        last_.append(buffer, static_cast<std::size_t>(n));
        attached_ = attached_ || last_.find("[attached to ") != std::string::npos;
        last_.erase(0, last_.size() - std::min<std::size_t>(last_.size(), 2048));
      }
    });
  }
  ~TerminalClient() {
    if (!exited()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }

  /// Types `keys` as the terminal takes them; false when it took none for
  /// 20 s.
  bool type(std::string_view keys) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!keys.empty()) {
      const ssize_t n = ::write(master_, keys.data(), keys.size());
      if (n > 0) {
        keys.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
      if (std::chrono::steady_clock::now() > until) return false;
      pollfd p{master_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return true;
  }
  /// The times the client said it attached again.
  std::size_t reattached() const { return reattached_; }
  /// The client said it is attached.
  bool attached() {
    std::lock_guard lock(mutex_);
    return attached_;
  }
  /// The end of what the terminal showed.
  std::string shown() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  bool exited() {
    if (!status_ && pid_ > 0 && ::waitpid(pid_, &wait_status_, WNOHANG) == pid_) status_ = wait_status_;
    return status_.has_value() || pid_ <= 0;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  int wait_status_ = 0;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reattached_{0};
  std::mutex mutex_;
  std::string last_;
  bool attached_ = false;
};

class AttachThroughHandoffs : public ::testing::TestWithParam<bool> {
 protected:
  Sandbox sandbox;
};

TEST_P(AttachThroughHandoffs, TheClientAttachesAgainByItselfAndEveryTokenArrivesInOrder) {
  const fs::path out = sandbox.dir() / "typed";
  const fs::path ready = sandbox.dir() / "ready";
  const std::string program =
      fmt::format("stty raw -echo -iexten; touch {}; exec cat > {}", ready.string(), out.string());
  TerminalClient client(sandbox, {"tab", "attach", "typist", "--", "/bin/sh", "-c", program}, GetParam());
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready) && client.attached(); })) << client.shown();

  // A token every half millisecond, through every handoff. What the
  // terminal took counts as typed.
  std::atomic<int> tokens{0};
  std::string sent;
  std::jthread typist([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const std::string token = fmt::format("k{:07d} ", tokens.load());
      if (!client.type(token)) return;
      sent += token;
      ++tokens;
      std::this_thread::sleep_for(500us);
    }
  });
  constexpr std::size_t kHandoffs = 4;
  for (std::size_t round = 1; round <= kHandoffs; ++round) {
    const int before = tokens;
    ASSERT_TRUE(wait_until([&] { return tokens >= before + 200; }));
    const auto handed = sandbox.plaxon({"server", "handoff"});
    ASSERT_EQ(handed.status, 0) << handed.out << handed.err;
    ASSERT_TRUE(wait_until([&] { return client.reattached() >= round || client.exited(); }));
    ASSERT_EQ(client.reattached(), round) << "the client did not attach again by itself after handoff " << round
                                          << "; the terminal showed: " << client.shown();
  }
  const int before = tokens;
  ASSERT_TRUE(wait_until([&] { return tokens >= before + 200; }));
  typist.request_stop();
  typist.join();
  ASSERT_GT(tokens, 0);
  const std::string last = fmt::format("k{:07d} ", tokens - 1);
  ASSERT_TRUE(wait_until([&] { return read_whole(out).find(last) != std::string::npos; }))
      << read_whole(out).size() << " of " << sent.size() << " bytes arrived";
  const std::string got = read_whole(out);
  std::size_t missing = 0;
  for (int n = 0; n < tokens; ++n)
    if (got.find(fmt::format("k{:07d} ", n)) == std::string::npos) ++missing;
  EXPECT_EQ(missing, 0u) << "of " << tokens << " tokens";
  EXPECT_TRUE(got == sent) << "every token once, in order: " << got.size() << " of " << sent.size() << " bytes";
  EXPECT_FALSE(client.exited());
}

INSTANTIATE_TEST_SUITE_P(KeysReadBy, AttachThroughHandoffs, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TheClient" : "TheDaemon"; });

// A handoff that fails before the exec leaves the daemon serving as before:
// the attached client says the upgrade did not happen and that it is still
// attached, and its window title says the same; `server handoff` says why.
TEST(AbortedHandoff, TheAttachedClientSaysTheUpgradeDidNotHappen) {
  Sandbox sandbox;
  sandbox.set_env("PLAXOND_HANDOFF_FAIL_AFTER_CARRY", "0");
  const fs::path ready = sandbox.dir() / "ready";
  TerminalClient client(
      sandbox, {"tab", "attach", "typist", "--", "/bin/sh", "-c", "touch " + ready.string() + "; exec cat"}, false);
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready) && client.attached(); })) << client.shown();
  const auto handed = sandbox.plaxon({"server", "handoff"});
  EXPECT_NE(handed.status, 0);
  EXPECT_NE(
      handed.err.find("the handoff did not happen: packing the handoff blob: PLAXOND_HANDOFF_FAIL_AFTER_CARRY is set"),
      std::string::npos)
      << handed.err;
  ASSERT_TRUE(wait_until([&] { return client.shown().find("still attached to typist") != std::string::npos; }))
      << client.shown();
  const std::string shown = client.shown();
  EXPECT_NE(shown.find("[plaxond was not replaced — the upgrade did not happen (packing the handoff blob: "
                       "PLAXOND_HANDOFF_FAIL_AFTER_CARRY is set); still attached to typist"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("typist — still attached; the upgrade did not happen"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("replaced by a new build"), std::string::npos) << shown;
  EXPECT_FALSE(client.exited());
}

// A handoff to a program that answers the probe but is no plaxond: the
// process ends with the sessions. The attached client says its session is
// lost as `server handoff` does, not once its time to attach again is out
// (15 s).
TEST(LostHandoff, TheAttachedClientSaysTheSessionIsLostWhenServerHandoffDoes) {
  Sandbox sandbox;
  const fs::path ready = sandbox.dir() / "ready";
  TerminalClient client(
      sandbox, {"tab", "attach", "typist", "--", "/bin/sh", "-c", "touch " + ready.string() + "; exec cat"}, false);
  ASSERT_TRUE(wait_until([&] { return fs::exists(ready) && client.attached(); })) << client.shown();
  const fs::path impostor = sandbox.dir() / "impostor";
  std::ofstream(impostor) << "#!/bin/sh\necho 'plaxond-handoff 1'\n";
  fs::permissions(impostor, fs::perms::owner_all);
  const auto handed = sandbox.plaxon({"server", "handoff", "--binary", impostor.string()});
  EXPECT_NE(handed.status, 0);
  EXPECT_NE(handed.err.find("the sessions it held are lost"), std::string::npos) << handed.err;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (client.shown().find("it is lost") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(client.shown().find("but no daemon holds session "), std::string::npos) << client.shown();
  EXPECT_NE(client.shown().find(" now — it is lost]"), std::string::npos) << client.shown();
}

// The failed start spoils the second carried terminal, so the image the
// sessions go back to refuses that session. Each message counts it lost,
// with the reason: `server handoff`, the log, and the attached client, as
// `server handoff` answers. Its program ignores SIGHUP and is ended all the
// same, and buried; the other session serves on and takes keys.
TEST(LostHandoff, ASessionTheGivenBackImageRefusesIsLostEverywhereAndItsProgramEnded) {
  Sandbox sandbox;
  sandbox.set_env("PLAXOND_TEST_START_FAULT", "spoil-second");
  struct Attached {
    std::string name;
    fs::path pid_file;
    std::unique_ptr<TerminalClient> client;
  };
  std::vector<Attached> sessions;
  for (const std::string name : {"first", "second"}) {
    const fs::path pid_file = sandbox.dir() / (name + ".pid");
    const std::string program = fmt::format("trap '' HUP; echo $$ > {}.tmp; mv {}.tmp {}; exec sleep 1000",
                                            pid_file.string(), pid_file.string(), pid_file.string());
    auto client = std::make_unique<TerminalClient>(
        sandbox, std::vector<std::string>{"tab", "attach", name, "--", "/bin/sh", "-c", program}, false);
    ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file) && client->attached(); })) << client->shown();
    sessions.push_back({name, pid_file, std::move(client)});
  }
  const auto handed = sandbox.plaxon({"server", "handoff", "--binary", PLAXON_FAULTY_DAEMON});
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_NE(handed.status, 0);
  EXPECT_NE(handed.err.find("the handoff did not happen: plaxond "), std::string::npos) << handed.err;
  EXPECT_NE(handed.err.find("1 of 2 session(s) back"), std::string::npos) << handed.err;
  // "session ID is lost (adopting session: descriptor N is not a terminal)"
  const auto named = handed.err.find("; session ");
  ASSERT_NE(named, std::string::npos) << handed.err;
  const auto id_end = handed.err.find(" is lost (adopting session: descriptor ", named);
  ASSERT_NE(id_end, std::string::npos) << handed.err;
  EXPECT_NE(handed.err.find(" is not a terminal)", id_end), std::string::npos) << handed.err;
  const std::string lost_id = handed.err.substr(named + 10, id_end - named - 10);

  // Whichever client says it is lost is the lost session's, within a
  // moment of the answer; the other is still attached.
  std::size_t lost = sessions.size();
  while (lost == sessions.size() && std::chrono::steady_clock::now() < answered + 3s) {
    for (std::size_t i = 0; i < sessions.size(); ++i)
      if (sessions[i].client->shown().find("it is lost]") != std::string::npos) lost = i;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_LT(lost, sessions.size()) << "no attached client said its session is lost: " << sessions[0].client->shown()
                                   << "\n---\n"
                                   << sessions[1].client->shown();
  const Attached& gone = sessions[lost];
  const Attached& kept = sessions[1 - lost];
  EXPECT_NE(gone.client->shown().find("no daemon holds session " + lost_id + " now"), std::string::npos)
      << gone.client->shown();
  ASSERT_TRUE(wait_until([&] { return kept.client->shown().find("still attached to") != std::string::npos; }))
      << kept.client->shown();

  const fs::path log = sandbox.socket().parent_path() / "plaxond.log";
  EXPECT_TRUE(wait_until([&] {
    const std::string text = read_whole(log);
    return text.find("; 1 of 2 session(s) back on plaxond") != std::string::npos &&
           text.find("session " + lost_id + " is lost: adopting session: descriptor ") != std::string::npos;
  })) << read_whole(log);

  const int program = pid_in(gone.pid_file);
  EXPECT_TRUE(wait_until([&] { return !still_runs(program); }))
      << "the lost session's program " << program << " runs on, held by nobody";
  EXPECT_TRUE(still_runs(pid_in(kept.pid_file)));
  const fs::path tombstones = sandbox.socket().parent_path() / "tombstones.json";
  EXPECT_TRUE(wait_until([&] {
    const std::string text = read_whole(tombstones);
    return text.find(lost_id) != std::string::npos && text.find("daemon_lost") != std::string::npos;
  })) << read_whole(tombstones);

  // The other session takes keys: its terminal echoes them.
  ASSERT_TRUE(kept.client->type("still-here"));
  EXPECT_TRUE(wait_until([&] { return kept.client->shown().find("still-here") != std::string::npos; }))
      << kept.client->shown();
  EXPECT_FALSE(kept.client->exited());
}

}  // namespace
}  // namespace plaxon::e2e_client
