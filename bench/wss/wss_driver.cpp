// Measures the WebSocket relay beside the Unix socket in one daemon run:
// output throughput of `cat` with one raw attached client draining it, and
// keystroke round trips through an attachment.
//
//   wss_driver PLAXOND
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "protocol/control.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_codec.hpp"
#include "sockets.hpp"
#include "ws_link.hpp"

namespace fs = std::filesystem;
namespace ctl = plaxon::protocol::control;
namespace proto = plaxon::protocol;
using proto::Control;
using Clock = std::chrono::steady_clock;
using plaxon::test::free_port;

namespace {

// Printed by the session's script after the file. It is passed in argv and not typed, so the
// terminal does not echo it early, and the coloured lines do not contain it.
constexpr std::string_view kMarker = "PLXBENCHDONE";
constexpr std::size_t kFileBytes = 64 * 1024 * 1024;
constexpr int kKeys = 500;
// Shared by both ends: main writes it to the daemon's pair.token, and WsLink presents it when
// connecting.
constexpr std::string_view kToken = "benchbenchbenchbenchbenchbench00";
// Set in main before the fork and before the first WsLink, whose constructor reads it.
int g_port = 0;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "wss_driver: {}\n", why);
  std::exit(1);
}

// A byte stream to the daemon: the Unix socket, or a WebSocket whose binary
// messages carry the same bytes.
class Link {
 public:
  virtual ~Link() = default;
  virtual void write(std::string_view bytes) = 0;
  /// Appends what one read returned; false at the end of the stream.
  virtual bool read_some(std::string& into) = 0;
};

class UnixLink : public Link {
 public:
  explicit UnixLink(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying at most one byte less than the array leaves a terminating
    // NUL.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("unix connect failed");
  }
  ~UnixLink() override { ::close(fd_); }
  void write(std::string_view bytes) override {
    // A stream socket may accept only part of the bytes, so the rest is offered again until none
    // is left.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) die("unix write failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  bool read_some(std::string& into) override {
    char buffer[65536];
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    // A read error counts as the end of the stream, just like an orderly close.
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
};

class WsLink : public Link {
 public:
  /// Throws when the relay does not take the connection.
  WsLink() : ws_(g_port, kToken) {}
  void write(std::string_view bytes) override {
    if (!ws_.write(bytes)) die("websocket write failed");
  }
  bool read_some(std::string& into) override { return ws_.read_some(into); }

 private:
  plaxon::bench::WsLink ws_;
};

// The session protocol over a Link.
class Peer {
 public:
  explicit Peer(std::unique_ptr<Link> link) : link_(std::move(link)) {}

  void send(proto::FrameKind kind, std::string_view payload) {
    auto header = proto::encode_frame_header(kind, payload.size());
    if (!header) die("frame too large");
    // Header and payload are joined so that the link gets the whole frame in a single write.
    std::string frame(reinterpret_cast<const char*>(header->data()), header->size());
    frame += payload;
    link_->write(frame);
  }
  void send(const Control& message) { send(proto::FrameKind::Control, proto::control_to_json(message)); }

