// plaxond handing its sessions to a copy of itself in the same process:
// pids, screens, replayed output and queued input survive; a binary that
// fails the probe is refused; a failure after carrying puts everything back.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include <sys/socket.h>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "proc/spawn.hpp"
#include "program_state.hpp"
#include "protocol/control.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::e2e {
namespace {

using test::pid_in;
using test::still_runs;

namespace ctl = protocol::control;
using protocol::Control;

const std::vector<std::string> kCaps = {"events", "send_wait", "handoff"};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The typists' tokens, and how many of the first `count` are not in `got`.
std::string token_text(int n) { return fmt::format("k{:07d} ", n); }
std::size_t missing_tokens(const std::string& got, int count) {
  std::size_t missing = 0;
  for (int n = 0; n < count; ++n)
    if (got.find(token_text(n)) == std::string::npos) ++missing;
  return missing;
}

class Handoff : public DaemonTest {
 protected:
  // A copy of the daemon binary to hand off to.
  fs::path next_binary() {
    const fs::path dir = root_ / "next";
    fs::create_directories(dir);
    const fs::path copy = dir / "plaxond";
    fs::copy_file(fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxond", copy, fs::copy_options::overwrite_existing);
    return copy;
  }

  Control request_handoff(const std::string& binary) {
    Client c = client(kCaps);
    ctl::Handoff request{binary, ++next_seq_};
    return c.request(Control(request), *request.seq);
  }

  std::map<std::string, std::int32_t> pids() {
    auto listed = list_until([](const ctl::Sessions&) { return true; });
    std::map<std::string, std::int32_t> out;
    if (listed)
      for (const auto& s : listed->sessions) out[s.id] = s.pid;
    return out;
  }

  // What a session is, as a list shows it (not who is attached, nor what
  // the foreground probe saw last).
  std::map<std::string, std::string> sessions() {
    auto listed = list_until([](const ctl::Sessions&) { return true; });
    std::map<std::string, std::string> out;
    if (listed)
      for (const auto& s : listed->sessions)
        out[s.id] = fmt::format("pid={} name={} cwd={} command={} size={}x{} created={} alive={} status={} title={}",
                                s.pid, s.name, s.cwd, s.command, s.rows, s.cols, s.created_unix, s.alive, s.status,
                                s.title.value_or("-"));
    return out;
  }

  protocol::View arrangement() {
    Client c = client({"view"});
    ctl::View request{++next_seq_};
    auto reply = c.request(Control(request), *request.seq);
    auto* state = reply.get_if<ctl::ViewState>();
    EXPECT_NE(state, nullptr) << protocol::control_to_json(reply);
    return state ? state->view : protocol::View{};
  }

  void set_status(const std::string& id, const std::string& status) {
    Client c = client();
    ctl::SetStatus report;
    report.id = id;
    report.status = status;
    report.seq = ++next_seq_;
    auto reply = c.request(Control(report), *report.seq);
    ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  }

  void send_input(const std::string& id, const std::string& bytes) {
    Client c = client();
    ctl::Send send;
    send.id = id;
    send.data.assign(bytes.begin(), bytes.end());
    send.seq = ++next_seq_;
    auto reply = c.request(Control(send), *send.seq);
    ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  }

  // The replayed output of a raw attachment once it contains `marker`.
  std::string replay(const std::string& id, std::string_view marker) {
    Client c = attach(id, protocol::AttachMode::observe);
    EXPECT_TRUE(c.expect_output(marker)) << id << ": " << c.output();
    return c.output();
  }

  // The screen as a snapshot with its cells (as grid clients get it).
  std::optional<protocol::SnapshotPayload> screen(const std::string& id) {
    Client c = connect();
    auto ok = c.hello({"snapshot", "grid_diff"});
    EXPECT_EQ(ok.caps, (std::vector<std::string>{"snapshot", "grid_diff"}));
    ctl::Attach request;
    request.target = id;
    request.mode = protocol::AttachMode::observe;
    request.seq = ++next_seq_;
    c.send(Control(request));
    while (auto frame = c.next())
      if (auto* snapshot = frame->get<protocol::Snapshot>()) return *snapshot;
    ADD_FAILURE() << "no snapshot for " << id;
    return std::nullopt;
  }

  // The daemon that fails every handoff `after_ms` after the carry (its
  // own fault setting).
  void start_failing_after_carry(int after_ms) {
    extra_env_.push_back(fmt::format("PLAXOND_HANDOFF_FAIL_AFTER_CARRY={}", after_ms));
    start();
  }

  // A start of the new image that fails: the faults its build reads, the
  // reason it gives, the address-space limit (prlimit's --as) of a wrapper
  // that runs it, whether the previous image cannot run either, and
  // whether the image that hands over reads the faults too.
  struct FailedStart {
    std::vector<std::string> faults;
    std::string reason;
    std::string address_space = {};
    bool lost = false;
    /// The image that hands the sessions over is the faulty build too.
    bool handing_faulty = false;
    /// The daemon's standard error (with Stderr::pipe the faulty image
    /// fills it: PLAXOND_TEST_START_FAULT=fill-stderr).
    Stderr err = Stderr::file;
  };
  // Defined below, beside the tests that use it.
  void expect_sessions_given_back(const FailedStart& start);

  bool stderr_has(std::string_view text) {
    return eventually([&] { return daemon_stderr().find(text) != std::string::npos; });
  }
};

constexpr std::size_t kQueued = 300000;

std::string queued_input() {
  std::string bytes(kQueued, 'a');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return bytes;
}

TEST_F(Handoff, SessionsSurviveInTheSameProcess) {
  start();
  const std::string dir = root_.string();
  const std::string full = create({"/bin/sh", "-c",
                                   "printf '\\033]2;handoff-title\\007\\033[?1049h\\033[H\\033[2Jfull-screen"
                                   "\\033[5;10Hsecond-line'; exec sleep 1000"});
  const std::string scroll = create({"/bin/sh", "-c", "seq 1 3000; printf scroll-end; exec sleep 1000"});
  const std::string slow =
      create({"/bin/sh", "-c",
              "stty raw -echo; printf reader-ready; while [ ! -e " + dir + "/go ]; do sleep 0.05; done; head -c " +
                  std::to_string(kQueued) + " > " + dir + "/received; printf reader-done; exec sleep 1000"});
  replay(full, "second-line");
  replay(scroll, "scroll-end");
  replay(slow, "reader-ready");
  // More than the terminal holds: most of it waits in the daemon.
  const std::string input = queued_input();
  for (std::size_t at = 0; at < input.size(); at += 100000) send_input(slow, input.substr(at, 100000));

  set_status(scroll, "needs_you");
  ASSERT_TRUE(list_until([&](const ctl::Sessions& listed) {
    for (const auto& s : listed.sessions)
      if (s.id == full && s.title == "handoff-title") return true;
    return false;
  }));
  const auto before = sessions();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_NE(before.at(scroll).find("status=needs_you"), std::string::npos) << before.at(scroll);
  const auto screen_before = screen(full);
  const protocol::View view_before = arrangement();
  const fs::path next = next_binary();

  auto reply = request_handoff(next.string());
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  ASSERT_TRUE(stderr_has("complete — 3 session(s) carried")) << daemon_stderr();

  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the daemon kept its pid";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe"), next);
  EXPECT_EQ(sessions(), before) << "pids, names, sizes, statuses and titles came along";
  EXPECT_EQ(arrangement(), view_before);
  EXPECT_TRUE(fs::exists(state_dir_ / "view.json"));

