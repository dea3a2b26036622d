// plaxond under large requests and many connections:
//
// - eight clients at once each send a 16 MiB request of an odd shape (a
//   "create" with a million empty environment entries, a "send" of numbers
//   out of a byte's range, a "list" with a huge unknown member), while a
//   ninth client sends "list" requests one after another: the daemon's peak
//   resident memory (a fresh daemon per shape) and the longest wait of the
//   ninth client;
// - peers announce 16 MiB requests and send part of them (2 and 20 peers
//   with 1 KiB, 4 and 20 with 8 MiB, 10,000 with nothing): the waits of a
//   third client's requests meanwhile, median and max;
// - an honest client on a slow link sends a 1 MiB "send" at 100 KB/s, over
//   the socket and through the WebSocket relay in 16 KiB messages, beside
//   20 of those peers (8 MiB sent) or beside 4 clients sending 16 MiB
//   requests at full speed: its answer and when it came, and what the
//   peers that stalled were told;
// - one connection sends 2 x 3 MiB to each of 50 sessions that read
//   nothing: peak resident memory, and memory a minute after it closed;
// - 10,000 connections that said hello end at once: how long the daemon
//   takes to close them all, and its resident memory before, with them open
//   and after.
//
//   daemon_requests_driver PLAXOND
#include <poll.h>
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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "protocol/control.hpp"
#include "protocol/frame_codec.hpp"
#include "protocol/frame_fd.hpp"
#include "socket_client.hpp"
#include "sockets.hpp"
#include "ws_link.hpp"

namespace fs = std::filesystem;
namespace ctl = plaxon::protocol::control;
using plaxon::protocol::Control;
using Clock = std::chrono::steady_clock;
using plaxon::bench::connect_to;
using plaxon::bench::next_control;
using plaxon::bench::start_daemon;
using plaxon::test::free_port;
using plaxon::test::send_all;

namespace {

[[noreturn]] void die(const std::string& why) {
  fmt::print(stderr, "daemon_requests_driver: {}\n", why);
  std::exit(1);
}

long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line[field.size()] == ':') return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

int client(const fs::path& socket) {
  const int fd = connect_to(socket);
  if (fd < 0) die("cannot connect");
  ctl::Hello h;
  h.client = "daemon_requests_driver";
  (void)plaxon::protocol::write_control_frame_fd(fd, Control(h));
  if (!next_control(fd)) die("no hello reply");
  return fd;
}

// A control frame of `item` repeated between `head` and `tail` up to 16 MiB.
std::string odd_request(std::string_view head, std::string_view item, std::string_view last, std::string_view tail) {
  constexpr std::size_t kMax = 16u << 20;
  std::string json(head);
  json.reserve(kMax);
  while (json.size() + item.size() + last.size() + tail.size() <= kMax) json += item;
  json += last;
  json += tail;
  auto header = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, json.size());
  if (!header) die("request too large");
  return std::string(header->begin(), header->end()) + json;
}

struct Shape {
  const char* name;
  std::string frame;
};

