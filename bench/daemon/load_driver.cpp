// plaxond under load: the latency of "create" as sessions accumulate (1, 100
// and 1,000 live sessions; flat is the goal), the resident memory per idle
// session at 1,000 sessions, the daemon's peak resident memory while one
// client pipelines 10,000 "list" requests and reads none of the answers, and
// its resident memory after 10,000 connections that each announce a 16 MiB
// frame and leave halfway through it.
//
//   daemon_load_driver PLAXOND
#include <fcntl.h>
#include <poll.h>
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
#include "protocol/frame_codec.hpp"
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

constexpr int kSamples = 15;

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "daemon_load_driver: {}\n", why);
  std::exit(1);
}

int client(const fs::path& socket) {
  const int fd = connect_to(socket);
  if (fd < 0) die("cannot connect");
  ctl::Hello h;
  h.client = "daemon_load_driver";
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(h));
  if (!next_control(fd)) die("no hello reply");
  return fd;
}

// One create on an open connection; its latency.
Clock::duration create(int fd, std::uint64_t seq) {
  ctl::Create request;
  request.spec.argv = {"/bin/sh", "-c", "exec sleep 100000"};
  request.seq = seq;
  const auto began = Clock::now();
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(request));
  auto reply = next_control(fd);
  if (!reply || !reply->is<ctl::Created>())
    die("create failed: " + (reply ? plaxon::protocol::control_to_json(*reply) : std::string("no reply")));
  return Clock::now() - began;
}

double median_ms(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return std::chrono::duration<double, std::milli>(samples[samples.size() / 2]).count();
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line[field.size()] == ':') return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Pipelines up to `count` "list" requests without reading; stops when the
// daemon has taken nothing for two seconds. The number written.
std::size_t pipeline_lists(const fs::path& socket, std::size_t count) {
  const int fd = client(socket);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  for (; written < count; ++written) {
    const std::string json = plaxon::protocol::control_to_json(Control(ctl::List{written + 1}));
    auto header = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, json.size());
    std::string bytes = std::string(header->begin(), header->end()) + json;
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n > 0) {
        rest.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        ::close(fd);
        return written;
      }
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ::close(fd);
  return written;
}

// `count` connections, kAtOnce open together; each says hello, announces a
// 16 MiB control frame, sends what the socket takes of its first 256 KiB
// without waiting (the daemon may hold large frames back) and closes.
void abandon_large_frames(const fs::path& socket, std::size_t count) {
  constexpr std::size_t kAtOnce = 32;
  constexpr std::size_t kAnnounced = 16u << 20;
  const auto header = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, kAnnounced);
  std::string start(header->begin(), header->end());
  start.append(256u << 10, ' ');
  std::vector<int> open;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = client(socket);
    std::string_view rest = start;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    open.push_back(fd);
    if (open.size() == kAtOnce) {
      for (int o : open) ::close(o);
      open.clear();
    }
  }
  for (int o : open) ::close(o);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: daemon_load_driver PLAXOND");
  signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/plaxond-load-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const auto [daemon, socket] = start_daemon(argv[1], root);
  if (daemon < 0) die("plaxond did not start");

  const int fd = client(socket);
  std::uint64_t seq = 0;
  std::size_t live = 0;
  long rss_one = 0;
  for (std::size_t level : {1u, 100u, 1000u}) {
    while (live + 1 < level) {
      create(fd, ++seq);
      ++live;
    }
    std::vector<Clock::duration> samples;
    for (int i = 0; i < kSamples; ++i) samples.push_back(create(fd, ++seq));
    live += kSamples;
    fmt::print("create      median latency with {:4} live sessions: {:.2f} ms\n", level, median_ms(samples));
    if (level == 1) rss_one = status_kib(daemon, "VmRSS");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long rss_all = status_kib(daemon, "VmRSS");
  fmt::print("memory      plaxond RSS with {} idle sessions: {} KiB ({:.1f} KiB per session)\n", live, rss_all,
             static_cast<double>(rss_all - rss_one) / static_cast<double>(live - 1 - kSamples));

  const long peak_before = status_kib(daemon, "VmHWM");
  const std::size_t written = pipeline_lists(socket, 10000);
  const long peak_after = status_kib(daemon, "VmHWM");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fmt::print(
      "pipelining  {} of 10000 \"list\" requests taken from a client that reads nothing: "
      "peak RSS {} KiB (+{} KiB), RSS after it left {} KiB\n",
      written, peak_after, peak_after - peak_before, status_kib(daemon, "VmRSS"));

  const long before_frames = status_kib(daemon, "VmRSS");
  abandon_large_frames(socket, 10000);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  fmt::print(
      "connections 10000 that each announced a 16 MiB frame and left: RSS before {} KiB, "
      "peak {} KiB, after {} KiB\n",
      before_frames, status_kib(daemon, "VmHWM"), status_kib(daemon, "VmRSS"));

  ::close(fd);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