  ASSERT_TRUE(screen_before);
  {
    auto screen_after = screen(full);
    ASSERT_TRUE(screen_after);
    EXPECT_FALSE(screen_before->cells.empty());
    EXPECT_EQ(screen_after->cells, screen_before->cells);
    EXPECT_EQ(screen_after->cursor_x, screen_before->cursor_x);
    EXPECT_EQ(screen_after->cursor_y, screen_before->cursor_y);
    EXPECT_EQ(screen_after->alt_screen, screen_before->alt_screen);
    EXPECT_EQ(screen_after->title, screen_before->title);
  }
  EXPECT_NE(replay(full, "second-line").find("full-screen"), std::string::npos);
  const std::string scrolled = replay(scroll, "scroll-end");
  EXPECT_NE(scrolled.find("1\r\n2\r\n3\r\n"), std::string::npos) << "the whole ring came along";
  EXPECT_NE(scrolled.find("2999\r\n3000\r\n"), std::string::npos);

  std::ofstream(root_ / "go") << "";
  Client reader = attach(slow, protocol::AttachMode::observe);
  EXPECT_TRUE(reader.expect_output("reader-done")) << reader.output();
  EXPECT_TRUE(read_text(root_ / "received") == input) << "queued input arrived whole and in order";

  for (const auto& id : {full, scroll, slow}) attach(id);  // the "attached" reply is checked
}

// The new image serves: it holds no descriptor of the previous one, which
// only a start that fails runs again.
TEST_F(Handoff, WithoutSessionsTheListenerCarriesOver) {
  start();
  auto reply = request_handoff(next_binary().string());
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  ASSERT_TRUE(stderr_has("complete — 0 session(s) carried")) << daemon_stderr();
  const fs::path previous = fs::canonical(daemon_);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec), previous) << fd.path();
  }
  EXPECT_FALSE(create({"/bin/sh", "-c", "exec sleep 1000"}).empty());
  EXPECT_EQ(stop(), 0) << daemon_stderr();
  EXPECT_FALSE(fs::exists(socket_path_));
}

// The new image cannot reach the state directory: the carried sessions go
// on, and the log says what will not be recorded or saved.
TEST_F(Handoff, WithoutItsStateDirectoryTheNewImageKeepsTheSessionsAndSaysWhatIsNotSaved) {
  start();
  const auto id = create({"/bin/sh", "-c", "exec sleep 1000"});
  ASSERT_FALSE(id.empty());
  const fs::path state_home = root_ / "state";
  fs::remove_all(state_home);
  std::ofstream(state_home) << "not a directory";
  auto reply = request_handoff(next_binary().string());
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  ASSERT_TRUE(stderr_has("complete — 1 session(s) carried")) << daemon_stderr();
  const std::string log = daemon_stderr();
  EXPECT_NE(log.find("plaxond: the tombstone log did not open after the handoff: "), std::string::npos) << log;
  EXPECT_NE(log.find("plaxond: the view will not be saved: creating state dir " + (state_home / "plaxon").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(pids().count(id), 1u);
}

TEST_F(Handoff, RefusedBinaryChangesNothing) {
  start();
  const std::string id = create({"/bin/sh", "-c", "printf still-here; exec sleep 1000"});
  const auto before = pids();
  const fs::path other = root_ / "other-contract";
  std::ofstream(other) << "#!/bin/sh\necho 'plaxond-handoff 2'\n";
  fs::permissions(other, fs::perms::owner_all);
  struct Case {
    std::string binary;
    std::string message;
  };
  const Case cases[] = {
      {other.string(), other.string() + " cannot be handed off to: " + other.string() +
                           R"( speaks "plaxond-handoff 2" where this daemon speaks "plaxond-handoff 1")"},
      {"bin/plaxond", "bin/plaxond cannot be handed off to: bin/plaxond is not an absolute path"},
  };
  for (const auto& c : cases) {
    auto reply = request_handoff(c.binary);
    auto* error = reply.get_if<ctl::Error>();
    ASSERT_NE(error, nullptr) << protocol::control_to_json(reply);
    EXPECT_EQ(error->code, protocol::ErrorCode::denied);
    EXPECT_EQ(error->message, c.message);
  }
  EXPECT_EQ(pids(), before);
  replay(id, "still-here");
}

// Two ways a handoff fails after the sessions were carried: the injected
// failure while packing, and an exec that fails (the binary vanished after
// answering the probe), which reads the blob back.
TEST_F(Handoff, FailureAfterCarryingPutsEverySessionBack) {
  struct Case {
    const char* name;
    bool inject;
    std::string log;
  };
  const Case cases[] = {
      {"injected", true, "packing the handoff blob: PLAXOND_HANDOFF_FAIL_AFTER_CARRY is set"},
      {"exec fails", false, "exec " + (root_ / "vanishing").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_ = kDaemonProgram;
    extra_env_.clear();
    if (c.inject)
      start_failing_after_carry(0);
    else
      start();
    const std::string echo = create({"/bin/cat"});
    const std::string other = create({"/bin/sh", "-c", "printf other-output; exec sleep 1000"});
    replay(other, "other-output");
    const auto before = pids();
    const fs::path target = root_ / "vanishing";

    for (int round = 1; round <= 2; ++round) {  // the second is accepted: nothing stays busy
      if (c.inject) {
        fs::copy_file(next_binary(), target, fs::copy_options::overwrite_existing);
      } else {
        std::ofstream(target) << "#!/bin/sh\nrm -f \"$0\"\necho 'plaxond-handoff 1'\n";
        fs::permissions(target, fs::perms::owner_all);
      }
      auto reply = request_handoff(target.string());
      ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
      ASSERT_TRUE(eventually([&] {
        const std::string err = daemon_stderr();
        int n = 0;
        for (auto at = err.find("every session is still here"); at != std::string::npos;
             at = err.find("every session is still here", at + 1))
          ++n;
        return n == round;
      })) << daemon_stderr();
    }
    EXPECT_NE(daemon_stderr().find(c.log), std::string::npos) << daemon_stderr();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe"), fs::canonical(daemon_));
    EXPECT_EQ(pids(), before);

    Client typing = attach(echo);
    typing.send_data("ping-after-abort\n");
    EXPECT_TRUE(typing.expect_output("ping-after-abort")) << typing.output();
    EXPECT_NE(replay(other, "other-output").find("other-output"), std::string::npos);
    const std::uint64_t revision = arrangement().revision;
    EXPECT_FALSE(create({"/bin/sh", "-c", "exec sleep 1000"}).empty()) << "creating works again";
    EXPECT_GT(arrangement().revision, revision) << "the view is no longer frozen";
    EXPECT_EQ(stop(), 0);
    fs::remove(root_ / "daemon.err");
  }
}

// The daemon's fault setting: a handoff fails after the carry, once the
// pause it names (in milliseconds, when it is a number) is over; its error
// says the setting is set, and every session is back.
TEST_F(Handoff, TheFaultSettingFailsTheHandoffAfterTheCarry) {
  struct Case {
    std::string value;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {{"500", std::chrono::milliseconds(500)}, {"yes", std::chrono::milliseconds(0)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    extra_env_ = {"PLAXOND_HANDOFF_FAIL_AFTER_CARRY=" + c.value};
    start();
    const std::string id = create({"/bin/sh", "-c", "printf still-here; exec sleep 1000"});
    replay(id, "still-here");
    const auto before = pids();
    const auto began = std::chrono::steady_clock::now();
    const auto handed = run_plaxon({"server", "handoff", "--binary", next_binary().string()});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_NE(handed.status, 0) << handed.out << daemon_stderr();
    EXPECT_NE(handed.err.find("the handoff did not happen: packing the handoff blob: "
                              "PLAXOND_HANDOFF_FAIL_AFTER_CARRY is set"),
              std::string::npos)
        << handed.err;
    EXPECT_GE(took, c.at_least);
    ASSERT_TRUE(stderr_has("every session is still here")) << daemon_stderr();
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe"), fs::canonical(daemon_));
    EXPECT_EQ(pids(), before);
    EXPECT_NE(replay(id, "still-here").find("still-here"), std::string::npos);
    EXPECT_EQ(stop(), 0);
    fs::remove(root_ / "daemon.err");
  }
}

// Every aborted attempt puts the sessions back; what watched them before
// must not stay open behind them.
TEST_F(Handoff, AbortedAttemptsLeaveNoDescriptorsBehind) {
  start_failing_after_carry(0);
  for (int i = 0; i < 3; ++i) create({"/bin/sh", "-c", "exec sleep 1000"});
  const fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
  auto open_count = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(fds)) ++n;
    return n;
  };
  auto abort_once = [&](int round) {
    auto reply = request_handoff(next_binary().string());
    ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
    ASSERT_TRUE(eventually([&] {
      const std::string err = daemon_stderr();
      int n = 0;
      for (auto at = err.find("carrying on"); at != std::string::npos; at = err.find("carrying on", at + 1)) ++n;
      return n == round;
    })) << daemon_stderr();
  };
  abort_once(1);
  ASSERT_EQ(pids().size(), 3u);
  const std::size_t baseline = open_count();
  for (int round = 2; round <= 5; ++round) abort_once(round);
  ASSERT_EQ(pids().size(), 3u);
  EXPECT_TRUE(eventually([&] { return open_count() <= baseline; }))
      << open_count() << " descriptors open, " << baseline << " after the first attempt";
}

// A session whose program has exited and been reaped while something else
// still holds its terminal is served on, so it is carried too: put back
// after an abort, adopted by the new image.
TEST_F(Handoff, SessionWhoseProgramWasReapedIsCarried) {
  struct Case {
    const char* name;
    bool inject;
    std::string log;
  };
  const Case cases[] = {
      {"aborted", true, "every session is still here"},
      {"handed off", false, "complete — 2 session(s) carried"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_ = kDaemonProgram;
    extra_env_.clear();
    if (c.inject)
      start_failing_after_carry(0);
    else
      start();
    const fs::path bg = root_ / "bg.pid";
    fs::remove(bg);
    const std::string other = create({"/bin/sh", "-c", "printf other-output; exec sleep 1000"});
    const std::string gone =
        create({"/bin/sh", "-c", "trap '' HUP; sleep 1000 & echo $! > " + bg.string() + "; printf bg-started; exit 0"});
    replay(gone, "bg-started");
    const auto before = pids();
    struct KillBackground {
      fs::path file;
      ~KillBackground() {
        if (const int pid = std::atoi(read_text(file).c_str()); pid > 0) ::kill(pid, SIGKILL);
      }
    } cleanup{bg};
    ASSERT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(before.at(gone))); }))
        << "the shell was reaped";

    auto reply = request_handoff(next_binary().string());
    ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
    ASSERT_TRUE(stderr_has(c.log)) << daemon_stderr();
    EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << daemon_stderr();
    EXPECT_EQ(pids(), before) << daemon_stderr();
    EXPECT_NE(replay(other, "other-output").find("other-output"), std::string::npos);
    EXPECT_EQ(stop(), 0);
    fs::remove(root_ / "daemon.err");
  }
}

