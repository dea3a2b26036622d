// The WebSocket listener end to end: the real daemon, and a WebSocket client
// that is not ours (Debian's python3-websockets, ws_pipe.py) carrying the
// session protocol, spoken by the daemon fixture's Client over a socket pair.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_fixture.hpp"
#include "load_peers.hpp"
#include "memory_bounds.hpp"
#include "proc/spawn.hpp"
#include "sockets.hpp"
#include "ws_pipe.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;

const std::string kToken = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
const std::string kOtherToken = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
const fs::path kClient = fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxon";

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds deadline = kDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct WsOptions {
  std::vector<std::string> protocols;
  std::vector<std::string> extra = {};     // --text, --stall, --send-size N
  std::optional<std::string> origin = {};  // default: the listener's own
  std::string path = "/ws";
};

class WssTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    port_ = test::free_port();
    fs::create_directories(state_dir_);
  }

  void write_state(const std::string& name, const std::string& text) {
    const auto path = state_dir_ / name;
    const auto staged = state_dir_ / (name + ".test-staged");
    {
      std::ofstream out(staged, std::ios::trunc);
      out << text;
    }
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(staged, path);
  }

  void start_wss(const std::string& origins = "") {
    write_state("pair.token", kToken);
    write_state("wss.bind", fmt::format("127.0.0.1:{}", port_));
    if (!origins.empty()) write_state("wss.origin", origins);
    start();
    ASSERT_TRUE(eventually([&] { return daemon_stderr().find("plaxond: wss listening") != std::string::npos; }))
        << daemon_stderr();
  }

  std::string self_origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

  std::unique_ptr<WsPipe> open_ws(WsOptions options) {
    std::vector<std::string> args = {fmt::format("ws://127.0.0.1:{}{}", port_, options.path), "--origin",
                                     options.origin.value_or(self_origin())};
    for (const auto& protocol : options.protocols) args.insert(args.end(), {"--protocol", protocol});
    args.insert(args.end(), options.extra.begin(), options.extra.end());
    return open_ws_pipe(args, environment(), root_ / fmt::format("ws-{}.status", ++pipes_));
  }

  // A paired client that got its upgrade and hello_ok.
  std::unique_ptr<WsPipe> paired(std::vector<std::string> extra = {}) {
    auto ws = open_ws({{"plaxond." + kToken}, std::move(extra)});
    EXPECT_TRUE(ws->wait_status("open plaxond." + kToken)) << ws->status() << daemon_stderr();
    return ws;
  }

  void attach_over(Client& c, const std::string& id) {
    c.hello({"events"});
    ctl::Attach request;
    request.target = id;
    const auto seq = ++next_seq_;
    request.seq = seq;
    auto reply = c.request(protocol::Control(request), seq);
    EXPECT_TRUE(reply.is<ctl::Attached>()) << protocol::control_to_json(reply);
  }

  // Runs `plaxon pair` with `args`; its standard output.
  std::string pair(std::vector<std::string> args) {
    const auto out_path = root_ / "pair.out";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    proc::SpawnOptions spawn;
    spawn.program = kClient.string();
    spawn.argv = {"plaxon", "pair"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.env = environment();
    spawn.fds = {{out, 1}};
    auto child = proc::spawn(spawn);
    ::close(out);
    EXPECT_TRUE(child) << child.error().to_string();
    int status = 0;
    if (child) ::waitpid(child->pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return read_text(out_path);
  }

  int connect_tcp() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
  }

  int port_ = 0;
  int pipes_ = 0;
};

TEST_F(WssTest, PairedClientAttachesTypesAndSeesTheOutput) {
  start_wss();
  // `plaxon pair` hands out the token the listener checks.
  const auto link = pair({"--url", self_origin()});
  EXPECT_NE(link.find(kToken + "\nplaxon://device?url=http%3A%2F%2F127.0.0.1%3A"), std::string::npos) << link;
  const auto id = create({});
  auto ws = open_ws({{"app.v1", "plaxond." + kToken}});
  ASSERT_TRUE(ws->wait_status("open plaxond." + kToken)) << ws->status();
  attach_over(*ws->client, id);
  ws->client->send_data("echo wss-$((6*7))\n");
  EXPECT_TRUE(ws->client->expect_output("wss-42")) << ws->client->output();

  // Shutting the daemon down closes the WebSocket without a code.
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(ws->wait_status("closed 1005")) << ws->status();
}

