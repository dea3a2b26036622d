// Measures plaxond beside a bare pseudo-terminal: output throughput of `cat`
// with one raw attached client draining it, keystroke round trips through an
// attachment, the time from attach to the first full screen (a snapshot
// beside raw ring replay), and the daemon's resident memory with idle
// sessions.
//
//   daemon_driver PLAXOND
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "protocol/control.hpp"
#include "protocol/frame_fd.hpp"
#include "socket_client.hpp"

namespace fs = std::filesystem;
namespace ctl = plaxon::protocol::control;
using plaxon::protocol::Control;
using Clock = std::chrono::steady_clock;
using plaxon::bench::connect_to;
using plaxon::bench::next_control;
using plaxon::bench::start_daemon;

namespace {

// Printed by a script after its real output, to tell the reader where to stop. The scripts reach
// the shell through -c, not as typed input, so the terminal does not echo the marker early.
constexpr std::string_view kMarker = "PLXBENCHDONE";
// A lower bound: the file ends with the first line that reaches it.
constexpr std::size_t kFileBytes = 64 * 1024 * 1024;
constexpr int kKeys = 500;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "daemon_driver: {}\n", why);
  std::exit(1);
}

void write_coloured_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::string line;
  std::size_t written = 0;
  for (int n = 0; written < kFileBytes; ++n) {
    // Every line changes colours: n = 300 selects 38;5;44 (300 % 256) and 1;34 (300 % 8 = 4).
    line = fmt::format("\x1b[38;5;{}m{:6} \x1b[1;3{}mcoloured terminal text\x1b[0m the quick brown fox\r\n", n % 256, n,
                       n % 8);
    out << line;
    written += line.size();
  }
}

// Has to come first on a new connection. The reply is consumed here, so that the next control read
// belongs to the next request. The default capabilities leave out "snapshot", so such a client
// gets its screen as Data frames, which drain_until can search.
void hello(int fd, std::vector<std::string> caps = {"events", "send_wait"}) {
  ctl::Hello h;
  h.client = "daemon_driver";
  h.caps = std::move(caps);
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(h));
  if (!next_control(fd)) die("no hello reply");
}

// Uses a connection of its own and closes it once the session's id is known; the session is
// reached later through attach() with that id.
std::string create(const fs::path& socket, std::vector<std::string> argv) {
  const int fd = connect_to(socket);
  hello(fd);
  ctl::Create request;
  request.spec.argv = std::move(argv);
  request.seq = 1;
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(request));
  auto reply = next_control(fd);
  ::close(fd);
  if (!reply || !reply->is<ctl::Created>()) die("create failed");
  return reply->get_if<ctl::Created>()->id;
}

// The caller owns the returned descriptor and must close it. Any reply but Attached ends the run.
int attach(const fs::path& socket, const std::string& id) {
  const int fd = connect_to(socket);
  hello(fd);
  ctl::Attach request;
  request.target = id;
  request.seq = 2;
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(request));
  auto reply = next_control(fd);
  if (!reply || !reply->is<ctl::Attached>()) die("attach failed");
  return fd;
}