TEST_F(Handoff, UnreadableBlobEndsStartUp) {
  struct Case {
    std::string fd;
    std::string error;
  };
  const Case cases[] = {
      {"99", "Error: reading the handoff blob\n\nCaused by:\n    descriptor 99 is not open\n"},
      {"0",
       "Error: reading the handoff blob\n\nCaused by:\n    0: reading the handoff blob\n"
       "    1: unexpected end of file\n"},
  };
  for (const auto& c : cases) {
    auto result = run({"serve", "--handoff", c.fd});
    EXPECT_EQ(result.status, 1) << c.fd;
    EXPECT_EQ(result.err, c.error) << c.fd;
  }
}

}  // namespace
}  // namespace plaxon::e2e

namespace plaxon::e2e {
namespace {

// A list taken while sessions are being carried shows all of them or is a
// retryable refusal; never only those not carried yet.
TEST_F(Handoff, ListDuringAHandoffIsWholeOrRetryable) {
  start_failing_after_carry(300);
  constexpr std::size_t kSessions = 25;
  for (std::size_t i = 0; i < kSessions; ++i) create({"/bin/sh", "-c", "exec sleep 1000"});
  fs::copy_file(next_binary(), root_ / "aborting", fs::copy_options::overwrite_existing);

  Client lister = client(kCaps);
  Client asker = client(kCaps);
  ctl::Handoff handoff{(root_ / "aborting").string(), 2};
  asker.send(Control(handoff));
  std::size_t whole = 0, refused = 0;
  std::uint64_t seq = 1000;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (daemon_stderr().find("every session is still here") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << daemon_stderr();
    ++seq;
    auto reply = lister.request(Control(ctl::List{seq}), seq);
    if (auto* listed = reply.get_if<ctl::Sessions>()) {
      EXPECT_EQ(listed->sessions.size(), kSessions);
      ++whole;
    } else if (auto* error = reply.get_if<ctl::Error>()) {
      EXPECT_EQ(error->code, protocol::ErrorCode::busy) << error->message;
      EXPECT_TRUE(error->retryable);
      ++refused;
    } else {
      ADD_FAILURE() << protocol::control_to_json(reply);
      break;
    }
  }
  EXPECT_GT(whole + refused, 0u) << daemon_stderr();
  ++seq;
  auto after = lister.request(Control(ctl::List{seq}), seq);
  ASSERT_TRUE(after.is<ctl::Sessions>()) << protocol::control_to_json(after);
  EXPECT_EQ(after.get_if<ctl::Sessions>()->sessions.size(), kSessions);
}

// A typist on an attachment through several handoffs, as a client does it:
// told that the session is carried away, it sends nothing more, closes its
// side, and attaches again to the new image. Every token it sent arrives,
// in order: none is refused nor dropped with the old image's connections.
TEST_F(Handoff, KeysTypedThroughHandoffsAllArrive) {
  ::signal(SIGPIPE, SIG_IGN);  // a connection that ends under the typist fails its write
  start();
  const std::string out = (root_ / "typed").string();
  const std::string id = create({"/bin/sh", "-c", "stty raw -echo; printf typist-ready; exec cat > " + out});
  replay(id, "typist-ready");
  const fs::path next = next_binary();
  constexpr int kHandoffs = 4;
  std::string sent;
  int token = 0;
  for (int round = 0; round <= kHandoffs; ++round) {
    Client typist = attach(id, protocol::AttachMode::interact, true);
    std::atomic<bool> told{false};
    std::atomic<bool> write_failed{false};
    std::atomic<std::size_t> typed_bytes{0};  // read while the typist types
    std::string typed;
    std::thread keys([&] {
      while (!told) {
        const std::string t = token_text(token);
        if (!protocol::write_frame_fd(typist.fd(), protocol::FrameKind::Data,
                                      std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()))) {
          write_failed = true;
          return;
        }
        typed += t;
        typed_bytes = typed.size();
        ++token;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    if (round == kHandoffs) {
      // The last round types a while and ends on its own.
      while (typed_bytes < 2000 && !write_failed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      told = true;
      keys.join();
      sent += typed;
      break;
    }
    auto reply = request_handoff(next.string());
    ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
    auto notice = typist.expect_control([](const Control& c) {
      auto* e = c.get_if<ctl::Error>();
      return e && !e->re && e->code == protocol::ErrorCode::busy && e->retryable;
    });
    told = true;
    keys.join();
    sent += typed;
    ASSERT_TRUE(notice) << "no handoff notice in round " << round << "\n" << daemon_stderr();
    EXPECT_FALSE(write_failed) << "the old image closed the connection before the client did, round " << round;
    ::shutdown(typist.fd(), SHUT_WR);
    EXPECT_TRUE(typist.expect_closed());
    const std::string done = "complete — 1 session(s) carried";
    ASSERT_TRUE(eventually([&] {
      const std::string log = daemon_stderr();
      int seen = 0;
      for (auto at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) ++seen;
      return seen > round;
    })) << daemon_stderr();
  }
  // The last token went to a session that was not moving.
  ASSERT_TRUE(eventually([&] { return read_text(out).find(token_text(token - 1)) != std::string::npos; }))
      << read_text(out).size() << " of " << sent.size() << " bytes arrived";
  const std::string got = read_text(out);
  EXPECT_EQ(missing_tokens(got, token), 0u) << "of " << token << " tokens";
  EXPECT_TRUE(got == sent) << "every token, in order";
}

// Keys the daemon reads from a client's own terminal through handoffs: what
// the old image read goes with the session, the rest waits in the terminal
// for the new one; none is refused, as no client could send it again.
// Whether the client takes no part in the handoff or takes part and never
// closes its side, the old image reads on after the carry began.
TEST_F(Handoff, KeysReadFromTheClientsTerminalAllArrive) {
  start();
  const std::string out = (root_ / "typed").string();
  const std::string id = create({"/bin/sh", "-c", "stty raw -echo; printf typist-ready; exec cat > " + out});
  replay(id, "typist-ready");
  const fs::path next = next_binary();
  Terminal tty;
  ::fcntl(tty.master, F_SETFL, ::fcntl(tty.master, F_GETFL) | O_NONBLOCK);
  auto attach_handing = [&](bool carry) {
    ctl::Attach request;
    request.target = id;
    request.tty = true;
    request.carry = carry;
    Client c = attach(std::move(request), {"events", "send_wait", "snapshot", "local_tty"});
    send_tty(c, tty.slave, ++next_seq_);
    return c;
  };
  std::atomic<int> tokens{0};
  std::string sent;
  std::jthread typist([&](std::stop_token stop) {
    char shown[4096];
    while (!stop.stop_requested()) {
      std::string_view left;
      const std::string t = token_text(tokens);
      for (left = t; !left.empty() && !stop.stop_requested();) {
        while (::read(tty.master, shown, sizeof shown) > 0) {}
        const ssize_t n = ::write(tty.master, left.data(), left.size());
        if (n > 0) left.remove_prefix(static_cast<std::size_t>(n));
        if (n < 0) std::this_thread::sleep_for(1ms);  // nobody reads the terminal now
      }
      sent.append(t, 0, t.size() - left.size());
      if (left.empty()) ++tokens;
      std::this_thread::sleep_for(100us);
    }
  });
  int round = 0;
  for (const bool carry : {false, true}) {
    SCOPED_TRACE(carry ? "taking part, never closing" : "taking no part");
    Client c = attach_handing(carry);
    const int before = tokens;
    ASSERT_TRUE(eventually([&] { return tokens >= before + 100; }));
    auto reply = request_handoff(next.string());
    ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
    EXPECT_TRUE(c.expect_closed()) << "the old image ends its connections";
    ++round;
    const std::string done = "complete — 1 session(s) carried";
    ASSERT_TRUE(eventually([&] {
      const std::string log = daemon_stderr();
      int seen = 0;
      for (auto at = log.find(done); at != std::string::npos; at = log.find(done, at + 1)) ++seen;
      return seen >= round;
    })) << daemon_stderr();
  }
  Client last = attach_handing(false);
  const int before = tokens;
  ASSERT_TRUE(eventually([&] { return tokens >= before + 100; }));
  typist.request_stop();
  typist.join();
  ASSERT_TRUE(eventually([&] { return read_text(out).size() >= sent.size(); }))
      << read_text(out).size() << " of " << sent.size() << " bytes arrived";
  const std::string got = read_text(out);
  EXPECT_EQ(missing_tokens(got, tokens), 0u) << "of " << tokens << " tokens";
  EXPECT_TRUE(got == sent) << "every key, in order: " << got.size() << " of " << sent.size() << " bytes";
}

// A client that goes on typing after it was told of the handoff, past the
// time the old image reads attachments to their end, has that input
// refused; each refusal says which bytes of the attachment's input it
// was, so the client can tell them from what reached the program.
TEST_F(Handoff, InputRefusedDuringAHandoffIsNamedByItsPlace) {
  start_failing_after_carry(3000);
  const std::string out = (root_ / "typed").string();
  const std::string id = create({"/bin/sh", "-c", "stty raw -echo; printf typist-ready; exec cat > " + out});
  replay(id, "typist-ready");
  Client typist = attach(id);
  std::string sent;
  auto type = [&](int n) {
    const std::string token = fmt::format("t{:05d} ", n);
    typist.send_data(token);
    sent += token;
  };
  for (int n = 0; n < 10; ++n) type(n);
  auto reply = request_handoff(next_binary().string());
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  // Until the first refusal: one token every 10 ms.
  std::optional<ctl::Error> refused;
  for (int n = 10; !refused && n < 1000; ++n) {
    type(n);
    while (auto frame = typist.next(std::chrono::milliseconds(10))) {
      auto* control = frame->get<Control>();
      auto* error = control ? control->get_if<ctl::Error>() : nullptr;
      if (error && error->message.find("were not delivered") != std::string::npos) {
        refused = *error;
        break;
      }
    }
  }
  ASSERT_TRUE(refused) << daemon_stderr();
  EXPECT_EQ(refused->code, protocol::ErrorCode::busy);
  EXPECT_FALSE(refused->re);
  std::size_t count = 0, after = 0;
  ASSERT_EQ(std::sscanf(refused->message.c_str(),
                        "this session is being handed to a new daemon: %zu bytes of this attachment's input, after its "
                        "first %zu,",
                        &count, &after),
            2)
      << refused->message;
  EXPECT_EQ(count, 7u) << "one token";
  EXPECT_EQ(after % 7, 0u) << refused->message;
  ASSERT_LE(after + count, sent.size());
  // Put back: what came before the first refusal reached the program, and
  // nothing else.
  ASSERT_TRUE(stderr_has("every session is still here")) << daemon_stderr();
  ::shutdown(typist.fd(), SHUT_WR);
  ASSERT_TRUE(typist.expect_closed());
  send_input(id, "end");
  ASSERT_TRUE(eventually([&] { return read_text(out).ends_with("end"); })) << read_text(out).size();
  EXPECT_EQ(read_text(out), sent.substr(0, after) + "end");
}

}  // namespace
}  // namespace plaxon::e2e

namespace plaxon::e2e {
namespace {

// A client attached beside the writer (as a second writer, or observing)
// types all through a real `plaxon server handoff`, ignoring the notice:
// none of it reaches the program, while it is carried no more than before,
// and it is refused as live input is.
TEST_F(Handoff, OnlyTheWriterTypesWhileTheSessionIsCarried) {
  ::signal(SIGPIPE, SIG_IGN);
  for (const auto mode : {protocol::AttachMode::interact, protocol::AttachMode::observe}) {
    SCOPED_TRACE(mode == protocol::AttachMode::interact ? "second writer" : "observer");
    start();
    const std::string out = (root_ / "typed").string();
    fs::remove(out);
    const std::string id = create({"/bin/sh", "-c", "stty raw -echo; printf typist-ready; exec cat > " + out});
    replay(id, "typist-ready");
    Client writer = attach(id);
    writer.send_data("from-the-writer ");
    ASSERT_TRUE(eventually([&] { return read_text(out) == "from-the-writer "; })) << read_text(out);
    Client other = attach(id, mode);

    std::atomic<bool> done{false};
    std::atomic<int> typed{0};
    std::thread keys([&] {
      for (int n = 0; !done; ++n) {
        const std::string token = fmt::format("B{:05d} ", n);
        if (!protocol::write_frame_fd(other.fd(), protocol::FrameKind::Data,
                                      std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())))
          return;
        ++typed;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    while (typed < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto handed = run_plaxon({"server", "handoff", "--binary", next_binary().string()});
    done = true;
    keys.join();
    ASSERT_EQ(handed.status, 0) << handed.out << handed.err << daemon_stderr();

    send_input(id, "end");
    ASSERT_TRUE(eventually([&] { return read_text(out).ends_with("end"); })) << read_text(out);
    EXPECT_EQ(read_text(out), "from-the-writer end") << "no byte of the other client reached the program";
    EXPECT_EQ(stop(), 0);
    fs::remove(root_ / "daemon.err");
  }
}

// A session whose tab is closed as the handoff begins (its program ignores
// the hangup, so it is still ending while the others are carried) stays
// behind; the handoff carries the others.
TEST_F(Handoff, SessionEndingAsTheHandoffBeginsIsLeftOut) {
  start();
  const std::string kept = create({"/bin/sh", "-c", "printf kept-output; exec sleep 1000"});
  const std::string closing = create({"/bin/sh", "-c", "trap '' HUP; printf closing-ready; exec sleep 1000"});
  replay(kept, "kept-output");
  replay(closing, "closing-ready");
  const auto before = pids();
  {
    Client c = client();
    ctl::Kill kill{closing, ++next_seq_};
    auto reply = c.request(Control(kill), *kill.seq);
    ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  }
  auto reply = request_handoff(next_binary().string());
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  ASSERT_TRUE(stderr_has("complete — 1 session(s) carried")) << daemon_stderr();
  const auto after = pids();
  EXPECT_EQ(after.count(closing), 0u);
  ASSERT_EQ(after.count(kept), 1u);
  EXPECT_EQ(after.at(kept), before.at(kept));
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(before.at(closing))); }))
      << "the closed tab's program is gone";
  EXPECT_NE(replay(kept, "kept-output").find("kept-output"), std::string::npos);
}

// Hands the sessions to a copy of the faulty build that fails in its
// start-up after the exec (its faults, read only by that build) while a
// client attached to one of them types: the image that handed them over
// takes every session back and serves on as before; `server handoff` says
// so with the new image's reason, and so does the hello; every key typed
// reaches the program, in order. Where the previous image cannot run
// either, the process ends and `server handoff` says the sessions are lost.
void Handoff::expect_sessions_given_back(const FailedStart& failing) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& reason = failing.reason;
  extra_env_ = failing.faults;
  stderr_ = failing.err;
  daemon_ = failing.handing_faulty ? fs::path(PLAXON_FAULTY_DAEMON) : fs::path(kDaemonProgram);
  start();
  const std::string out = (root_ / "typed").string();
  fs::remove(out);
  const std::string echo = create({"/bin/sh", "-c", "stty raw -echo; printf typist-ready; exec cat > " + out});
  const std::string other = create({"/bin/sh", "-c", "printf other-output; exec sleep 1000"});
  replay(echo, "typist-ready");
  replay(other, "other-output");
  const auto before = sessions();
  const fs::path broken = root_ / "broken" / "plaxond";
  fs::create_directories(broken.parent_path());
  fs::copy_file(PLAXON_FAULTY_DAEMON, broken, fs::copy_options::overwrite_existing);
  fs::path target = broken;
  if (!failing.address_space.empty()) {
    target = broken.parent_path() / "limited";
    std::ofstream(target) << "#!/bin/sh\nexec prlimit --as=" << failing.address_space << " -- " << broken.string()
                          << " \"$@\"\n";
    fs::permissions(target, fs::perms::owner_all);
  }

  // Held from the handoff on: nobody reads it until the sessions are back.
  if (failing.err == Stderr::pipe) hold_stderr(true);
  // Typing until told that the session is carried away, as a client does.
  std::string sent, resend;
  {
    Client typist = attach(echo, protocol::AttachMode::interact, true);
    std::atomic<bool> told{false};
    std::thread keys([&] {
      for (int n = 0; !told; ++n) {
        const std::string token = fmt::format("k{:06d} ", n);
        if (!protocol::write_frame_fd(typist.fd(), protocol::FrameKind::Data,
                                      std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size())))
          return;
        sent += token;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    RunResult handed;
    std::thread asking([&] { handed = run_plaxon({"server", "handoff", "--binary", target.string()}); });
    auto notice = typist.expect_control([](const Control& c) {
      auto* e = c.get_if<ctl::Error>();
      return e && !e->re && e->code == protocol::ErrorCode::busy && e->retryable;
    });
    told = true;
    keys.join();
    ::shutdown(typist.fd(), SHUT_WR);
    if (failing.err == Stderr::pipe) {
      // The previous image runs again (with --handoff) while the pipe is
      // still full.
      const std::string proc = "/proc/" + std::to_string(pid_);
      const bool back = eventually([&] {
        std::error_code ec;
        return fs::read_symlink(proc + "/exe", ec) == fs::canonical(daemon_) &&
               read_text(proc + "/cmdline").find("--handoff") != std::string::npos;
      });
      hold_stderr(false);
      if (!back) {
        asking.join();
        FAIL() << "the give-back waits for room on its standard error";
      }
    }
    if (failing.lost) {
      // The client sees the process end once its pid is gone (a zombie's
      // is not): reaped here while it waits.
      int status = 0;
      const bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
      if (!ended) ::kill(pid_, SIGKILL);
      asking.join();
      if (!ended) ::waitpid(pid_, &status, 0);
      pid_ = -1;
      ASSERT_TRUE(notice) << daemon_stderr();
      EXPECT_TRUE(ended) << "the process still holds the sessions: " << daemon_stderr();
      EXPECT_NE(handed.status, 0);
      EXPECT_NE(handed.err.find("the sessions it held are lost"), std::string::npos) << handed.err;
      EXPECT_NE(daemon_stderr().find(reason), std::string::npos) << daemon_stderr();
      EXPECT_NE(daemon_stderr().find("the sessions it was handed are lost"), std::string::npos) << daemon_stderr();
      if (!failing.address_space.empty()) {
        EXPECT_NE(daemon_stderr().find("a hard resource limit lowered for this image binds"), std::string::npos)
            << daemon_stderr();
      }
      fs::remove(root_ / "daemon.err");
      return;
    }
    // Keys that came after the handoff took the input (its wait for this
    // client ran out) are refused by name; a client sends them again.
    while (auto frame = typist.next()) {
      auto* control = frame->get<protocol::Control>();
      auto* error = control ? control->get_if<ctl::Error>() : nullptr;
      std::size_t after = 0;
      if (error &&
          std::sscanf(error->message.c_str(),
                      "this session is being handed to a new daemon: %*u bytes of "
                      "this attachment's input, after its first %zu,",
                      &after) == 1 &&
          resend.empty())
        resend = sent.substr(after);
    }
    asking.join();
    ASSERT_TRUE(notice) << daemon_stderr();
    EXPECT_NE(handed.status, 0) << handed.out << daemon_stderr();
    EXPECT_NE(handed.err.find("the handoff did not happen: plaxond "), std::string::npos) << handed.err;
    EXPECT_NE(handed.err.find(reason), std::string::npos) << handed.err << daemon_stderr();
    EXPECT_NE(handed.err.find("; 2 of 2 session(s) back — pid "), std::string::npos) << handed.err;
  }
  if (failing.err != Stderr::gone_reader) {
    ASSERT_TRUE(stderr_has("; 2 of 2 session(s) back on plaxond")) << daemon_stderr();
  }

  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the daemon kept its pid";
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe"), fs::canonical(daemon_));
  EXPECT_EQ(sessions(), before);
  {
    Client typing = attach(echo);
    typing.send_data(resend + "end");
    sent += "end";
  }
  EXPECT_TRUE(eventually([&] { return read_text(out).ends_with("end"); })) << read_text(out).size();
  EXPECT_TRUE(read_text(out) == sent) << "every key once, in order: " << read_text(out).size() << " of " << sent.size()
                                      << " bytes";
  EXPECT_NE(replay(other, "other-output").find("other-output"), std::string::npos);
  {
    Client c = connect();
    auto ok = c.hello({});
    ASSERT_TRUE(ok.handoff_failed) << protocol::control_to_json(Control(ok)) << daemon_stderr();
    EXPECT_NE(ok.handoff_failed->find(reason), std::string::npos) << *ok.handoff_failed;
  }
  // Handing off to a build that starts works again.
  auto reply = request_handoff(next_binary().string());
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  if (failing.err != Stderr::gone_reader) {
    ASSERT_TRUE(stderr_has("complete — 2 session(s) carried")) << daemon_stderr();
  }
  // Without a log to read: a connection made once the new image runs waits
  // for it to serve.
  const fs::path next = root_ / "next" / "plaxond";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == next;
  }));
  EXPECT_EQ(sessions(), before);
  EXPECT_EQ(stop(), 0);
  fs::remove(root_ / "daemon.err");
  stderr_ = Stderr::file;
}

// Every way the new image's start can fail short of SIGKILL and _exit
// gives the sessions back: an error, an exception, no descriptor left, a
// fatal signal (early, or on a thread of its own that overflows its stack),
// a start that never ends.
TEST_F(Handoff, EveryFailedStartGivesTheSessionsBack) {
  std::vector<FailedStart> cases = {
      {{"PLAXOND_TEST_FAIL_START=1"}, "did not start: the injected start failure"},
      {{"PLAXOND_TEST_CRASH_START=segv"}, "crashed while starting (a fatal signal)"},
      {{"PLAXOND_TEST_CRASH_START=abort"}, "crashed while starting (a fatal signal)"},
      {{"PLAXOND_TEST_START_FAULT=early-segv"}, "crashed while starting (a fatal signal)"},
      {{"PLAXOND_TEST_START_FAULT=throw"}, "did not start: the injected exception"},
      {{"PLAXOND_TEST_START_FAULT=hang", "PLAXOND_START_DEADLINE_SECONDS=2"}, "did not start within 2 s"},
      // While it adopts the sessions: a hang (as in a terminal check), and
      // a failure of the second session's start after the first started.
      {{"PLAXOND_TEST_START_FAULT=adopt-hang", "PLAXOND_START_DEADLINE_SECONDS=2"}, "did not start within 2 s"},
      {{"PLAXOND_TEST_START_FAULT=adopt-fail"}, "did not start: the injected adoption failure"},
      // Keys typed while the session lets go of its terminal, held there
      // long enough that many are queued for it as it closes its commands.
      {.faults = {"PLAXOND_TEST_START_FAULT=fail-once", "PLAXOND_TEST_LETTING_GO_PAUSE_MS=100"},
       .reason = "did not start: the injected start failure",
       .handing_faulty = true},
      // Standard error a pipe whose reader has gone: an error, a crash, a
      // start that never ends.
      {.faults = {"PLAXOND_TEST_FAIL_START=1"},
       .reason = "did not start: the injected start failure",
       .err = Stderr::gone_reader},
      {.faults = {"PLAXOND_TEST_CRASH_START=segv"},
       .reason = "crashed while starting (a fatal signal)",
       .err = Stderr::gone_reader},
      {.faults = {"PLAXOND_TEST_START_FAULT=hang", "PLAXOND_START_DEADLINE_SECONDS=2"},
       .reason = "did not start within 2 s",
       .err = Stderr::gone_reader},
      // A full pipe nobody reads.
      {.faults = {"PLAXOND_TEST_START_FAULT=fill-stderr"},
       .reason = "did not start: the injected start failure",
       .err = Stderr::pipe},
  };
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks and reports need descriptors of their own.
  cases.push_back({{"PLAXOND_TEST_START_FAULT=descriptors"}, "did not start: "});
#endif
#if !defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts the threads itself, without a signal stack.
  cases.push_back({{"PLAXOND_TEST_START_FAULT=overflow"}, "crashed while starting (a fatal signal)"});
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A wrapper runs the new image under an address-space limit that leaves
  // no room for its threads. The previous image runs with its own limits
  // again, where only the soft one was lowered; a lowered hard limit binds
  // it too. (The sanitizers reserve far more address space than any such
  // limit allows.)
  const std::string no_room = "32000000";
  cases.push_back({{}, "did not start: starting the daemon's threads", no_room + ":"});
  cases.push_back({{}, "did not start: starting the daemon's threads", no_room + ":" + no_room, true});
#endif
  for (const auto& c : cases) {
    std::string label = c.address_space.empty() ? "" : "prlimit --as=" + c.address_space;
    for (const auto& fault : c.faults) label += fault + " ";
    if (c.err == Stderr::gone_reader) label += "2>(a pipe whose reader has gone)";
    if (c.err == Stderr::pipe) label += "2>(a full pipe)";
    SCOPED_TRACE(label);
    expect_sessions_given_back(c);
    if (HasFatalFailure()) return;
  }
}

// Two `server handoff` at once, round after round: one hands the daemon
// over, the other is told that a handoff is already under way, whenever
// it comes (while the first probes, carries, or has just run its exec).
TEST_F(Handoff, TheLoserOfTwoHandoffsAtOnceHearsThatOneIsUnderWay) {
  start();
  create({"/bin/sh", "-c", "exec sleep 1000"});
  // Each run of it (the probe, the exec) takes a second: the two overlap.
  const fs::path slow = root_ / "slow-plaxond";
  std::ofstream(slow) << "#!/bin/sh\nsleep 1\nexec " << kDaemonProgram.string() << " \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string target = slow.string();
    RunResult first, second;
    std::thread one([&] { first = run_plaxon({"server", "handoff", "--binary", target}); });
    std::thread two([&] { second = run_plaxon({"server", "handoff", "--binary", target}); });
    one.join();
    two.join();
    const RunResult& won = first.status == 0 ? first : second;
    const RunResult& lost = first.status == 0 ? second : first;
    ASSERT_EQ(won.status, 0) << first.err << second.err << daemon_stderr();
    EXPECT_NE(lost.status, 0) << lost.out;
    EXPECT_NE(lost.err.find("a handoff is already under way"), std::string::npos) << lost.err;
  }
}

// A program that answers the probe but is no plaxond takes the process
// with it: `server handoff` says the sessions are lost instead of waiting
// for a build that cannot come.
TEST_F(Handoff, AProgramThatIsNotPlaxondLosesTheSessionsAndSaysSo) {
  start();
  create({"/bin/sh", "-c", "exec sleep 1000"});
  const fs::path impostor = root_ / "impostor";
  std::ofstream(impostor) << "#!/bin/sh\necho 'plaxond-handoff 1'\n";
  fs::permissions(impostor, fs::perms::owner_all);
  RunResult handed;
  std::thread asking([&] { handed = run_plaxon({"server", "handoff", "--binary", impostor.string()}); });
  int status = 0;
  EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);  // the impostor ends the process
  pid_ = -1;
  asking.join();
  EXPECT_NE(handed.status, 0);
  EXPECT_NE(handed.err.find("the sessions it held are lost"), std::string::npos) << handed.err;
}