// The client's bytes reach the session's program without the daemon
// socket; a program that reads nothing for a while holds the paste back
// in the client instead of the daemon's memory.
TEST_F(WssTest, ALargePasteReachesASlowReaderWholeAndInOrder) {
  if (auto options = asan_options_for_memory_bounds()) extra_env_.push_back("ASAN_OPTIONS=" + *options);
  start_wss();
  constexpr std::size_t kMiB = 1024 * 1024;
  std::string paste;
  for (std::size_t line = 0; paste.size() < 48 * kMiB; ++line)
    paste += fmt::format("{:08} {}\n", line, std::string(line % 97, static_cast<char>('a' + line % 26)));
  const auto expected = root_ / "expected";
  std::ofstream(expected, std::ios::binary) << paste;
  const auto id = create({"/bin/sh", "-c",
                          fmt::format("stty raw -echo -iexten; sleep 2; head -c {} | cmp -s - {} && echo same-bytes "
                                      "|| echo changed-bytes",
                                      paste.size(), expected.string())});
  auto ws = paired();
  attach_over(*ws->client, id);
  const std::size_t peak_before = process_memory(pid_, "VmHWM");
  std::thread typing([&] {
    for (std::size_t at = 0; at < paste.size(); at += 60000)
      ws->client->send_data(std::string_view(paste).substr(at, 60000));
  });
  EXPECT_TRUE(ws->client->expect_output("-bytes", 180s)) << ws->client->output();
  typing.join();
  EXPECT_NE(ws->client->output().find("same-bytes"), std::string::npos) << ws->client->output();
  if (kMemoryBoundsHold) {
    EXPECT_LT(process_memory(pid_, "VmHWM"), peak_before + 24 * kMiB) << "peak before: " << peak_before;
  }
}

// A request relayed at a slow link's pace, in binary messages of 16 KiB,
// is served beside clients that send 16 MiB requests at full speed (large
// requests wait for room to be read all along).
TEST_F(WssTest, ASlowRelayedRequestIsServedBesideFullSpeedSenders) {
  start_wss();
  auto ws = paired();
  ws->client->hello({"events"});
  std::vector<Client> fast;
  for (int i = 0; i < 6; ++i) fast.push_back(client());
  FullSpeedSenders senders(std::move(fast));
  ASSERT_TRUE(eventually([&] { return senders.answered() > 0; }));
  // 100 KB/s: a message every 160 ms.
  const std::string request = padded_list_frame(7, 320 * 1024);
  std::jthread writer([&] { EXPECT_TRUE(write_paced(ws->client->fd(), request, 100'000, 16 * 1024)); });
  auto reply = ws->client->expect_control(
      [](const protocol::Control& c) { return c.is<ctl::Sessions>() || c.is<ctl::Error>(); }, 60s);
  ASSERT_TRUE(reply) << ws->status();
  ASSERT_TRUE(reply->is<ctl::Sessions>()) << protocol::control_to_json(*reply);
  EXPECT_EQ(reply->get_if<ctl::Sessions>()->re, 7u);
}

TEST_F(WssTest, RefusalsAreBareAndOnlyTheLogSaysWhy) {
  start_wss();
  struct Case {
    WsOptions options;
    std::string status, log;
  };
  const std::vector<Case> cases = {
      {{{"plaxond." + kOtherToken}}, "refused 401", "refused: bad or missing pairing token"},
      {{{"app.v1"}}, "refused 401", "refused: bad or missing pairing token"},
      {{{"plaxond." + kToken}, {}, "http://evil.example"}, "refused 403", "refused: origin not allowed"},
      {{{"plaxond." + kToken}, {}, fmt::format("http://localhost:{}", port_)},
       "refused 403",
       "refused: origin not allowed"},
      {{{"plaxond." + kToken}, {}, std::nullopt, "/ws/"}, "refused 404", "refused: no such path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    auto ws = open_ws(c.options);
    EXPECT_TRUE(ws->wait_status(c.status)) << ws->status();
    EXPECT_TRUE(eventually([&] { return daemon_stderr().find(c.log) != std::string::npos; })) << daemon_stderr();
  }
  EXPECT_EQ(daemon_stderr().find(kToken), std::string::npos) << "the token was logged";

  // The answer on the wire is the status line alone.
  const int fd = connect_tcp();
  const auto request = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: http://127.0.0.1:{0}\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: plaxond.{1}\r\n\r\n",
      port_, kOtherToken);
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_EQ(answer, "HTTP/1.1 401 Unauthorized\r\n\r\n");
}

TEST_F(WssTest, SilentConnectionIsDroppedWhenTheHandshakeTimeRunsOut) {
  start_wss();
  const int fd = connect_tcp();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30'000), 1);
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 0);  // closed without an answer
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return daemon_stderr().find("handshake timed out") != std::string::npos; }))
      << daemon_stderr();
}