  // Returns the next whole frame, or nothing once the stream ends. One read may bring part of a
  // frame or several: the reader reports how many bytes it took, and what is left stays in
  // pending_ for the next pass or the next call.
  std::optional<proto::Frame> next() {
    for (;;) {
      // Buffered bytes are used up before reading again. Otherwise a frame that has already
      // arrived could wait behind a read that blocks.
      while (!pending_.empty()) {
        auto taken = reader_.feed(std::span(reinterpret_cast<const std::uint8_t*>(pending_.data()), pending_.size()));
        if (!taken) die("bad frame from the daemon");
        pending_.erase(0, *taken);
        if (reader_.complete()) {
          auto frame = proto::decode_frame(reader_.take());
          if (!frame) die("undecodable frame");
          return std::move(*frame);
        }
      }
      if (!link_->read_some(pending_)) return std::nullopt;
    }
  }
  // Frames of other kinds met on the way are dropped, so terminal output arriving before an
  // awaited reply is lost to the caller.
  std::optional<Control> next_control() {
    for (;;) {
      auto frame = next();
      if (!frame) return std::nullopt;
      if (auto* c = frame->get<Control>()) return *c;
    }
  }
  // Reads "D" frames until `marker` shows up; the bytes read.
  std::optional<std::size_t> drain_until(std::string_view marker) {
    // Keeps the end of the earlier output so that a marker split over two frames is still found,
    // such as "PLXBENCH" and then "DONE". The 64 bytes kept exceed the 11 that the 12-byte kMarker
    // can need.
    std::string tail;
    std::size_t total = 0;
    for (;;) {
      auto frame = next();
      if (!frame) return std::nullopt;
      auto* data = frame->get<proto::Data>();
      if (!data) continue;
      // Counts whole frames, so bytes that follow the marker in its frame are included.
      total += data->bytes.size();
      tail.append(data->bytes.begin(), data->bytes.end());
      if (tail.find(marker) != std::string::npos) return total;
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  }

 private:
  std::unique_ptr<Link> link_;
  proto::FrameReader reader_;
  std::string pending_;
};

struct Transport {
  const char* name;
  std::function<std::unique_ptr<Link>()> open;
};

// Opens a new connection and takes the first control message as the answer, which must be read
// here so that it is not mistaken for the reply to a later request.
Peer hello(const Transport& transport) {
  Peer peer(transport.open());
  ctl::Hello h;
  h.client = "wss_driver";
  h.caps = {"events"};
  peer.send(Control(h));
  if (!peer.next_control()) die("no hello reply");
  return peer;
}

// The connection used for creating ends with this function. The session is reached afterwards by
// its id, through attach.
std::string create(const Transport& transport, std::vector<std::string> argv) {
  Peer peer = hello(transport);
  ctl::Create request;
  request.spec.argv = std::move(argv);
  request.seq = 1;
  peer.send(Control(request));
  auto reply = peer.next_control();
  if (!reply || !reply->is<ctl::Created>()) die("create failed");
  return reply->get_if<ctl::Created>()->id;
}

Peer attach(const Transport& transport, const std::string& id) {
  Peer peer = hello(transport);
  ctl::Attach request;
  request.target = id;
  request.seq = 2;
  peer.send(Control(request));
  auto reply = peer.next_control();
  if (!reply || !reply->is<ctl::Attached>()) die("attach failed");
  return peer;
}

void throughput(const Transport& transport, const fs::path& file) {
  // The shell waits in "read" until a line arrives, so no output is produced before the client is
  // attached and the clock runs.
  const std::string script = fmt::format("read go; cat '{}'; echo {}", file.string(), kMarker);
  const std::string id = create(transport, {"/bin/sh", "-c", script});
  Peer peer = attach(transport, id);
  const auto start = Clock::now();
  // Releases the waiting "read" and so starts the cat.
  peer.send(proto::FrameKind::Data, "\n");
  auto bytes = peer.drain_until(kMarker);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A stream that ended before the marker is reported rather than fatal, so the remaining
  // measurements still run.
  if (bytes)
    fmt::print("throughput  {:<14} {:8.1f} MB/s  ({} bytes)\n", transport.name, *bytes / 1e6 / seconds, *bytes);
  else
    fmt::print("throughput  {:<14} client dropped\n", transport.name);
}

void round_trips(const Transport& transport) {
  // Raw mode hands over single bytes without waiting for a newline. With echo off a key comes back
  // once, from cat; an echoed copy would end the round trip before cat had seen the key. READY is
  // printed after stty, so seeing it means the mode is set.
  const std::string id = create(transport, {"/bin/sh", "-c", "stty raw -echo; echo READY; exec cat"});
  Peer peer = attach(transport, id);
  if (!peer.drain_until("READY")) die("session did not start");
  std::vector<double> samples;
  for (int i = 0; i < kKeys; ++i) {
    // The trailing zero makes this a C string of one letter. Neighbouring keys differ, and
    // lower-case letters cannot match what is left of the READY line.
    const char key[2] = {static_cast<char>('a' + i % 26), 0};
    const auto start = Clock::now();
    peer.send(proto::FrameKind::Data, key);
    if (!peer.drain_until(key)) die("attachment ended during the keystroke test");
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  // Sorting lets percentiles be picked by index: of 500 samples, 250 is the median and 500 * 99 /
  // 100 = 495 the p99.
  std::sort(samples.begin(), samples.end());
  fmt::print("keystroke   {:<14} median {:7.1f} us  p99 {:7.1f} us  ({} keys)\n", transport.name,
             samples[samples.size() / 2], samples[samples.size() * 99 / 100], kKeys);
}

void write_coloured_file(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  std::size_t written = 0;
  // The size is checked before each line, so the file ends with a complete line and passes 64 MiB
  // by less than one line.
  for (int n = 0; written < kFileBytes; ++n) {
    const auto line = fmt::format("\x1b[38;5;{}m{:6} \x1b[1;3{}mcoloured terminal text\x1b[0m the quick brown fox\r\n",
                                  n % 256, n, n % 8);
    out << line;
    written += line.size();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: wss_driver PLAXOND");
  // Writing to a closed connection then returns an error, which the links turn into a message,
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/plaxond-wss-bench-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  for (const char* dir : {"run", "state/plaxon", "home"}) fs::create_directories(root / dir);
  // Set before the fork so that the daemon inherits them and keeps its socket and state under the
  // temporary root.
  setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  setenv("XDG_STATE_HOME", (root / "state").c_str(), 1);
  setenv("HOME", (root / "home").c_str(), 1);
  // Values from the caller's environment would otherwise be inherited by the daemon.
  unsetenv("PLAXOND_SOCK");
  unsetenv("PLAXOND_WSS");
  unsetenv("PLAXOND_WSS_ORIGIN");
  // The unnamed stream is closed at the end of this statement, so the token is on file before its
  // permissions are narrowed and the daemon starts.
  std::ofstream(root / "state" / "plaxon" / "pair.token") << kToken;
  fs::permissions(root / "state" / "plaxon" / "pair.token", fs::perms::owner_read | fs::perms::owner_write);
  g_port = free_port();
  const fs::path socket = root / "run" / "plaxond" / "plaxond.sock";
  const fs::path file = root / "coloured.txt";
  write_coloured_file(file);

  const pid_t daemon = fork();
  if (daemon == 0) {
    const int err = ::open((root / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(err, 2);
    const auto wss = fmt::format("127.0.0.1:{}", g_port);
    execl(argv[1], "plaxond", "serve", "--wss", wss.c_str(), nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  bool up = false;
  // Connecting throws until the listener is up. 500 tries with 20 ms pauses allow about 10
  // seconds.
  for (int i = 0; i < 500 && !up; ++i) {
    try {
      WsLink probe;
      up = true;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!up) die("plaxond did not start its WebSocket listener");

  const Transport transports[] = {
      {"unix socket", [&] { return std::unique_ptr<Link>(std::make_unique<UnixLink>(socket)); }},
      {"websocket", [] { return std::unique_ptr<Link>(std::make_unique<WsLink>()); }},
  };
  for (const auto& transport : transports) throughput(transport, file);
  for (const auto& transport : transports) round_trips(transport);

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  // Comes after waitpid, so the daemon has ended and no longer writes below the root.
  fs::remove_all(root);
  return 0;
}