// `plaxond serve 2>&1 | true`: the log's reader is gone before the daemon
// writes a line. Each line it logs (a create, a handoff and its start in
// the new image) fails to write, and the daemon serves on through them.
TEST_F(Handoff, ALogPipeWhoseReaderHasGoneDoesNotEndTheDaemon) {
  int log[2];
  ASSERT_EQ(::pipe2(log, O_CLOEXEC), 0);
  ::close(log[0]);
  proc::SpawnOptions options;
  options.program = daemon_.string();
  options.argv = {"plaxond", "serve"};
  options.env = environment();
  options.fds = {{log[1], 2}};
  auto child = proc::spawn(options);
  ::close(log[1]);
  ASSERT_TRUE(child) << child.error().to_string();
  pid_ = child->pid;
  // The exit status (128 + the signal) once the daemon has ended.
  std::optional<int> ended;
  const auto gone = [&] {
    int status = 0;
    if (!ended && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    return ended.has_value();
  };
  ASSERT_TRUE(eventually([&] {
    const int fd = connect_to(socket_path_);
    if (fd >= 0) ::close(fd);
    return fd >= 0 || gone();
  }));
  ASSERT_FALSE(gone()) << "plaxond ended as it started: " << *ended;
  const std::string id = create({"/bin/sh", "-c", "exec sleep 1000"});
  ASSERT_FALSE(gone()) << "plaxond ended on a create: " << *ended;
  const RunResult handed = run_plaxon({"server", "handoff", "--binary", next_binary().string()});
  ASSERT_FALSE(gone()) << "plaxond ended in a handoff: " << *ended;
  EXPECT_EQ(handed.status, 0) << handed.out << handed.err;
  EXPECT_NE(handed.out.find("1 of 1 session(s) carried"), std::string::npos) << handed.out << handed.err;
  EXPECT_TRUE(list_until(
      [&](const ctl::Sessions& listed) { return listed.sessions.size() == 1 && listed.sessions.front().id == id; }));
  EXPECT_EQ(stop(), 0);
}

}  // namespace
}  // namespace plaxon::e2e

