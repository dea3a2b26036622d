// `plaxon tab attach` on a pty against a daemon stand-in that sends, once
// attached, a frame the client cannot read or draw: the attachment ends at
// once with the terminal put back and says what it refused; and the detach
// key works while such a frame is still arriving.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_fd.hpp"
#include "protocol/payload.hpp"

namespace plaxon::e2e_client {
namespace {
namespace ctl = protocol::control;
using Bytes = std::vector<std::uint8_t>;

Bytes framed(protocol::FrameKind kind, const Bytes& payload) {
  auto header = protocol::encode_frame_header(kind, payload.size());
  Bytes out(header->begin(), header->end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

protocol::SnapshotPayload cells_snapshot(std::uint16_t rows, std::uint16_t cols) {
  protocol::SnapshotPayload s;
  s.rows = rows;
  s.cols = cols;
  s.cells.assign(std::size_t{rows} * cols, protocol::Cell{});
  return s;
}

Bytes snapshot_frame(const protocol::SnapshotPayload& s) {
  return framed(protocol::FrameKind::Snapshot, *protocol::encode_snapshot_payload(s));
}

// A grid diff of a 5-row screen with row 0 dirty, as encoded; its header
// is version, seq, rows, cols (big-endian), ..., then each row's number.
Bytes diff_payload(std::uint16_t cols = 40) {
  const std::vector<protocol::DirtyRow> dirty{protocol::DirtyRow{0, std::vector<protocol::Cell>(cols)}};
  return *protocol::encode_grid_diff_payload(1, 5, cols, 0, 0, false, dirty);
}
constexpr std::size_t kDiffRows = 5, kDiffCols = 7, kDiffFirstRow = 16;  // the dirty-row count before it

void put_u16(Bytes& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value);
}

// A daemon stand-in on the sandbox's socket: answers the hello (without
// taking the terminal), the lookup and the attach request, then sends
// `after_attach` and holds the connection open until the client's end.
// Handing off, it says so instead, and answers no later connection.
class BadDaemon {
 public:
  BadDaemon(const fs::path& socket, Bytes after_attach, bool hand_off = false)
      : after_attach_(std::move(after_attach)), hand_off_(hand_off) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    path_ = socket;
    bound_ = ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listen_, 8) == 0;
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || stop_) {
          if (fd >= 0) ::close(fd);
          return;
        }
        ++connections_;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
      }
    });
  }
  ~BadDaemon() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    ::unlink(path_.c_str());
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  bool bound() const { return bound_; }
  /// A connection came after the first: the client asks for the session again.
  bool asked_again() const {
    return wait_until([&] { return connections_.load() > 1; });
  }

 private:
  void serve(int fd) {
    const bool answers = !hand_off_ || !served_.exchange(true);
    for (;;) {
      auto frame = protocol::read_frame_fd(fd);
      if (!frame || !*frame) break;
      if (!answers) continue;
      const auto* control = (*frame)->get<protocol::Control>();
      if (!control) continue;
      if (const auto* hello = control->get_if<ctl::Hello>()) {
        ctl::HelloOk ok;
        ok.host_id = "host-1";
        ok.host = "fakehost";
        ok.client_id = "client-1";
        ok.version = "0.1.0+1";
        for (const auto& cap : hello->caps)
          if (cap != "local_tty" && cap != "tty_keys") ok.caps.push_back(cap);
        (void)protocol::write_control_frame_fd(fd, ok);
      } else if (control->is<ctl::List>()) {
        protocol::SessionInfo s;
        s.id = "s1";
        s.name = "bad";
        s.rows = 5;
        s.cols = 40;
        (void)protocol::write_control_frame_fd(fd, ctl::Sessions{{s}, {}, 1});
      } else if (const auto* attach = control->get_if<ctl::Attach>()) {
        (void)protocol::write_control_frame_fd(fd, ctl::Attached{"s1", "bad", "s1", true, 5, 40, attach->seq});
        (void)::send(fd, after_attach_.data(), after_attach_.size(), MSG_NOSIGNAL);
        // The notice of a handoff: not asked for, busy and worth retrying.
        if (hand_off_)
          (void)protocol::write_control_frame_fd(
              fd, ctl::Error{std::nullopt, protocol::ErrorCode::busy, "handing the session on", true});
      }
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  Bytes after_attach_;
  bool hand_off_ = false;
  std::atomic<bool> served_{false};
  std::atomic<int> connections_{0};
  fs::path path_;
  int listen_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// The client on a pty: what it shows, its terminal's settings, its end.
class AttachOnPty {
 public:
  AttachOnPty(const Sandbox& sandbox, const std::vector<std::string>& args) {
    child_ = spawn_client_on_pty(sandbox, args, false);
    if (child_.slave >= 0) ::tcgetattr(child_.slave, &before_);
  }
  ~AttachOnPty() {
    if (child_.pid > 0 && !ended_) {
      ::kill(child_.pid, SIGKILL);
      ::waitpid(child_.pid, nullptr, 0);
    }
    if (child_.master >= 0) ::close(child_.master);
    if (child_.slave >= 0) ::close(child_.slave);
  }
  bool opened() const { return child_.master >= 0 && child_.pid > 0; }

  /// Reads what the terminal shows until `text` is there (20 s at most).
  bool shows(const std::string& text) {
    return read_while([&] { return shown_.find(text) == std::string::npos; });
  }
  /// Until the client has exited (20 s at most), reading what it shows,
  /// to its last byte: what it wrote just before it exited may still wait
  /// in the terminal when its exit is seen.
  bool ended() {
    read_while([&] {
      if (!ended_ && ::waitpid(child_.pid, &status_, WNOHANG) == child_.pid) ended_ = true;
      return !ended_;
    });
    if (ended_)
      for (pollfd p{child_.master, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
        char buffer[65536];
        const ssize_t n = ::read(child_.master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown_.append(buffer, static_cast<std::size_t>(n));
      }
    return ended_;
  }
  /// The client put its terminal in raw mode.
  bool raw() {
    return read_while([&] {
      termios now{};
      return ::tcgetattr(child_.slave, &now) != 0 || (now.c_lflag & ICANON) != 0;
    });
  }
  bool restored() const {
    termios now{};
    if (::tcgetattr(child_.slave, &now) != 0) return false;
    return now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag && now.c_lflag == before_.c_lflag &&
           now.c_cflag == before_.c_cflag;
  }
  void type(const std::string& keys) {
    ASSERT_EQ(::write(child_.master, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  const std::string& shown() const { return shown_; }
  int status() const { return status_; }

 private:
  bool read_while(const std::function<bool()>& going) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (going()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      pollfd p{child_.master, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) {
        char buffer[65536];
        const ssize_t n = ::read(child_.master, buffer, sizeof buffer);
        if (n > 0) shown_.append(buffer, static_cast<std::size_t>(n));
      }
    }
    return true;
  }

  PtyChild child_;
  termios before_{};
  std::string shown_;
  bool ended_ = false;
  int status_ = -1;
};

struct RefusedCase {
  const char* name;
  bool grid;            ///< attached with --grid-diff
  Bytes frames;         ///< sent once attached
  const char* refusal;  ///< in the message
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

std::vector<RefusedCase> refused_cases() {
  const Bytes first = snapshot_frame(cells_snapshot(5, 40));
  auto behind_first = [&](Bytes more) {
    Bytes out = first;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  protocol::SnapshotPayload huge;
  huge.rows = 60000;
  huge.cols = 60000;
  huge.native = Bytes{'x'};
  Bytes short_of_cells = *protocol::encode_snapshot_payload(cells_snapshot(5, 40));
  short_of_cells.resize(short_of_cells.size() - 10);
  Bytes unknown_version = *protocol::encode_snapshot_payload(cells_snapshot(5, 40));
  unknown_version[0] = 9;
  Bytes larger = diff_payload(100);  // 60000 rows of 100 cells
  put_u16(larger, kDiffRows, 60000);
  Bytes row_past = diff_payload();
  put_u16(row_past, kDiffFirstRow, 9);
  return {
      {"SnapshotLargerThanAScreen", false, snapshot_frame(huge), "larger than a screen"},
      {"DiffLargerThanAScreen", true, behind_first(framed(protocol::FrameKind::GridDiff, larger)), "60000"},
      {"SnapshotMissingCells", false, framed(protocol::FrameKind::Snapshot, short_of_cells), "expected"},
      {"DiffRowPastTheScreen", true, behind_first(framed(protocol::FrameKind::GridDiff, row_past)), "row 9"},
      {"UnknownSnapshotVersion", false, framed(protocol::FrameKind::Snapshot, unknown_version), "version 9"},
      {"SnapshotHeaderOf4GiB", false, Bytes{'S', 0xff, 0xff, 0xff, 0xff}, "frame length 4294967295"},
      {"DataHeaderOf4GiB", false, Bytes{'D', 0xff, 0xff, 0xff, 0xff}, "frame length 4294967295"},
  };
}

class RefusedFrame : public ::testing::TestWithParam<RefusedCase> {
 protected:
  Sandbox sandbox;
};

TEST_P(RefusedFrame, EndsTheAttachmentAtOnceAndSaysWhatWasRefused) {
  const RefusedCase& c = GetParam();
  BadDaemon daemon(sandbox.socket(), c.frames);
  ASSERT_TRUE(daemon.bound());
  std::vector<std::string> args{"tab", "attach", "bad"};
  if (c.grid) args.emplace_back("--grid-diff");
  AttachOnPty client(sandbox, args);
  ASSERT_TRUE(client.opened());
  // The daemon holds the connection open: only the refusal ends it.
  ASSERT_TRUE(client.ended()) << client.shown();
  EXPECT_TRUE(WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == 0) << client.status();
  EXPECT_TRUE(client.restored());
  const std::string& shown = client.shown();
  EXPECT_NE(shown.find("[disconnected: this client refused a frame from plaxond ("), std::string::npos) << shown;
  EXPECT_NE(shown.find(c.refusal), std::string::npos) << shown;
  EXPECT_NE(shown.find("— session s1 still running]"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("fell behind"), std::string::npos) << shown;
}

INSTANTIATE_TEST_SUITE_P(Frames, RefusedFrame, ::testing::ValuesIn(refused_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RefusedFrameArriving, TheDetachKeyDetachesWhileAFrameIsPartlyReceived) {
  Sandbox sandbox;
  // A snapshot of 1 MiB announced, a little of it sent.
  const auto header = protocol::encode_frame_header(protocol::FrameKind::Snapshot, 1024 * 1024);
  ASSERT_TRUE(header);
  Bytes partial(header->begin(), header->end());
  partial.resize(partial.size() + 1000, 0);
  BadDaemon daemon(sandbox.socket(), partial);
  ASSERT_TRUE(daemon.bound());
  AttachOnPty client(sandbox, {"tab", "attach", "bad"});
  ASSERT_TRUE(client.opened());
  ASSERT_TRUE(client.shows("[attached to bad (s1)")) << client.shown();
  ASSERT_TRUE(client.raw()) << client.shown();
  client.type("\x1c");
  ASSERT_TRUE(client.ended()) << client.shown();
  EXPECT_TRUE(WIFEXITED(client.status()) && WEXITSTATUS(client.status()) == 0) << client.status();
  EXPECT_TRUE(client.restored());
  EXPECT_NE(client.shown().find("[detached — session s1 still running]"), std::string::npos) << client.shown();
}

TEST(RefusedFrameArriving, TheDetachKeyDetachesWhileTheSessionIsAskedForAgain) {
  Sandbox sandbox;
  // Handed on, and no daemon answers afterwards: the client asks again
  // for 15 s, the keyboard read all the while.
  BadDaemon daemon(sandbox.socket(), {}, true);
  ASSERT_TRUE(daemon.bound());
  AttachOnPty client(sandbox, {"tab", "attach", "bad"});
  ASSERT_TRUE(client.opened());
  ASSERT_TRUE(client.shows("[attached to bad (s1)")) << client.shown();
  ASSERT_TRUE(client.raw()) << client.shown();
  ASSERT_TRUE(daemon.asked_again()) << client.shown();
  client.type("\x1c");
  ASSERT_TRUE(client.ended()) << client.shown();
  EXPECT_TRUE(client.restored());
  EXPECT_NE(client.shown().find("[detached — session s1 still running]"), std::string::npos) << client.shown();
}

}  // namespace
}  // namespace plaxon::e2e_client
