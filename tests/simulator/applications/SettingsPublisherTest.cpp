// The accessibility settings publisher over sources the test scripts:
// snapshots only when they change, the final unavailable event, the end of
// the source, and a consumer that cancels first.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "QZControlCore/TestSupport.hpp"

#include "QZSimulatorServices/bridge/AXBridgeError.hpp"
#include "QZSimulatorServices/settings/SimulatorSettingsPublisher.hpp"

namespace QZSimulatorServices {
namespace {

using namespace QZSimulatorBridgeProtocol;
using Availability = SimulatorSettingsAvailability;
using Kind = Availability::Kind;

// Feeds scripted answers to SimulatorSettingsPublisher and checks the events a consumer receives.
// A source is a callable that returns two functions, one giving the next answer (nullopt for the
// end) and one called on cancellation. One helper builds answers and another the snapshots
// expected from them; a scripted source replies as soon as it is asked, while a gated one waits
// for the test's permission. Gating lets a test inspect the stream between two answers, which
// matters because unread events need not all be kept.
BridgeAXOutcome<BridgeAXSettingResponse> on(bool enabled) { return {BridgeAXSettingResponse{enabled}}; }

// Reduce motion is the main value and the rest are looked up by name. Increase Contrast is a
// failed read in each answer, so one unavailable setting must not spoil the snapshot. With
// dropShapes an expected entry is missing altogether, which the publisher treats as a failure of
// the source.
BridgeAXAnswer stateSettings(bool motion, bool shapes, bool dropShapes = false) {
  BridgeAXSettingSnapshot snapshot{
      "state-settings",
      motion,
      {{"reduce-transparency", on(false)}, {"button-shapes", on(shapes)}, {"increase-contrast", {BridgeAXFailure()}}}};
  if (dropShapes) snapshot.otherSettings.erase("button-shapes");
  return {snapshot};
}

/// A source answering the given answers, then ending (or failing).
SimulatorSettingsPublisher::Source scripted(std::vector<BridgeAXAnswer> answers, bool failAtEnd = false) {
  return [answers, failAtEnd] {
    // The queue is created each time the source is started, so every start replays the full list.
    // Sharing it by pointer keeps copies of the answer function at the same position.
    auto left = std::make_shared<std::deque<BridgeAXAnswer>>(answers.begin(), answers.end());
    return SimulatorSettingsAnswers{[left, failAtEnd]() -> std::optional<BridgeAXAnswer> {
                                      if (left->empty()) {
                                        // Ends by throwing instead of returning nullopt, to
                                        // exercise a source that breaks rather than finishes.
                                        if (failAtEnd) throw AXBridgeError::guestNotAnswering(5);
                                        return std::nullopt;
                                      }
                                      auto next = left->front();
                                      left->pop_front();
                                      return next;
                                    },
                                    [] {}};
  };
}

/// Every event until the end; the final one is always seen.
std::vector<SimulatorSettingsEvent> drain(const SimulatorSettingsPublisher& publisher) {
  // Blocks until the stream returns nullopt, so it suits only sources that come to an end.
  std::vector<SimulatorSettingsEvent> seen;
  auto events = publisher.events();
  while (auto event = events->next()) seen.push_back(*event);
  return seen;
}

// The counterpart of stateSettings for the same two flags: transparency is off, and the failed
// contrast read becomes an availability with its reason, not a missing value.
SimulatorSettingsSnapshot snapshot(bool motion, bool shapes) {
  return {motion, {false}, {shapes}, {Availability{Kind::failed, "Setting read failed"}}};
}

/// A source that hands out its answers one at a time, as the test allows,
/// and tells how many have been asked for.
class GatedSource {
 public:
  explicit GatedSource(std::vector<BridgeAXAnswer> answers) : answers_(std::move(answers)) {}
  // The returned functions hold a pointer to this object, so it must outlive the event stream that
  // reads from them.
  SimulatorSettingsPublisher::Source source() {
    return [this] {
      return SimulatorSettingsAnswers{[this]() -> std::optional<BridgeAXAnswer> {
                                        std::unique_lock guard(lock_);
                                        // The request is counted before the wait, so the test can
                                        // tell that the publisher has come back for more while the
                                        // answer is still held. Request 0 is released once
                                        // allowed_ reaches 1.
                                        auto index = asked_++;
                                        changed_.notify_all();
                                        changed_.wait(guard, [&] { return allowed_ > index; });
                                        // The end is gated too: after the last answer, one more
                                        // permission is needed before nullopt goes out.
                                        if (index >= answers_.size()) return std::nullopt;
                                        return answers_[index];
                                      },
                                      [] {}};
    };
  }
  /// Lets the next answer out and waits until the publisher asks for the one after.
  void allowOneAndWait() {
    std::unique_lock guard(lock_);
    ++allowed_;
    changed_.notify_all();
    // A further request means the publisher has finished with the answer just released. For
    // example, allowing the second answer makes allowed_ 2, and the wait ends when the third
    // request makes asked_ 3. The time limit keeps a publisher that stops asking from hanging the
    // test.
    changed_.wait_for(guard, std::chrono::seconds(30), [&] { return asked_ > allowed_; });
  }
  // Does not wait for the publisher; the tests follow it with a blocking next().
  void allowOne() {
    std::lock_guard guard(lock_);
    ++allowed_;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<BridgeAXAnswer> answers_;
  // Both counters are guarded by lock_. Answer n may leave once allowed_ is greater than n.
  std::size_t allowed_ = 0, asked_ = 0;
};

std::optional<SimulatorSettingsEvent> pending(QZSimulatorControl::LatestValueStream<SimulatorSettingsEvent>& events) {
  // The stop is requested in advance, so next() cannot block waiting for an event, and nullopt
  // means that nothing is pending.
  std::stop_source none;
  none.request_stop();
  return events.next(none.get_token());
}

TEST(SettingsPublisher, SnapshotsOnlyWhenTheyChangeThenTheEnd) {
  GatedSource gated({stateSettings(true, false),
                     stateSettings(true, false),
                     {BridgeAXSettingSnapshot{"voiceover", true, {}}},
                     stateSettings(true, true)});
  // The publisher is a temporary, so the stream has to keep working after it is gone.
  auto events = SimulatorSettingsPublisher(gated.source()).events();
  gated.allowOne();
  EXPECT_EQ(events->next(), SimulatorSettingsEvent{snapshot(true, false)});
  gated.allowOneAndWait();
  EXPECT_EQ(pending(*events), std::nullopt) << "the same snapshot again is no event";
  gated.allowOneAndWait();
  EXPECT_EQ(pending(*events), std::nullopt) << "another setting is no event";
  gated.allowOne();
  EXPECT_EQ(events->next(), SimulatorSettingsEvent{snapshot(true, true)}) << "Button Shapes alone changed";
  // The fifth permission for four answers: it releases the end of the source, which arrives as an
  // event of its own before the stream runs dry.
  gated.allowOne();
  EXPECT_EQ(events->next(), SimulatorSettingsEvent{SimulatorSettingsSourceEnded{}});
  EXPECT_EQ(events->next(), std::nullopt);

  // Converts an answer directly, without a source. An answer about reduce-motion alone is still a
  // full snapshot, with the three other settings marked unsupported, unlike a state-settings
  // answer that lacks an entry.
  auto reduceMotion = SimulatorSettingsPublisher::event({BridgeAXSettingSnapshot{"reduce-motion", false, {}}});
  EXPECT_EQ(reduceMotion, (SimulatorSettingsEvent{SimulatorSettingsSnapshot{
                              false,
                              {Availability{Kind::unsupported, "Source does not publish Reduce Transparency"}},
                              {Availability{Kind::unsupported, "Source does not publish Button Shapes"}},
                              {Availability{Kind::unsupported, "Source does not publish Increase Contrast"}}}}));
}

TEST(SettingsPublisher, FailuresBecomeOneFinalUnavailableEvent) {
  // Only the kind is set. The detail stays at its default, hence the "no detail" reason expected
  // below.
  BridgeAXFailure capability;
  capability.kind = BridgeAXWire::ErrorKind::capabilityUnavailable;
  // A missing capability or bridge counts as unsupported, while an incomplete answer or a guest
  // that does not reply counts as failed. The first case has a good answer after the failure,
  // which must not become the last event. The last case throws while the source is being started,
  // before any answer.
  const std::vector<std::pair<SimulatorSettingsPublisher::Source, Availability>> cases{
      {scripted({{capability}, stateSettings(true, true)}), {Kind::unsupported, "the guest reported no detail"}},
      {scripted({stateSettings(true, true, true)}),
       {Kind::failed, AXBridgeError::guestFailure("simulator settings response omitted an observed setting").what()}},
      {scripted({}, true), {Kind::failed, AXBridgeError::guestNotAnswering(5).what()}},
      {[]() -> SimulatorSettingsAnswers { throw AXBridgeError::bridgeUnavailable(); },
       {Kind::unsupported, AXBridgeError::bridgeUnavailable().what()}},
  };
  for (const auto& [source, availability] : cases) {
    auto seen = drain(SimulatorSettingsPublisher(source));
    // Stops the test here on an empty list, because back() on an empty vector is undefined.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), SimulatorSettingsEvent{availability}) << availability.reason;
  }
}

TEST(SettingsPublisher, ACancellingConsumerGetsNoEnd) {
  std::atomic<bool> sourceCancelled = false;
  // The flag is shared by the answer and cancel functions and lives as long as either.
  // sourceCancelled is captured by reference, so it is declared before the publisher and the
  // stream.
  SimulatorSettingsPublisher publisher([&] {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    return SimulatorSettingsAnswers{[stopped]() -> std::optional<BridgeAXAnswer> {
                                      while (!*stopped) std::this_thread::yield();
                                      // Reached only after cancellation. The same nullopt normally
                                      // reports the end of a source, but here the consumer must
                                      // not see such an event.
                                      return std::nullopt;
                                    },
                                    [stopped, &sourceCancelled] {
                                      *stopped = true;
                                      sourceCancelled = true;
                                    }};
  });
  auto events = publisher.events();
  events->cancel();
  EXPECT_FALSE(events->next());
  // Cancellation may reach the source after cancel() has returned, so the flag is polled instead
  // of read once.
  EXPECT_TRUE(QZControlCore::eventually([&] { return sourceCancelled.load(); }));
}

}  // namespace
}  // namespace QZSimulatorServices