namespace plaxon::e2e {
namespace {

// The exit status of `pid` (128 + the signal that ended it) once it ends
// within `deadline`.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds deadline) {
  std::optional<int> ended;
  eventually(
      [&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
          ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return ended.has_value();
      },
      deadline);
  return ended;
}

// Hands the sessions to the faulty build started with `fault` and returns
// what `server handoff` said; the daemon's pid is still pid_.
class FailedGiveBack : public Handoff {
 protected:
  // Starts the daemon (pid_ is set on return) and asks for the handoff on
  // another thread, so the caller can reap the daemon while it is asked.
  std::thread hand_to_faulty(const std::string& fault, RunResult& handed, std::vector<std::string> more_env = {}) {
    extra_env_ = std::move(more_env);
    extra_env_.push_back("PLAXOND_TEST_START_FAULT=" + fault);
    start();
    create({"/bin/sh", "-c", "exec sleep 1000"});
    create({"/bin/sh", "-c", "exec sleep 1000"});
    const fs::path broken = root_ / "broken" / "plaxond";
    fs::create_directories(broken.parent_path());
    fs::copy_file(PLAXON_FAULTY_DAEMON, broken, fs::copy_options::overwrite_existing);
    return std::thread([this, broken, &handed] {
      handed = run_plaxon({"server", "handoff", "--binary", broken.string()});
    });
  }
  // Hands the sessions to the faulty build and reaps the daemon while the
  // client waits (it sees a stopped daemon end only once its pid is gone,
  // and a zombie's is not): the daemon's status, none when it did not end.
  std::optional<int> hand_to_faulty_and_reap(const std::string& fault, RunResult& handed,
                                             std::vector<std::string> more_env = {}) {
    std::thread asking = hand_to_faulty(fault, handed, std::move(more_env));
    auto status = wait_for(pid_, kDeadline);
    if (!status) ::kill(pid_, SIGKILL);
    asking.join();
    pid_ = -1;
    return status;
  }
};

// What a row said, with what differs from run to run (pids, the root, the
// stop's name) put in words of its own.
std::string normalised(std::string text, const fs::path& root, const std::string& stop) {
  text = std::regex_replace(text, std::regex(root.string()), "ROOT");
  text = std::regex_replace(text, std::regex("pid [0-9]+"), "pid P");
  return std::regex_replace(text, std::regex("SIG" + stop + "\\b"), "SIGSTOPPING");
}

// A stop sent while the new image starts and then fails is carried out by
// the image the sessions go back to, before it serves any connection (one
// is already waiting on the listener), whichever stop it is: the same words
// from `server handoff` and in the log.
TEST_F(FailedGiveBack, AStopDuringAFailedStartIsCarriedOutBeforeTheImageGivenBackServes) {
  std::map<std::string, std::pair<std::string, std::string>> said;  // stop: the client's words, the log
  for (const std::string stop : {"INT", "TERM"}) {
    SCOPED_TRACE("SIG" + stop);
    const std::size_t logged = daemon_stderr().size();
    RunResult handed;
    const auto status = hand_to_faulty_and_reap("stop-then-fail", handed, {"PLAXOND_TEST_STOP_SIGNAL=" + stop});
    const std::string log = daemon_stderr().substr(logged);
    ASSERT_TRUE(status) << "the daemon did not stop: " << log;
    EXPECT_EQ(*status, 0) << log;
    EXPECT_NE(log.find("2 of 2 session(s) back on plaxond"), std::string::npos) << log;
    EXPECT_NE(log.find("plaxond: SIG" + stop + " from pid "), std::string::npos) << log;
    EXPECT_NE(handed.status, 0);
    EXPECT_NE(handed.err.find("was stopped after the exec before it served"), std::string::npos) << handed.err;
    EXPECT_NE(handed.err.find("2 of 2 session(s) ended as a stop ends them"), std::string::npos) << handed.err;
    // The given-back image's lines, from the give-back on.
    const auto back = log.find("plaxond: the handoff did not happen");
    said[stop] = {normalised(handed.err, root_, stop),
                  normalised(back == std::string::npos ? log : log.substr(back), root_, stop)};
  }
  EXPECT_EQ(said["INT"].first, said["TERM"].first);
  EXPECT_EQ(said["INT"].second, said["TERM"].second);
  // Both rows' sessions ended as a stop ends them.
  start();
  const auto listed = list_until([](const ctl::Sessions& s) { return s.tombstones.size() >= 4; });
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->sessions.empty());
  for (const auto& tombstone : listed->tombstones)
    EXPECT_EQ(tombstone.reason, protocol::EndReason::daemon_stopped) << tombstone.id;
}