void large_requests(const char* plaxond, const Shape& shape) {
  char pattern[] = "/tmp/plaxond-requests-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const auto [daemon, socket] = start_daemon(plaxond, root);
  if (daemon < 0) die("plaxond did not start");

  const int ninth = client(socket);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) fds.push_back(client(socket));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long rss_before = status_kib(daemon, "VmRSS");

  std::uint64_t seq = 0;
  // The ninth client's round trip of one "list" request.
  auto list_wait = [&] {
    const auto sent = Clock::now();
    (void)plaxon::protocol::write_control_frame_fd(ninth, Control(ctl::List{++seq}));
    if (!next_control(ninth)) die("the ninth client got no reply");
    return Clock::now() - sent;
  };
  Clock::duration quiet{};
  for (int i = 0; i < 200; ++i) {
    quiet = std::max(quiet, list_wait());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  std::atomic<int> done{0};
  std::vector<std::string> replies(fds.size());
  std::vector<std::thread> senders;
  const auto began = Clock::now();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    senders.emplace_back([&, i] {
      if (send_all(fds[i], shape.frame)) {
        auto reply = next_control(fds[i]);
        replies[i] = reply ? plaxon::protocol::control_to_json(*reply) : "no reply";
      } else {
        replies[i] = "write failed";
      }
      done.fetch_add(1);
    });
  }
  Clock::duration longest{};
  std::size_t asked = 0;
  while (done.load() < static_cast<int>(fds.size())) {
    longest = std::max(longest, list_wait());
    ++asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto elapsed = Clock::now() - began;
  for (auto& t : senders) t.join();
  std::string reply = replies.front().substr(0, 160);
  fmt::print(
      "{:<44} peak RSS {} KiB (+{} KiB over {} KiB), all answered in {:.2f} s; "
      "ninth client: longest wait {:.1f} ms over {} requests ({:.1f} ms over 200 before); reply: {}\n",
      shape.name, status_kib(daemon, "VmHWM"), status_kib(daemon, "VmHWM") - rss_before, rss_before,
      std::chrono::duration<double>(elapsed).count(), std::chrono::duration<double, std::milli>(longest).count(), asked,
      std::chrono::duration<double, std::milli>(quiet).count(), reply);

  for (int fd : fds) ::close(fd);
  ::close(ninth);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(root);
}

// Peers that each announce a 16 MiB request and send only part of it (or
// nothing) hold the decode gate; a third client sends requests ("list" with
// a large unknown member) one after another: how long each of its requests
// waits, median and max. A request unanswered for 30 s counts as none.
struct GateRow {
  std::size_t peers;
  std::size_t sent;     // of each peer's 16 MiB
  std::size_t request;  // the third client's request size
  const char* name;
};

void gate_row(const char* plaxond, const GateRow& row) {
  char pattern[] = "/tmp/plaxond-requests-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const auto [daemon, socket] = start_daemon(plaxond, root);
  if (daemon < 0) die("plaxond did not start");
  std::vector<int> peers;
  for (std::size_t i = 0; i < row.peers; ++i) {
    peers.push_back(client(socket));
    if (peers.back() < 0) die("cannot connect a peer");
  }
  auto header = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, 16u << 20);
  if (!header) die("header");
  std::string announced(header->begin(), header->end());
  announced += R"({"op":"list","junk":")";
  announced.append(row.sent > 21 ? row.sent - 21 : 0, 'x');
  if (row.sent == 0) announced.resize(header->size());
  // Each peer writes from its own thread: a peer the daemon does not read
  // waits in its write, as a real one would.
  std::vector<std::thread> writers;
  for (int fd : peers) writers.emplace_back([fd, &announced] { (void)send_all(fd, announced); });
  std::this_thread::sleep_for(std::chrono::milliseconds(row.peers > 100 ? 3000 : 500));
  const int third = client(socket);
  std::string json = R"({"op":"list","junk":")";
  json.append(row.request - json.size() - 32, 'x');
  std::vector<double> waits;
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) {
    std::string request = json + fmt::format(R"(","seq":{}}})", i + 1);
    request.append(row.request - request.size(), ' ');
    auto h = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, request.size());
    const auto sent = Clock::now();
    timeval limit{30, 0};
    ::setsockopt(third, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (!h || !send_all(third, std::string(h->begin(), h->end()) + request)) die("sending failed");
    auto reply = next_control(third);
    if (!reply) {
      waits.push_back(-1);
      break;
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  std::vector<double> answered;
  for (double w : waits)
    if (w >= 0) answered.push_back(w);
  std::sort(answered.begin(), answered.end());
  const bool unanswered = answered.size() < waits.size();
  if (answered.empty()) {
    fmt::print("{:<52} no answer in 30 s\n", row.name);
  } else {
    fmt::print("{:<52} third client's wait: median {:.1f} ms, max {:.1f} ms over {} requests{}\n", row.name,
               answered[answered.size() / 2], answered.back(), answered.size(),
               unanswered ? ", then one unanswered in 30 s" : "");
  }
  for (int fd : peers) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : writers) t.join();
  for (int fd : peers) ::close(fd);
  ::close(third);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(root);
}