TEST_F(WssTest, ListedOriginIsAdmittedAndTheSameOriginCheckIsOff) {
  start_wss("https://app.example:443");
  auto listed = open_ws({{"plaxond." + kToken}, {}, "https://app.example"});
  EXPECT_TRUE(listed->wait_status("open plaxond." + kToken)) << listed->status();
  auto same = open_ws({{"plaxond." + kToken}});
  EXPECT_TRUE(same->wait_status("refused 403")) << same->status();
}

TEST_F(WssTest, NonLoopbackAddressIsNeverBound) {
  write_state("pair.token", kToken);
  const auto refused = run({"serve", "--wss", "0.0.0.0:8790"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("is not loopback (0.0.0.0 is reachable from the network)"), std::string::npos)
      << refused.err;

  write_state("wss.bind", fmt::format("0.0.0.0:{}", port_));
  start();
  EXPECT_TRUE(eventually([&] { return daemon_stderr().find("plaxond: wss skipped: ") != std::string::npos; }))
      << daemon_stderr();
  EXPECT_EQ(daemon_stderr().find("wss listening"), std::string::npos);
}

TEST_F(WssTest, TextMessageClosesWith1003) {
  start_wss();
  auto ws = paired({"--text"});
  EXPECT_TRUE(ws->wait_status("closed 1003 the session protocol is binary")) << ws->status();
  EXPECT_TRUE(eventually([&] {
    return daemon_stderr().find("closed: text message on a binary framed stream") != std::string::npos;
  })) << daemon_stderr();
}

TEST_F(WssTest, OversizedMessageEndsOnlyThatConnection) {
  start_wss();
  auto big = paired({"--send-size", std::to_string(16 * 1024 * 1024 + 1)});
  EXPECT_TRUE(big->wait_status("closed")) << big->status();
  auto next = paired();
  next->client->hello({"events"});
  EXPECT_EQ(daemon_stderr().find("plaxond: wss 127.0.0.1"), std::string::npos) << daemon_stderr();
}

TEST_F(WssTest, ClientThatStopsReadingIsDroppedAndOthersGoOn) {
  extra_env_.push_back("PLAXOND_WSS_SEND_STALL_SECONDS=5");
  start_wss();
  const auto flood = create({"/bin/sh", "-c", "while :; do echo 0123456789abcdefghijklmnopqrstuvwxyz; done"});
  const auto quiet = create({});
  auto stalled = paired({"--stall"});
  ctl::Hello hello;
  hello.client = "e2e/1";
  stalled->client->send(protocol::Control(hello));
  ctl::Attach request;
  request.target = flood;
  request.seq = ++next_seq_;
  stalled->client->send(protocol::Control(request));

  // While the stalled client's buffers fill, another WebSocket client and a
  // local one are served.
  auto other = paired();
  attach_over(*other->client, quiet);
  other->client->send_data("echo still-$((40+2))\n");
  EXPECT_TRUE(other->client->expect_output("still-42")) << other->client->output();
  EXPECT_TRUE(list_until([&](const ctl::Sessions& s) { return s.sessions.size() == 2; }));

  EXPECT_TRUE(
      eventually([&] { return daemon_stderr().find("dropped: the client read nothing") != std::string::npos; }, 120s))
      << daemon_stderr();
  other->client->send_data("echo after-$((40+3))\n");
  EXPECT_TRUE(other->client->expect_output("after-43")) << other->client->output();
}

TEST_F(WssTest, RotatingTheTokenClosesRelaysAndKeepsSessions) {
  start_wss();
  const auto id = create({});
  auto ws = paired();
  attach_over(*ws->client, id);

  const auto rotated = pair({"--rotate"});
  ASSERT_GE(rotated.size(), 32u);
  const auto new_token = rotated.substr(0, 32);
  ASSERT_NE(new_token, kToken);
  EXPECT_TRUE(ws->wait_status("closed 1005")) << ws->status();
  EXPECT_TRUE(list_until([&](const ctl::Sessions& s) { return s.sessions.size() == 1; }));

  auto old = open_ws({{"plaxond." + kToken}});
  EXPECT_TRUE(old->wait_status("refused 401")) << old->status();
  auto fresh = open_ws({{"plaxond." + new_token}});
  EXPECT_TRUE(fresh->wait_status("open plaxond." + new_token)) << fresh->status();

  fs::remove(state_dir_ / "pair.token");
  EXPECT_TRUE(fresh->wait_status("closed 1005")) << fresh->status();
  auto none = open_ws({{"plaxond." + new_token}});
  EXPECT_TRUE(none->wait_status("refused 401")) << none->status();
  EXPECT_TRUE(eventually([&] {
    return daemon_stderr().find("refused: no pair.token on this host") != std::string::npos;
  })) << daemon_stderr();
}

}  // namespace
}  // namespace plaxon::e2e