// The new image's wrapper lowers the hard open-file limit (dash's
// `ulimit -n` lowers the hard limit too), which binds the image the
// sessions go back to as well: that one starts the lanes the limit leaves
// room for and serves what it could take back. At 36 that is every
// session. At 16 it depends on what else holds a descriptor at that
// moment: the words count what came back and the program of each lost
// one is ended, or, when no descriptor is free for a connection, they say
// the daemon refuses connections, never that the sessions are lost.
TEST_F(FailedGiveBack, AGiveBackUnderALoweredDescriptorLimitStaysReachable) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::vector<int> limits = {36, 16};
#else
  // A sanitizer's runtime takes descriptors of its own (its reports among
  // them), which 16 leaves no room for.
  const std::vector<int> limits = {36};
#endif
  for (const int limit : limits) {
    SCOPED_TRACE(fmt::format("ulimit -n {}", limit));
    extra_env_ = {"PLAXOND_TEST_FAIL_START=1"};
    start();
    std::vector<std::pair<std::string, fs::path>> programs;
    for (int i = 0; i < 2; ++i) {
      const fs::path file = root_ / fmt::format("program-{}.pid", i);
      fs::remove(file);
      const std::string id =
          create({"/bin/sh", "-c",
                  fmt::format("trap '' HUP; echo $$ > {0}.tmp; mv {0}.tmp {0}; exec sleep 1000", file.string())});
      programs.emplace_back(id, file);
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(programs[0].second) && fs::exists(programs[1].second); }));
    const fs::path wrapper = root_ / "wrapped" / "plaxond";
    fs::create_directories(wrapper.parent_path());
    std::ofstream(wrapper) << fmt::format("#!/bin/sh\nulimit -n {}\nexec '{}' \"$@\"\n", limit, PLAXON_FAULTY_DAEMON);
    fs::permissions(wrapper, fs::perms::owner_all);
    const RunResult handed = run_plaxon({"server", "handoff", "--binary", wrapper.string()});
    EXPECT_EQ(handed.err.find("are lost"), std::string::npos) << handed.err << daemon_stderr();
    // What the words name lost is lost: its program has ended.
    std::size_t lost = 0;
    for (const auto& [id, file] : programs) {
      if (handed.err.find(fmt::format("session {} is lost (", id)) == std::string::npos) continue;
      ++lost;
      const int program = pid_in(file);
      EXPECT_TRUE(eventually([&] { return !still_runs(program); }))
          << "program " << program << " runs on, held by nobody: " << daemon_stderr();
      if (still_runs(program)) ::kill(program, SIGKILL);
    }
    const bool refusing = handed.err.find(" refusing connections: ") != std::string::npos;
    if (!refusing) {
      EXPECT_NE(handed.err.find(fmt::format("; {} of 2 session(s) back", 2 - lost)), std::string::npos)
          << handed.err << daemon_stderr();
    }
    // What came back is listed, or the list is refused in words.
    const RunResult listed = run_plaxon({"tab", "list"});
    if (listed.status == 0) {
      for (const auto& [id, file] : programs) {
        const bool named_lost = handed.err.find(fmt::format("session {} is lost (", id)) != std::string::npos;
        EXPECT_EQ(listed.out.find(id) != std::string::npos, !named_lost) << listed.out << handed.err;
      }
    } else {
      EXPECT_NE((listed.out + listed.err).find("no descriptor free"), std::string::npos)
          << listed.out << listed.err << daemon_stderr();
    }
    if (limit == 36) {
      EXPECT_EQ(lost, 0u) << handed.err;
      EXPECT_FALSE(refusing) << handed.err;
      EXPECT_EQ(listed.status, 0) << listed.err << daemon_stderr();
    }
    EXPECT_NE(daemon_stderr().find("plaxond: serving with fewer lanes: "), std::string::npos) << daemon_stderr();
    stop();
    fs::remove(root_ / "daemon.err");
  }
}

