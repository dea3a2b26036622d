// An accepted socket whose relay cannot be started for want of memory is
// closed, never left open with nobody serving it: every allocation of the
// start is made to fail in turn.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "failing_allocations.hpp"
#include "remote_relay/client.hpp"

namespace plaxon::remote_relay {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A connected pair of `kind`: the end the relay takes, and the client's.
std::pair<int, int> connected_pair(StreamKind kind) {
  if (kind == StreamKind::unix_forwarded) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
  }
  const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listening, 1), 0);
  EXPECT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listening);
  return {accepted, client};
}

// Whether the other end closes within `deadline`: a request it cannot
// take is sent, and what comes back is read to its end.
bool closed_by_peer(int fd, std::chrono::milliseconds deadline) {
  const std::string_view bad = "\r\n\r\n";
  [[maybe_unused]] const ssize_t sent = ::send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
  }
}

class SpawnShortage : public testing::TestWithParam<StreamKind> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "plaxon-spawn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* dir : {"run", "state", "home"}) fs::create_directories(root_ / dir);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    worker_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    worker_.join();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path root_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread worker_;
};

TEST_P(SpawnShortage, TheSocketIsClosedWhicheverAllocationFails) {
  const asio::any_io_executor executor = io_.get_executor();
  auto gate = std::make_shared<ConnectionGate>();
  // Boost's strand service makes its pool of mutexes as strands are first
  // made, and cannot survive failing to make one (a fault of its own, which
  // a serving daemon is past): the pool is made whole first. Nor can a
  // strand survive failing to make its shared count (24 bytes): it deletes
  // an implementation not yet made whole. Only larger allocations fail.
  for (int i = 0; i < 4096; ++i) asio::make_strand(executor);
  constexpr std::size_t kAboveAStrandsCount = 25;
  for (int skip = 0;; ++skip) {
    SCOPED_TRACE(fmt::format("the allocation after {} failed", skip));
    const auto [taken, client] = connected_pair(GetParam());
    ClientInputs inputs{gate, gate->generation(), nullptr, root_ / "daemon.sock", {}};
    std::string peer = "peer";
    proc::UniqueFd fd(taken);
    test::fail_allocations(1, skip, kAboveAStrandsCount);
    try {
      spawn_wss_client(executor, std::move(fd), GetParam(), std::move(peer), std::move(inputs));
    } catch (const std::bad_alloc&) {}
    const bool failed_one = test::allocations_to_fail() == 0;
    test::fail_allocations(0);
    EXPECT_TRUE(closed_by_peer(client, 10s));
    ::close(client);
    if (!failed_one || HasFailure()) break;  // the start made fewer allocations
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpawnShortage, testing::Values(StreamKind::unix_forwarded, StreamKind::tcp),
                         [](const testing::TestParamInfo<StreamKind>& info) {
                           return info.param == StreamKind::tcp ? "tcp" : "forwarded";
                         });

}  // namespace
}  // namespace plaxon::remote_relay
