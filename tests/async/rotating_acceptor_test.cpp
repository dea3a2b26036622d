#include "async/rotating_acceptor.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "async/lanes.hpp"

namespace plaxon::async {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr unsigned kLanes = 3;
constexpr auto kDeadline = 30s;

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected descriptor, or -1 (with errno) when nothing listens.
int connect_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

bool refused(const fs::path& path) {
  const int fd = connect_at(path);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == ECONNREFUSED;
}

// Holds a lane's thread until released, from the moment it is held.
class HeldLane {
 public:
  explicit HeldLane(const asio::any_io_executor& lane) {
    std::promise<void> holding;
    auto held = holding.get_future();
    asio::post(lane, [&holding, release = release_.get_future().share()] {
      holding.set_value();
      release.wait();
    });
    held.wait();
  }
  ~HeldLane() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

struct Accepted {
  RotatingAcceptor::Socket socket;
  asio::any_io_executor lane;
  bool on_its_thread;  // called on the thread that runs the socket's lane
};

class RotatingAcceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    start_lanes(kLanes);
    char name[] = "/tmp/lane-acceptor-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }

  void TearDown() override {
    if (acceptor_) acceptor_->stop();
    for (int fd : clients_) ::close(fd);
    std::lock_guard lock(mutex_);
    accepted_.clear();
    fs::remove_all(dir_);
  }

  void start(const fs::path& path) {
    RotatingAcceptor::Handlers handlers{
        .accepted =
            [this](RotatingAcceptor::Socket socket) {
              const auto* lane = socket.get_executor().target<asio::io_context::executor_type>();
              const bool here = lane && lane->running_in_this_thread();
              auto lane_executor = socket.get_executor();
              std::lock_guard lock(mutex_);
              accepted_.push_back({std::move(socket), std::move(lane_executor), here});
              changed_.notify_all();
            },
        .retrying = [](const boost::system::error_code&) {},
        .failed = [](const boost::system::error_code& ec) { ADD_FAILURE() << "accepting failed: " << ec.message(); },
        .refused = {},
    };
    boost::system::error_code ec;
    acceptor_ = RotatingAcceptor::start(listen_at(path), fallback_.get_executor(), std::move(handlers), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  void connect(const fs::path& path) {
    const int fd = connect_at(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    clients_.push_back(fd);
  }

  bool accepted_until(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kDeadline, [&] { return accepted_.size() >= count; });
  }

  std::size_t accepted_count() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }

  asio::any_io_executor lane_of(std::size_t index) {
    std::lock_guard lock(mutex_);
    return accepted_.at(index).lane;
  }

  // One connection at a time, each accepted before the next: the lanes in
  // the order the listener visits them. The listener is back on the first.
  std::vector<asio::any_io_executor> visit_every_lane(const fs::path& path) {
    const std::size_t before = accepted_count();
    std::vector<asio::any_io_executor> order;
    for (unsigned i = 0; i < kLanes; ++i) {
      connect(path);
      if (!accepted_until(before + i + 1)) return order;
      order.push_back(lane_of(before + i));
    }
    return order;
  }

  asio::io_context fallback_;  // never run: with lanes running nothing lands here
  fs::path dir_;
  std::shared_ptr<RotatingAcceptor> acceptor_;
  std::vector<int> clients_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Accepted> accepted_;
};

// Each connection is served on the lane that accepted it, and the listener
// goes round the lanes, one connection at a time and in a burst alike.
TEST_F(RotatingAcceptorTest, ConnectionsGoRoundTheLanesAndStayWhereAccepted) {
  const fs::path path = dir_ / "s";
  start(path);
  const auto order = visit_every_lane(path);
  ASSERT_EQ(order.size(), kLanes);
  constexpr int kBurst = 10 * kLanes;
  for (int i = 0; i < kBurst; ++i) connect(path);
  ASSERT_TRUE(accepted_until(kLanes + kBurst)) << accepted_count();

  std::lock_guard lock(mutex_);
  std::vector<int> per_lane(kLanes, 0);
  for (const auto& accepted : accepted_) {
    EXPECT_TRUE(accepted.on_its_thread);
    unsigned lane = 0;
    while (lane < kLanes && !(accepted.lane == order[lane])) ++lane;
    ASSERT_LT(lane, kLanes) << "accepted off the lanes";
    ++per_lane[lane];
  }
  for (unsigned lane = 0; lane < kLanes; ++lane) EXPECT_EQ(per_lane[lane], 1 + kBurst / static_cast<int>(kLanes));
  for (unsigned a = 0; a < kLanes; ++a)
    for (unsigned b = a + 1; b < kLanes; ++b) EXPECT_FALSE(order[a] == order[b]);
}

// A replaced listener is accepted on and the old one refuses, also when a
// connection taken from the old one still waits for its lane: that
// connection is served all the same. After stop nothing is accepted.
TEST_F(RotatingAcceptorTest, AReplacedListenerIsAcceptedOnAndLosesNoAcceptedConnection) {
  const fs::path first_path = dir_ / "first";
  const fs::path second_path = dir_ / "second";
  const fs::path third_path = dir_ / "third";
  start(first_path);
  const auto order = visit_every_lane(first_path);
  ASSERT_EQ(order.size(), kLanes);

  const int second = listen_at(second_path);
  ASSERT_GE(second, 0);
  ASSERT_FALSE(acceptor_->replace(second));
  EXPECT_EQ(acceptor_->native_handle(), second);
  EXPECT_TRUE(refused(first_path));
  ASSERT_EQ(visit_every_lane(second_path).size(), kLanes) << "the new listener is not accepted on";

  std::size_t served = 2 * kLanes;
  {
    // Both wait in the backlog; the first lane takes one, and the listener,
    // moved on to the second lane, takes the other at once: its completion
    // waits on the held second lane while the listener is replaced.
    HeldLane first_lane(order[0]);
    HeldLane second_lane(order[1]);
    connect(second_path);
    connect(second_path);
    first_lane.release();
    ASSERT_TRUE(accepted_until(served + 1));
    const int third = listen_at(third_path);
    ASSERT_GE(third, 0);
    ASSERT_FALSE(acceptor_->replace(third));
    EXPECT_TRUE(refused(second_path));
  }
  ASSERT_TRUE(accepted_until(served + 2)) << "the connection taken before the swap was dropped";
  connect(third_path);
  connect(third_path);
  ASSERT_TRUE(accepted_until(served + 4)) << "the new listener is not accepted on";
  acceptor_->stop();
  EXPECT_TRUE(refused(third_path));
  EXPECT_EQ(accepted_count(), served + 4);
}

}  // namespace
}  // namespace plaxon::async