// A crash on the thread that gives the sessions back leaves nothing to give
// them back: the process ends (it never pauses holding them), and the
// handoff says they are lost.
TEST_F(FailedGiveBack, ACrashWhileGivingBackEndsTheProcess) {
  RunResult handed;
  const auto status = hand_to_faulty_and_reap("crash-giving-back", handed);
  ASSERT_TRUE(status) << "the daemon still holds the sessions: " << daemon_stderr();
  EXPECT_NE(daemon_stderr().find("crashed while giving the sessions back"), std::string::npos) << daemon_stderr();
  EXPECT_NE(handed.status, 0);
  EXPECT_NE(handed.err.find("the sessions it held are lost"), std::string::npos) << handed.err;
}

// The deadline passes while a give-back runs on the thread that would take
// its signal (the start's only thread): the give-back goes on and every
// session comes back.
TEST_F(FailedGiveBack, ADeadlineDuringTheGiveBackDoesNotEndIt) {
  RunResult handed;
  std::thread asking = hand_to_faulty("slow-giving-back", handed, {"PLAXOND_START_DEADLINE_SECONDS=1"});
  asking.join();
  EXPECT_EQ(daemon_stderr().find("crashed while giving the sessions back"), std::string::npos) << daemon_stderr();
  ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << daemon_stderr();
  EXPECT_NE(handed.err.find("the handoff did not happen: plaxond "), std::string::npos)
      << handed.err << daemon_stderr();
  EXPECT_NE(handed.err.find("; 2 of 2 session(s) back — pid "), std::string::npos) << handed.err;
  EXPECT_EQ(pids().size(), 2u) << daemon_stderr();
}