void gate_rows(const char* plaxond) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  const GateRow rows[] = {
      {2, kKiB, kMiB, "2 peers, each 16 MiB announced, 1 KiB sent; 1 MiB"},
      {4, 8 * kMiB, kMiB, "4 peers, each 16 MiB announced, 8 MiB sent; 1 MiB"},
      {20, kKiB, kMiB, "20 peers, each 16 MiB announced, 1 KiB sent; 1 MiB"},
      {20, 8 * kMiB, 64 * kKiB + 1, "20 peers, each 16 MiB announced, 8 MiB sent; 64 KiB+1"},
      {10000, 0, kMiB, "10,000 idle peers, each 16 MiB announced; 1 MiB"},
  };
  for (const auto& row : rows) gate_row(plaxond, row);
}

// An honest client on a slow link beside peers that load the reading of
// large requests: 20 that announce 16 MiB requests and stall after 8 MiB,
// or 4 that send 16 MiB requests at full speed one after another. It sends
// one 1 MiB "send" (to a program that reads all it gets) at 100 KB/s,
// over the socket in 4 KiB writes or through the relay in 16 KiB messages.
struct SlowRow {
  bool relayed;
  bool beside_stallers;
  const char* name;
};

constexpr std::string_view kRelayToken = "benchbenchbenchbenchbenchbench00";

void write_state(const fs::path& dir, const std::string& name, std::string_view text) {
  fs::create_directories(dir);
  std::ofstream(dir / name) << text;
  fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
}

std::string describe(const std::optional<Control>& reply) {
  if (!reply) return "no answer";
  if (reply->is<ctl::Ok>()) return "ok";
  if (auto* e = reply->get_if<ctl::Error>())
    return fmt::format("{}{}: {}",
                       e->code == plaxon::protocol::ErrorCode::busy          ? "busy"
                       : e->code == plaxon::protocol::ErrorCode::proto_error ? "proto_error"
                                                                             : "error",
                       e->retryable ? " (retryable)" : " (not retryable)", e->message.substr(0, 110));
  return plaxon::protocol::control_to_json(*reply).substr(0, 80);
}

