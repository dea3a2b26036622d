// The device's notify bus and the guest's two Darwin notification APIs over
// it: a post from the host side reaches dispatch registrations on their
// queue and center observers on the main run loop; cancelled and removed
// registrations hear nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "Venmoor/platform/DarwinNotify.hpp"
#include "Venmoor/platform/RunLoop.hpp"
#include "platform/NotifyBus.hpp"

namespace VenmoorPlatform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One device home for the whole suite: the process watches the bus of the
// device it runs in, found once.
class Notify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home = fs::temp_directory_path() / ("venmoor-notify-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(home); }
  static simplat::NotifyBus bus() { return simplat::NotifyBus::forDevice(home.string()); }

  /// Runs the main loop until `done` or a generous deadline.
  static bool runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) RunLoop::main().runFor(50ms);
    return done();
  }
  static inline fs::path home;
};

TEST(NotifyBus, CountsPostsPerNameAndEscapesNames) {
  auto directory = fs::temp_directory_path() / ("venmoor-bus-" + std::to_string(::getpid()));
  simplat::NotifyBus bus(directory.string());
  EXPECT_EQ(bus.generation("com.example.a/b%"), 0u);
  bus.post("com.example.a/b%");
  bus.post("com.example.a/b%");
  EXPECT_EQ(bus.generation("com.example.a/b%"), 2u);
  EXPECT_EQ(fs::path(bus.fileFor("com.example.a/b%")).filename(), "com.example.a%2Fb%25");
  EXPECT_EQ(simplat::NotifyBus::nameOf("com.example.a%2Fb%25"), "com.example.a/b%");
  EXPECT_EQ(simplat::NotifyBus::nameOf(".lock"), "");
  fs::remove_all(directory);
}

TEST_F(Notify, AHostPostReachesDispatchRegistrationsUntilCancelled) {
  SerialQueue queue("com.example.test");
  std::atomic<int> heard{0};
  int token = 0;
  ASSERT_EQ(notifyRegisterDispatch("com.apple.springboard.lockstate", &token, &queue,
                                   [&](int t) {
                                     EXPECT_EQ(t, token);
                                     ++heard;
                                   }),
            NOTIFY_STATUS_OK);
  bus().post("com.apple.springboard.lockstate");
  bus().post("com.example.other");
  EXPECT_TRUE(runUntil([&] { return heard.load() == 1; }));

  ASSERT_EQ(notifyCancel(token), NOTIFY_STATUS_OK);
  EXPECT_EQ(notifyCancel(token), NOTIFY_STATUS_INVALID_TOKEN);
  // A later registration hears the next post; the cancelled one does not.
  std::atomic<int> later{0};
  int second = 0;
  notifyRegisterDispatch("com.apple.springboard.lockstate", &second, &queue, [&](int) { ++later; });
  EXPECT_EQ(notifyPost("com.apple.springboard.lockstate"), NOTIFY_STATUS_OK);
  EXPECT_TRUE(runUntil([&] { return later.load() == 1; }));
  EXPECT_EQ(heard.load(), 1);
  notifyCancel(second);
}

int centerCalls = 0;
void countCall(DarwinNotifyCenter*, void*, const std::string& name) {
  if (name == "com.apple.accessibility.changed") ++centerCalls;
}

TEST_F(Notify, CenterObserversAreCalledOnTheMainRunLoopWhileRegistered) {
  int observer = 0;
  centerCalls = 0;
  auto* center = DarwinNotifyCenter::shared();
  center->addObserver(&observer, countCall, "com.apple.accessibility.changed");
  bus().post("com.apple.accessibility.changed");
  EXPECT_TRUE(runUntil([] { return centerCalls == 1; }));

  center->removeEveryObserver(&observer);
  center->postNotification("com.apple.accessibility.changed");
  RunLoop::main().runFor(300ms);
  EXPECT_EQ(centerCalls, 1);
}

TEST(RunLoopTimers, ARepeatingTimerFiresUntilInvalidated) {
  int fired = 0;
  auto& loop = RunLoop::current();
  auto timer = loop.addTimer(10ms, true, [&] { ++fired; });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fired < 3 && std::chrono::steady_clock::now() < deadline) loop.runFor(20ms);
  EXPECT_GE(fired, 3);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  int before = fired;
  loop.runFor(50ms);
  EXPECT_EQ(fired, before);
  loop.perform([&] { fired = -1; });
  EXPECT_EQ(loop.runFor(1s, true), RunLoop::Result::handledSource);
  EXPECT_EQ(fired, -1);
}

}  // namespace
}  // namespace VenmoorPlatform
