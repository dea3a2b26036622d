// A request's time limit: the failure that says it ran out is its answer,
// whatever its operation does once woken by the cancellation.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {
namespace {

/// A pipe the server's lines are read back from.
struct Pipe {
  int ends[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (int fd : ends) ::close(fd);
  }
  /// Everything written so far.
  std::string drained() const {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }
  /// The first line, or nothing after 10 s.
  std::string firstLine() const {
    std::string text;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
      pollfd readable{ends[0], POLLIN, 0};
      ::poll(&readable, 1, 100);
      text += drained();
    }
    return text.substr(0, text.find('\n'));
  }
};

// The watchdog is held inside the stop until the operation, which notices
// the stop and fails with its cancellation, has ended: the operation's
// failure is the late one, dropped, and the out-of-time failure is written.
TEST(RequestOutOfTime, ItsFailureIsTheAnswerThoughTheWokenOperationFailsFirst) {
  Pipe output, errors;
  Wire::setDescriptors(output.ends[1], errors.ends[1]);
  auto pending = std::make_shared<Pending>(RequestId(7), "SIM-1", std::chrono::milliseconds(50));
  pending->waitingFor("the test's step");
  std::promise<void> ended;
  auto operationEnded = ended.get_future().share();
  std::stop_callback holdWatchdog(pending->cancellation(),
                                  [operationEnded] { operationEnded.wait_for(std::chrono::seconds(10)); });
  std::thread operation([&] {
    {
      RunningOnThisThread running(pending);
      auto cancel = Waiting::cancellation();
      while (!cancel.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Wire::fail(pending->id(), "The operation was cancelled");
    }
    ended.set_value();
  });
  pending->watch();
  operation.join();
  EXPECT_EQ(nlohmann::json::parse(output.firstLine(), nullptr, false),
            (nlohmann::json{{"id", 7},
                            {"ok", false},
                            {"error", "simulator SIM-1 did not answer within 0.05 s: waited for the test's step"}}));
  EXPECT_NE(errors.drained().find("plaxon-sim: dropped the late answer of request 7\n"), std::string::npos);
  Wire::setDescriptors(1, 2);
}

}  // namespace
}  // namespace PlaxonSim