void slow_row(const char* plaxond, const SlowRow& row) {
  char pattern[] = "/tmp/plaxond-requests-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const int port = free_port();
  if (row.relayed) {
    write_state(root / "state" / "plaxon", "pair.token", kRelayToken);
    write_state(root / "state" / "plaxon", "wss.bind", fmt::format("127.0.0.1:{}", port));
  }
  const auto [daemon, socket] = start_daemon(plaxond, root);
  if (daemon < 0) die("plaxond did not start");
  std::unique_ptr<plaxon::bench::WsLink> ws;
  if (row.relayed) {
    for (int i = 0; i < 500 && !ws; ++i) {
      try {
        ws = std::make_unique<plaxon::bench::WsLink>(port, kRelayToken);
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (!ws) die("the relay did not listen");
    ctl::Hello h;
    h.client = "daemon_requests_driver";
    auto json = plaxon::protocol::control_to_json(Control(h));
    auto header = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, json.size());
    if (!header || !ws->write(std::string(header->begin(), header->end()) + json) || !ws->next_control())
      die("no hello reply through the relay");
  }
  const int maker = client(socket);
  ctl::Create create;
  create.spec.argv = {"/bin/sh", "-c", "stty raw -echo; exec cat > /dev/null"};
  create.seq = 1;
  (void)plaxon::protocol::write_control_frame_fd(maker, Control(create));
  auto created = next_control(maker);
  if (!created || !created->is<ctl::Created>()) die("create failed");

  // The load.
  std::atomic<bool> stop{false};
  std::vector<int> peers;
  std::vector<std::thread> loaders;
  const std::size_t load_count = row.beside_stallers ? 20 : 4;
  for (std::size_t i = 0; i < load_count; ++i) peers.push_back(client(socket));
  std::string stalled;
  std::string full;
  if (row.beside_stallers) {
    auto header = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, 16u << 20);
    stalled.assign(header->begin(), header->end());
    stalled += R"({"op":"list","junk":")";
    stalled.append((8u << 20) - 21, 'x');
    for (int fd : peers) loaders.emplace_back([fd, &stalled] { (void)send_all(fd, stalled); });
  } else {
    full = odd_request(R"({"op":"list","junk":")", "x", "x", R"(","seq":1})");
    for (int fd : peers)
      loaders.emplace_back([fd, &full, &stop] {
        while (!stop.load() && send_all(fd, full) && next_control(fd)) {}
      });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  ctl::Send send;
  send.id = created->get_if<ctl::Created>()->id;
  send.data.assign(256 * 1024, 'x');
  send.seq = 2;
  const std::string json = plaxon::protocol::control_to_json(Control(send));
  auto header = plaxon::protocol::encode_frame_header(plaxon::protocol::FrameKind::Control, json.size());
  const std::string frame = std::string(header->begin(), header->end()) + json;
  const int slow = row.relayed ? -1 : client(socket);
  const std::size_t piece = row.relayed ? 16 * 1024 : 4096;
  constexpr std::size_t kRate = 100'000;
  const auto began = Clock::now();
  for (std::size_t sent = 0; sent < frame.size();) {
    const std::string_view part = std::string_view(frame).substr(sent, piece);
    if (row.relayed ? !ws->write(part) : !send_all(slow, part)) break;
    sent += part.size();
    std::this_thread::sleep_until(began + std::chrono::microseconds(sent * 1'000'000 / kRate));
  }
  if (!row.relayed) {
    timeval limit{60, 0};
    ::setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  auto reply = row.relayed ? ws->next_control() : next_control(slow);
  const double took = std::chrono::duration<double>(Clock::now() - began).count();

  std::string peers_told;
  if (row.beside_stallers) {
    std::map<std::string, int> told;
    for (int fd : peers) {
      pollfd p{fd, POLLIN, 0};
      ++told[::poll(&p, 1, 0) == 1 ? describe(next_control(fd)).substr(0, 40) : "nothing yet"];
    }
    for (const auto& [what, n] : told) peers_told += fmt::format("; {} stallers: {}", n, what);
  }
  fmt::print("{:<66} {:.1f} MB frame: {} after {:.1f} s{}\n", row.name, frame.size() / 1e6, describe(reply), took,
             peers_told);
  stop.store(true);
  for (int fd : peers) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : loaders) t.join();
  for (int fd : peers) ::close(fd);
  if (slow >= 0) ::close(slow);
  ws.reset();
  ::close(maker);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(root);
}

void slow_rows(const char* plaxond) {
  const SlowRow rows[] = {
      {false, true, "20 stallers (16 MiB announced, 8 MiB sent); 100 KB/s, socket"},
      {true, true, "20 stallers (16 MiB announced, 8 MiB sent); 100 KB/s, relay"},
      {false, false, "4 clients sending 16 MiB at full speed; 100 KB/s, socket"},
      {true, false, "4 clients sending 16 MiB at full speed; 100 KB/s, relay"},
  };
  for (const auto& row : rows) slow_row(plaxond, row);
}

