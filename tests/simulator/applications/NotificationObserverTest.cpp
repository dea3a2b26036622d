// Darwin notifications of a simulator as streams: the subscription's life
// (registration, cancellation, failures) over a registration the test
// drives, and real posts on a booted device's notify bus feeding the value
// streams of the appearance and text size.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "BootedSimulator.hpp"
#include "QZSimulatorControl/notify/SimulatorDarwinNotificationObserver.hpp"
#include "QZSimulatorServices/settings/SimulatorPreferencesCommands.hpp"
#include "platform/World.hpp"

namespace QZSimulatorControl {
namespace {

namespace Observer = SimulatorDarwinNotificationObserver;
using QZControlCore::errorOf;
using QZSimulatorServices::SimulatorAppearance;
using QZSimulatorServices::SimulatorPreferencesCommands;
using QZSimulatorServices::SimulatorSettingResolution;
using testing::bootedSimulator;

/// A registration that succeeds at once and counts its unregistrations.
struct Immediate {
  // Shared, because the unregister callback keeps its own copy of the pointer and can be run
  // without reaching back into this object.
  std::shared_ptr<std::atomic<int>> unregistered = std::make_shared<std::atomic<int>>(0);
  // Keeps the registration that subscribe passed in, which lets the test post changes and failures
  // itself.
  std::shared_ptr<Observer::Registration> given = std::make_shared<Observer::Registration>();
  // The returned function captures this object by pointer, so the object must still exist when
  // subscribe calls it.
  std::function<void(const Observer::Registration&)> registration() {
    return [this](const Observer::Registration& r) {
      *given = r;
      // Reports success at once: the first argument is what undoes the registration, and the null
      // second one means no error.
      r.registered([count = unregistered] { ++*count; }, nullptr);
    };
  }
};

TEST(DarwinNotificationObserver, BurstsCoalesceAndEndingHappensOnce) {
  Immediate device;
  auto subscription = Observer::subscribe(device.registration());
  for (int i = 0; i < 10; ++i) device.given->yield();
  EXPECT_TRUE(subscription.changes->next());
  // A token that is already stopped turns next into a poll: with no signal pending it returns
  // nothing instead of blocking.
  std::stop_source nothingMore;
  nothingMore.request_stop();
  EXPECT_FALSE(subscription.changes->next(nothingMore.get_token())) << "ten posts, one signal";
  // The second cancel must do nothing, so the count below stays at 1. A plain cancellation ends
  // the changes without leaving a failure.
  subscription.cancel();
  subscription.cancel();
  EXPECT_EQ(*device.unregistered, 1);
  EXPECT_FALSE(subscription.changes->next());
  EXPECT_EQ(subscription.failure(), nullptr);

  // The simulator leaving the booted state ends the changes with notBooted.
  Immediate other;
  auto ended = Observer::subscribe(other.registration());
  // A failure also unregisters. It reaches the reader as an exception from next and stays
  // available through failure() afterwards.
  other.given->fail(std::make_exception_ptr(SimulatorNotificationObservationError::notBooted()));
  EXPECT_EQ(errorOf([&] { ended.changes->next(); }), "The simulator must be booted to observe Darwin notifications");
  EXPECT_EQ(*other.unregistered, 1);
  EXPECT_EQ(errorOf([&] { std::rethrow_exception(ended.failure()); }),
            "The simulator must be booted to observe Darwin notifications");
}

TEST(DarwinNotificationObserver, ARegistrationArrivingAfterCancellationIsUndone) {
  // Takes the registration without answering it, so that subscribe keeps waiting in its own
  // thread.
  std::promise<Observer::Registration> parked;
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&] {
    return errorOf(
        [&] { Observer::subscribe([&](const Observer::Registration& r) { parked.set_value(r); }, stop.get_token()); });
  });
  // Returns once subscribe has asked for the registration, so the stop below falls between the
  // request and its answer.
  auto registration = parked.get_future().get();
  stop.request_stop();
  EXPECT_EQ(waiting.get(), "The operation was cancelled");
  int unregistered = 0;
  // The answer comes after the subscriber has gone. No one is left to cancel it, so it has to be
  // undone on arrival.
  registration.registered([&] { ++unregistered; }, nullptr);
  EXPECT_EQ(unregistered, 1);

  EXPECT_EQ(errorOf([] {
              // An answer that carries an error makes subscribe itself throw, so the caller gets
              // no subscription.
              Observer::subscribe([](const Observer::Registration& r) {
                r.registered(nullptr, std::make_exception_ptr(SimulatorNotificationObservationError::missingToken()));
              });
            }),
            "CoreSimulator returned no notification registration token");
}

TEST(DarwinNotificationObserver, AppearanceChangesStartWithTheCurrentValue) {
  auto simulator = bootedSimulator();
  SimulatorPreferencesCommands preferences(simulator);
  // The simulator is shared and may have been left in either appearance, so the starting value is
  // set explicitly.
  preferences.apply(SimulatorSettingResolution::resolve("appearance", "light"));
  auto changes = preferences.appearanceChanges();
  EXPECT_EQ(changes->next(), SimulatorAppearance::light) << "read before any notification";
  preferences.apply(SimulatorSettingResolution::resolve("appearance", "dark"));
  EXPECT_EQ(changes->next(), SimulatorAppearance::dark);
  changes->cancel();
  EXPECT_FALSE(changes->next());

  // A name that was never given a state reads as 0, not as an error.
  EXPECT_EQ(Observer::state(*simulator, "com.zembra.unset"), 0u);
}

TEST(DarwinNotificationObserver, RefusedWithoutSupportOrBoot) {
  auto simulator = bootedSimulator();
  auto world = simplat::World::current();
  auto faults = world.faults();
  // Hides the two device methods from the support check, so that both observing and reading the
  // state are refused on a booted simulator.
  faults.missingSelectors.insert("SimDevice -observeDarwinNotification:onQueue:handler:completionHandler:");
  faults.missingSelectors.insert("SimDevice -darwinNotificationGetState:name:error:");
  world.writeFaults(faults);
  EXPECT_EQ(errorOf([&] { Observer::subscribe(*simulator, "x"); }),
            "CoreSimulator does not support Darwin notification observation");
  EXPECT_EQ(errorOf([&] { Observer::state(*simulator, "x"); }),
            "CoreSimulator does not support Darwin notification observation");
  // Clears the faults for the tests that follow, and so that the refusal further down comes from
  // the missing boot.
  world.writeFaults({});

  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration(std::nullopt, testing::sharedLogger())};
  auto shutDown = bootstrap.set()->createSimulator({SimulatorSelector::name("iPhone 15"), std::nullopt});
  EXPECT_EQ(errorOf([&] { Observer::subscribe(*shutDown, "x"); }),
            "The simulator must be booted to observe Darwin notifications");
  EXPECT_EQ(SimulatorFailureKind::of(SimulatorNotificationObservationError::notBooted()),
            SimulatorFailureKind::notReady());
}

}  // namespace
}  // namespace QZSimulatorControl
