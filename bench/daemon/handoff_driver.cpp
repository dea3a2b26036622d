// Typed keys through handoffs: one client types (1,500 tokens/s) on an
// attachment while 10 other sessions flood output, through 20 handoffs.
// The typist behaves as a client does: told its session is carried away it
// stops, closes its side, and attaches again once the new image answers.
// Reports the bytes typed that never reached the program beside the time
// from each handoff request until the typist is attached again.
//
//   daemon_handoff_driver PLAXOND
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

constexpr int kHandoffs = 20;
constexpr int kFlooders = 10;
constexpr auto kTokenGap = std::chrono::microseconds(667);

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "daemon_handoff_driver: {}\n", why);
  std::exit(1);
}

int client(const fs::path& socket, std::vector<std::string> caps = {}) {
  const int fd = connect_to(socket);
  if (fd < 0) return -1;
  ctl::Hello h;
  h.client = "daemon_handoff_driver";
  h.caps = std::move(caps);
  if (!plaxon::protocol::write_control_frame_fd(fd, Control(h)) || !next_control(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string create(const fs::path& socket, std::vector<std::string> argv) {
  const int fd = client(socket);
  if (fd < 0) die("cannot connect");
  ctl::Create request;
  request.spec.argv = std::move(argv);
  request.seq = 1;
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(request));
  auto reply = next_control(fd);
  ::close(fd);
  if (!reply || !reply->is<ctl::Created>()) die("create failed");
  return reply->get_if<ctl::Created>()->id;
}

// An attachment to `id`, retried while the daemon is between images.
int attach(const fs::path& socket, const std::string& id) {
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    const int fd = client(socket);
    if (fd >= 0) {
      ctl::Attach request;
      request.target = id;
      request.seq = 2;
      (void)plaxon::protocol::write_control_frame_fd(fd, Control(request));
      auto reply = next_control(fd);
      if (reply && reply->is<ctl::Attached>()) return fd;
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  die("the typist could not attach again");
}

bool is_notice(const Control& c) {
  auto* e = c.get_if<ctl::Error>();
  return e && !e->re && e->code == plaxon::protocol::ErrorCode::busy && e->retryable;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: daemon_handoff_driver PLAXOND");
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path root = fs::temp_directory_path() / fmt::format("plaxon-handoff-bench-{}", ::getpid());
  fs::remove_all(root);
  auto daemon = start_daemon(argv[1], root);
  if (daemon.pid < 0) die("the daemon did not start");
  const fs::path out = root / "typed";
  const std::string typist_id =
      create(daemon.socket, {"/bin/sh", "-c", "stty raw -echo; exec cat > " + out.string()});
  for (int i = 0; i < kFlooders; ++i) create(daemon.socket, {"/bin/sh", "-c", "while :; do seq 1 100000; done"});

  std::string sent;
  int token = 0;
  std::vector<double> handoff_ms;
  std::size_t refused = 0;
  for (int round = 0; round <= kHandoffs; ++round) {
    const int fd = attach(daemon.socket, typist_id);
    std::atomic<bool> stop{false};
    std::thread keys([&] {
      while (!stop) {
        const std::string t = fmt::format("k{:07d} ", token);
        if (!plaxon::protocol::write_frame_fd(fd, plaxon::protocol::FrameKind::Data,
                                              std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())))
          return;
        sent += t;
        ++token;
        std::this_thread::sleep_for(kTokenGap);
      }
    });
    if (round == kHandoffs) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop = true;
      keys.join();
      ::close(fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int asker = client(daemon.socket, {"handoff"});
    if (asker < 0) die("cannot connect to ask for a handoff");
    const auto began = Clock::now();
    (void)plaxon::protocol::write_control_frame_fd(asker, Control(ctl::Handoff{argv[1], 3}));
    auto answer = next_control(asker);
    if (!answer || !answer->is<ctl::Ok>()) die("handoff refused");
    for (;;) {
      auto c = next_control(fd);
      if (!c || is_notice(*c)) break;
      if (c->is<ctl::Error>()) ++refused;
    }
    stop = true;
    keys.join();
    ::shutdown(fd, SHUT_WR);
    while (next_control(fd)) {
    }
    ::close(fd);
    ::close(asker);
    const int again = attach(daemon.socket, typist_id);
    handoff_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    ::close(again);
  }
  // The last token went to a session that stayed put.
  const std::string last = fmt::format("k{:07d} ", token - 1);
  for (int i = 0; i < 1000 && read_text(out).find(last) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string got = read_text(out);
  std::size_t lost_tokens = 0;
  for (int n = 0; n < token; ++n)
    if (got.find(fmt::format("k{:07d} ", n)) == std::string::npos) ++lost_tokens;
  std::sort(handoff_ms.begin(), handoff_ms.end());
  fmt::print("handoffs: {} (typist at 1,500 tokens/s, {} flooding sessions)\n", kHandoffs, kFlooders);
  fmt::print("handoff to re-attached: median {:.1f} ms, max {:.1f} ms\n", handoff_ms[handoff_ms.size() / 2],
             handoff_ms.back());
  fmt::print("typed: {} bytes ({} tokens); lost: {} bytes ({} tokens); in order: {}; refusals: {}\n", sent.size(),
             token, sent.size() > got.size() ? sent.size() - got.size() : 0, lost_tokens,
             got == sent ? "yes" : "no", refused);
  ::kill(daemon.pid, SIGTERM);
  ::waitpid(daemon.pid, nullptr, 0);
  fs::remove_all(root);
  return lost_tokens == 0 ? 0 : 1;
}