// One connection sends 2 x 3 MiB to each of 50 sessions whose programs read
// nothing, without waiting for the answers: the daemon's peak resident
// memory, and its memory a minute after that connection closed.
void queued_input(const char* plaxond) {
  char pattern[] = "/tmp/plaxond-requests-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const auto [daemon, socket] = start_daemon(plaxond, root);
  if (daemon < 0) die("plaxond did not start");
  constexpr int kSessions = 50;
  const int maker = client(socket);
  std::vector<std::string> ids;
  for (int i = 0; i < kSessions; ++i) {
    ctl::Create request;
    request.spec.argv = {"/bin/sh", "-c", "stty raw -echo; exec sleep 1000"};
    request.seq = static_cast<std::uint64_t>(i + 1);
    (void)plaxon::protocol::write_control_frame_fd(maker, Control(request));
    auto reply = next_control(maker);
    if (!reply || !reply->is<ctl::Created>()) die("create failed");
    ids.push_back(reply->get_if<ctl::Created>()->id);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long before = status_kib(daemon, "VmRSS");
  const int sender = client(socket);
  std::uint64_t seq = 0;
  std::thread writer([&] {
    for (int round = 0; round < 2; ++round)
      for (const auto& id : ids) {
        ctl::Send send;
        send.id = id;
        send.data.assign(3u << 20, 'x');
        send.seq = ++seq;
        (void)plaxon::protocol::write_control_frame_fd(sender, Control(send));
      }
  });
  // Every send is answered at once, or waits for its session to read.
  std::size_t ok = 0, refused = 0;
  timeval limit{5, 0};
  ::setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  while (ok + refused < 2 * kSessions) {
    auto reply = next_control(sender);
    if (!reply) break;
    if (reply->is<ctl::Ok>()) ++ok;
    if (reply->is<ctl::Error>()) ++refused;
  }
  writer.join();
  const long peak = status_kib(daemon, "VmHWM"), held = status_kib(daemon, "VmRSS");
  ::close(sender);
  std::this_thread::sleep_for(std::chrono::seconds(60));
  fmt::print(
      "one connection sending 2 x 3 MiB to each of {} sessions that read nothing: {} taken, {} refused, {} not "
      "answered in 5 s; RSS before {} KiB, peak {} KiB (+{} KiB), then {} KiB; a minute after it closed {} KiB\n",
      kSessions, ok, refused, 2 * kSessions - ok - refused, before, peak, peak - before, held,
      status_kib(daemon, "VmRSS"));
  ::close(maker);
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(root);
}

void many_connections(const char* plaxond, std::size_t count) {
  char pattern[] = "/tmp/plaxond-requests-XXXXXX";
  if (!mkdtemp(pattern)) die("mkdtemp failed");
  const fs::path root = pattern;
  const auto [daemon, socket] = start_daemon(plaxond, root);
  if (daemon < 0) die("plaxond did not start");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::size_t fds_before = open_fds(daemon);
  const long rss_before = status_kib(daemon, "VmRSS");

  std::vector<int> fds;
  for (std::size_t i = 0; i < count; ++i) fds.push_back(client(socket));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_open = status_kib(daemon, "VmRSS");

  const auto began = Clock::now();
  for (int fd : fds) ::close(fd);
  while (open_fds(daemon) > fds_before && Clock::now() - began < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto closed = Clock::now() - began;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  fmt::print(
      "{} connections ended at once: closed in {:.2f} s; RSS before {} KiB, with them open {} KiB, "
      "2 s after {} KiB (+{} KiB)\n",
      count, std::chrono::duration<double>(closed).count(), rss_before, rss_open, status_kib(daemon, "VmRSS"),
      status_kib(daemon, "VmRSS") - rss_before);

  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: daemon_requests_driver PLAXOND [large|gate|input|connections]");
  signal(SIGPIPE, SIG_IGN);
  const std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "large") {
    const Shape shapes[] = {
        {"create with empty env entries, 8 x 16 MiB",
         odd_request(R"({"op":"create","argv":["sh"],"env":[)", R"(["",""],)", R"(["",""])", R"(],"seq":1})")},
        {"send of out-of-range numbers, 8 x 16 MiB",
         odd_request(R"({"op":"send","id":"none","data":[)", "256,", "256", R"(],"seq":1})")},
        {"list with a huge unknown member, 8 x 16 MiB",
         odd_request(R"({"op":"list","junk":{)", R"("a":{},)", R"("a":{})", R"(},"seq":1})")},
    };
    for (const auto& shape : shapes) large_requests(argv[1], shape);
  }
  if (only.empty() || only == "gate") {
    gate_rows(argv[1]);
    slow_rows(argv[1]);
  }
  if (only.empty() || only == "input") queued_input(argv[1]);
  if (only.empty() || only == "connections") many_connections(argv[1], 10000);
  return 0;
}