void send_bytes(int fd, std::string_view bytes) {
  (void)plaxon::protocol::write_frame_fd(fd, plaxon::protocol::FrameKind::Data,
                                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Reads "D" frames until `marker` shows up; the bytes read, or none when the
// connection ended first.
std::optional<std::size_t> drain_until(int fd, std::string_view marker) {
  std::string tail;
  std::size_t total = 0;
  for (;;) {
    auto frame = plaxon::protocol::read_frame_fd(fd);
    if (!frame || !*frame) return std::nullopt;
    auto* data = (*frame)->get<plaxon::protocol::Data>();
    // Other kinds of frame are passed over and not counted.
    if (!data) continue;
    total += data->bytes.size();
    tail.append(data->bytes.begin(), data->bytes.end());
    // The total runs to the end of the frame that completes the marker, and includes whatever came
    // before it.
    if (tail.find(marker) != std::string::npos) return total;
    // A marker may be split between frames, so the last 64 bytes are kept: "PLXBENCH" at the end
    // of one frame and "DONE" at the start of the next still match. A marker longer than 65 bytes
    // could be missed.
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
}

// Owns the terminal's master end and the child process; finish() must release both.
struct BarePty {
  int master = -1;
  pid_t pid = -1;
};

BarePty bare_pty(const std::string& script) {
  BarePty p;
  winsize size{24, 80, 0, 0};
  p.pid = forkpty(&p.master, nullptr, nullptr, &size);
  if (p.pid == 0) {
    execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    // Reached only when execl fails. _exit keeps the forked copy from flushing the parent's
    // buffered output or running its exit handlers.
    _exit(127);
  }
  if (p.pid < 0) die("forkpty failed");
  return p;
}

std::size_t bare_drain_until(int master, std::string_view marker) {
  std::string tail;
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // The end of the terminal gives back the count so far, unlike drain_until, which returns
    // nothing then.
    if (n <= 0) return total;
    total += n;
    tail.append(buffer, n);
    if (tail.find(marker) != std::string::npos) return total;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
}

// The kill comes before the wait because a script such as cat on the terminal would not end by
// itself and waitpid would block.
void finish(BarePty& p) {
  ::kill(p.pid, SIGKILL);
  ::waitpid(p.pid, nullptr, 0);
  ::close(p.master);
}

double mb_per_s(std::size_t bytes, Clock::duration took) {
  // Decimal megabytes: 64 MiB (67,108,864 bytes) in 0.5 s is 134.2 MB/s.
  return bytes / 1e6 / std::chrono::duration<double>(took).count();
}

void throughput(const fs::path& socket, const fs::path& file) {
  // "read go" holds the shell until the newline below arrives, so cat cannot start before the
  // client is attached and the clock is running.
  const std::string script = fmt::format("read go; cat '{}'; echo {}", file.string(), kMarker);
  const std::string id = create(socket, {"/bin/sh", "-c", script});
  const int fd = attach(socket, id);
  const auto start = Clock::now();
  send_bytes(fd, "\n");
  auto bytes = drain_until(fd, kMarker);
  const auto took = Clock::now() - start;
  ::close(fd);
  if (bytes)
    fmt::print("throughput  plaxond attachment  {:8.1f} MB/s  ({} bytes)\n", mb_per_s(*bytes, took), *bytes);
  else
    fmt::print("throughput  plaxond attachment  client dropped (could not keep up within the 4 MiB budget)\n");

  // No gate is needed here, as the reader already holds the master end. The clock starts just
  // after the fork, so the shell's start-up can fall within the measured time.
  auto bare = bare_pty(fmt::format("cat '{}'; echo {}", file.string(), kMarker));
  const auto bare_start = Clock::now();
  const std::size_t bare_bytes = bare_drain_until(bare.master, kMarker);
  const auto bare_took = Clock::now() - bare_start;
  finish(bare);
  fmt::print("throughput  bare pty            {:8.1f} MB/s  ({} bytes)\n", mb_per_s(bare_bytes, bare_took), bare_bytes);
}

struct Percentiles {
  double median_us = 0, p99_us = 0;
};
// Takes a copy because it sorts, and needs at least one sample. With 500 samples it picks indexes
// 250 and 495; with 100 it picks 50 and 99, so p99 is then the slowest one.
Percentiles percentiles(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

void round_trips(const fs::path& socket) {
  // Raw mode hands cat each key without waiting for a line end, and without echo the key comes
  // back once, from cat itself. READY is printed after stty, so waiting for it ensures that no key
  // is sent before the terminal is set.
  const std::string script = "stty raw -echo; echo READY; exec cat";
  const std::string id = create(socket, {"/bin/sh", "-c", script});
  const int fd = attach(socket, id);
  if (!drain_until(fd, "READY")) die("session did not start");
  std::vector<double> samples;
  for (int i = 0; i < kKeys; ++i) {
    // The zero ends the string, since the array is passed as a string_view both to send and to
    // search for.
    const char key[2] = {static_cast<char>('a' + i % 26), 0};
    const auto start = Clock::now();
    send_bytes(fd, key);
    // The next key is not sent until this one is back, so a sample never includes time queued
    // behind another key.
    if (!drain_until(fd, key)) die("attachment ended during the keystroke test");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  auto daemon = percentiles(samples);
  fmt::print("keystroke   plaxond attachment  median {:7.1f} us  p99 {:7.1f} us  ({} keys)\n", daemon.median_us,
             daemon.p99_us, kKeys);

  auto bare = bare_pty("stty raw -echo; echo READY; exec cat");
  bare_drain_until(bare.master, "READY");
  samples.clear();
  for (int i = 0; i < kKeys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    (void)!::write(bare.master, &key, 1);
    char got = 0;
    // Reads past other bytes, such as a line end still left over from READY.
    while (got != key)
      if (::read(bare.master, &got, 1) <= 0) die("bare pty ended");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  finish(bare);
  auto plain = percentiles(samples);
  fmt::print("keystroke   bare pty            median {:7.1f} us  p99 {:7.1f} us  ({} keys)\n", plain.median_us,
             plain.p99_us, kKeys);
}

// From the attach request to a whole screen: the "S" frame for a client
// granted snapshots, the replayed ring up to the screen's last line for a
// raw client.
void first_screen(const fs::path& socket) {
  constexpr int kAttaches = 100;
  constexpr std::string_view kLast = "SCREENDONE";
  // seq prints about 109 KB, far more than one screen, for the ring to replay. The sleep keeps the
  // session alive and quiet while the attaches are timed.
  const std::string id = create(socket, {"/bin/sh", "-c", "seq 1 20000; echo SCREENDONE; exec sleep 600"});
  {
    const int fd = attach(socket, id);
    // Waits until the output is complete, so that every timed attach below finds the same finished
    // screen.
    if (!drain_until(fd, kLast)) die("session did not draw its screen");
    ::close(fd);
  }
  auto measure = [&](bool snapshot) {
    std::vector<double> samples;
    for (int i = 0; i < kAttaches; ++i) {
      const int fd = connect_to(socket);
      if (snapshot)
        hello(fd, {"events", "snapshot"});
      else
        hello(fd);
      ctl::Attach request;
      request.target = id;
      request.mode = plaxon::protocol::AttachMode::observe;
      request.seq = 3;
      // The connection and the hello are already done, so the time covers only the attach request
      // and what it brings.
      const auto start = Clock::now();
      (void)plaxon::protocol::write_control_frame_fd(fd, Control(request));
      std::string seen;
      for (bool done = false; !done;) {
        // The Attached reply is not awaited separately: it comes through this loop as a frame that
        // matches neither case.
        auto frame = plaxon::protocol::read_frame_fd(fd);
        if (!frame || !*frame) die("attachment ended before its first screen");
        if (snapshot) {
          done = (*frame)->is<plaxon::protocol::Snapshot>();
        } else if (auto* data = (*frame)->get<plaxon::protocol::Data>()) {
          // The whole replay is kept, so the last line is found even when frames split it.
          seen.append(data->bytes.begin(), data->bytes.end());
          done = seen.find(kLast) != std::string::npos;
        }
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      ::close(fd);
    }
    return percentiles(samples);
  };
  const auto snap = measure(true);
  const auto raw = measure(false);
  fmt::print("attach      first full screen   snapshot median {:7.1f} us  p99 {:7.1f} us  ({} attaches)\n",
             snap.median_us, snap.p99_us, kAttaches);
  fmt::print("attach      first full screen   raw ring median {:7.1f} us  p99 {:7.1f} us  ({} attaches)\n",
             raw.median_us, raw.p99_us, kAttaches);
}

long resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The six characters skipped are "VmRSS:"; atol then passes the blanks and stops at the unit, so
  // "VmRSS:   5120 kB" gives 5120. A process that is gone has no such line and gives -1.
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

std::size_t live_sessions(const fs::path& socket) {
  const int fd = connect_to(socket);
  hello(fd);
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(ctl::List{9}));
  auto reply = next_control(fd);
  ::close(fd);
  // Any other reply, or none, counts as 0, which makes the polling in memory() ask again.
  return reply && reply->is<ctl::Sessions>() ? reply->get_if<ctl::Sessions>()->sessions.size() : 0;
}

void memory(const fs::path& socket, pid_t daemon) {
  create(socket, {"/bin/sh"});
  while (live_sessions(socket) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A session can be listed while its shell is still starting, so memory is read after a pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long one = resident_kib(daemon);
  for (int i = 1; i < 100; ++i) create(socket, {"/bin/sh"});
  while (live_sessions(socket) < 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long hundred = resident_kib(daemon);
  // The first session is in both readings, so the growth belongs to the 99 added after it: 5,000
  // KiB rising to 14,900 KiB is 100.0 KiB per session.
  fmt::print("memory      plaxond RSS  1 idle sh: {} KiB  100 idle sh: {} KiB  ({:.1f} KiB per session)\n", one,
             hundred, (hundred - one) / 99.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: daemon_driver PLAXOND");
  // Without this, writing to a socket the daemon has closed would kill the driver; now the write
  // fails and the following read reports the end.
  signal(SIGPIPE, SIG_IGN);
  // An array and not a literal, because mkdtemp writes the chosen name over the X's.
  char pattern[] = "/tmp/plaxond-bench-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const fs::path file = root / "coloured.txt";
  // Written before the daemon starts, so that making the file does not overlap with a measurement.
  write_coloured_file(file);

  const auto [daemon, socket] = start_daemon(argv[1], root);
  if (daemon < 0) die("plaxond did not start");

  throughput(socket, file);
  round_trips(socket);
  first_screen(socket);
  // Leaves its hundred shells running, so placed earlier it would load the daemon during the timed
  // parts.
  memory(socket, daemon);

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  // Comes after the wait, when the daemon has ended and no longer uses the directory.
  fs::remove_all(root);
  return 0;
}