// The image the sessions go back to cannot start either (here the faulty
// build itself, which hangs in every start with sessions): it has no way
// back, and its deadline ends the process instead of leaving it holding
// their terminals; the handoff says they are lost.
TEST_F(FailedGiveBack, APreviousImageThatHangsTooEndsAtItsDeadline) {
  daemon_ = PLAXON_FAULTY_DAEMON;
  RunResult handed;
  const auto status = hand_to_faulty_and_reap("hang", handed, {"PLAXOND_START_DEADLINE_SECONDS=2"});
  ASSERT_TRUE(status) << "the daemon still holds the sessions: " << daemon_stderr();
  EXPECT_NE(daemon_stderr().find("giving every session back"), std::string::npos) << daemon_stderr();
  EXPECT_NE(daemon_stderr().find("did not start within 2 s; the sessions it was handed are lost"), std::string::npos)
      << daemon_stderr();
  EXPECT_NE(handed.status, 0);
  EXPECT_NE(handed.err.find("the sessions it held are lost"), std::string::npos) << handed.err;
}

// A process that ends holding handed sessions it cannot give back ends
// their programs before it goes, ones that ignore SIGHUP too: a crash on
// the thread that gives them back, and a previous image whose start passes
// its deadline or crashes.
TEST_F(FailedGiveBack, AProcessThatEndsHoldingHandedSessionsEndsTheirPrograms) {
  struct Case {
    std::string label;
    bool faulty_previous = false;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"a crash while giving back", false, {"PLAXOND_TEST_START_FAULT=crash-giving-back"}},
      {"a previous image that hangs too", true, {"PLAXOND_TEST_START_FAULT=hang", "PLAXOND_START_DEADLINE_SECONDS=2"}},
      {"a previous image that crashes too", true, {"PLAXOND_TEST_CRASH_START=segv"}},
  };
  const fs::path broken = root_ / "broken" / "plaxond";
  fs::create_directories(broken.parent_path());
  fs::copy_file(PLAXON_FAULTY_DAEMON, broken, fs::copy_options::overwrite_existing);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    daemon_ = c.faulty_previous ? fs::path(PLAXON_FAULTY_DAEMON) : kDaemonProgram;
    extra_env_ = c.env;
    start();
    std::vector<fs::path> pid_files;
    for (int i = 0; i < 2; ++i) {
      pid_files.push_back(root_ / fmt::format("program-{}.pid", i));
      fs::remove(pid_files.back());
      const std::string file = pid_files.back().string();
      create({"/bin/sh", "-c", fmt::format("trap '' HUP; echo $$ > {0}.tmp; mv {0}.tmp {0}; exec sleep 1000", file)});
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_files[0]) && fs::exists(pid_files[1]); }));
    RunResult handed;
    std::thread asking([&] { handed = run_plaxon({"server", "handoff", "--binary", broken.string()}); });
    const auto status = wait_for(pid_, kDeadline);
    if (!status) ::kill(pid_, SIGKILL);
    asking.join();
    if (!status) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ASSERT_TRUE(status) << "the daemon still holds the sessions: " << daemon_stderr();
    EXPECT_NE(handed.err.find("the sessions it held are lost"), std::string::npos) << handed.err;
    EXPECT_NE(daemon_stderr().find("the sessions it was handed are lost"), std::string::npos) << daemon_stderr();
    for (const auto& file : pid_files) {
      const int program = pid_in(file);
      EXPECT_FALSE(still_runs(program)) << "program " << program << " runs on, held by nobody: " << daemon_stderr();
      if (still_runs(program)) ::kill(program, SIGKILL);
    }
    fs::remove(root_ / "daemon.err");
  }
}

}  // namespace
}  // namespace plaxon::e2e
