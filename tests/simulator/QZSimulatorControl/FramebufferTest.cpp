/*
 * Drives a framebuffer through a fake surface and checks the event stream its attachment hands to
 * a consumer. A test attaches first, which registers callbacks on the surface, then calls those
 * callbacks by hand and reads the stream. Surface, configuration and frame reports come out as
 * variant events, which the tests compare by variant index. The fixture's surface and logger are
 * fresh for each test, so registrations and log lines do not leak between tests.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "QZControlCore/TestSupport.hpp"
#include "QZSimulatorControl/FakeFramebufferSurface.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::RecordingLogger;

// An empty optional becomes 99, a value kept apart from the event indices used below, so "no
// event" can be compared like any other tag.
std::size_t tagOf(const std::optional<FramebufferEvent>& event) { return event ? event->value.index() : 99; }
// These numbers follow the order of the alternatives in the event's variant; reordering that
// variant means changing them too.
constexpr std::size_t kSurface = 0, kConfiguration = 1, kEnded = 2, kFrame = 3, kNone = 99;

// Asks for an event only while one is pending, so it empties the stream without waiting for more.
std::vector<std::size_t> drain(FramebufferEventStream& events) {
  std::vector<std::size_t> tags;
  while (events.pendingCount() > 0) tags.push_back(tagOf(events.next()));
  return tags;
}

struct FramebufferFixture : ::testing::Test {
  std::shared_ptr<FakeSurface> surface = std::make_shared<FakeSurface>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_F(FramebufferFixture, SurfaceChangesAreFilteredButCounted) {
  surface->current = simplat::IOSurface::create(4, 4);
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, logger);
  auto attachment = framebuffer->attach();
  ASSERT_EQ(attachment->initialSurface(), surface->current);

  // Five reports go in and two events come out: the first change to next and the first change to
  // null. The other three repeat the surface that is current at that moment, yet all five are
  // counted.
  auto next = simplat::IOSurface::create(4, 4);
  surface->only().surfaceChanged(surface->current);  // already current
  surface->only().surfaceChanged(next);
  surface->only().surfaceChanged(next);  // reported twice
  surface->only().surfaceChanged(nullptr);
  surface->only().surfaceChanged(nullptr);
  EXPECT_EQ(drain(attachment->events()), (std::vector<std::size_t>{kSurface, kSurface}));
  EXPECT_EQ(framebuffer->currentStats().ioSurfaceChangeCount, 5u);
  EXPECT_TRUE(logger->contains("Framebuffer: ignoring surface change for the already-current surface " +
                               std::to_string(surface->current->id())));
  EXPECT_TRUE(logger->contains("Framebuffer: ignoring surface change for the already-current surface nil"));
  EXPECT_TRUE(logger->contains("First IOSurface change callback, surface="));
}

TEST_F(FramebufferFixture, BoundGenerationEndsTheStreamOnAnotherGeneration) {
  struct Case {
    std::optional<std::uint64_t> bound;
    std::uint64_t reported;
    std::vector<std::size_t> events;
    bool finished;
  };
  // Bound to 5, a report of 6 is still delivered as a configuration and then ends the stream. With
  // no bound generation, 9 is accepted like any other.
  for (const auto& c : std::vector<Case>{{5, 5, {kConfiguration}, false},
                                         {5, 6, {kConfiguration, kEnded}, true},
                                         {std::nullopt, 9, {kConfiguration}, false}}) {
    SCOPED_TRACE(c.reported);
    auto fake = std::make_shared<FakeSurface>();
    auto framebuffer = std::make_shared<Framebuffer>(fake, c.bound, logger);
    auto attachment = framebuffer->attach();
    SimulatorDisplayConfiguration configuration;
    configuration.generation = c.reported;
    fake->only().configuration(configuration);
    fake->only().frame();  // dropped once the stream has ended
    std::vector<std::size_t> tags;
    // With a zero timeout the loop stops as soon as nothing is pending, whether or not the stream
    // has ended.
    while (auto event = attachment->events().next({}, std::chrono::milliseconds(0))) {
      tags.push_back(event->value.index());
      if (auto* ended = std::get_if<FramebufferEvent::Ended>(&event->value)) {
        EXPECT_EQ(ended->error.kind(), SimulatorDisplayError::Kind::changed);
      }
    }
    // A stream that stays open also delivers the frame sent above, and it comes last. Removing it
    // leaves only the events the case lists.
    if (!c.finished) tags.pop_back();  // the frame
    EXPECT_EQ(tags, c.events);
    EXPECT_EQ(attachment->events().finished(), c.finished);
  }
}

TEST_F(FramebufferFixture, ConfigurationDuringRegistrationIsInitialAndFirstEvent) {
  SimulatorDisplayConfiguration configuration;
  configuration.generation = 3;
  // Has to be set before attach(), because the fake reports it while the callbacks are being
  // registered.
  surface->reportDuringRegistration = configuration;
  auto attachment = std::make_shared<Framebuffer>(surface, std::nullopt, logger)->attach();
  ASSERT_TRUE(attachment->initialConfiguration());
  EXPECT_EQ(attachment->initialConfiguration()->generation, 3u);
  EXPECT_EQ(tagOf(attachment->events().next()), kConfiguration);
}

TEST_F(FramebufferFixture, CancelUnregistersOnceAndReleaseCancels) {
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, logger);
  auto attachment = framebuffer->attach();
  attachment->cancel();
  // The second cancel must not unregister again, so the count below stays at 1.
  attachment->cancel();
  EXPECT_EQ(surface->unregistrations, 1);
  EXPECT_TRUE(attachment->events().finished());
  EXPECT_EQ(tagOf(attachment->events().next()), kNone);

  // Dropping the only reference to a new attachment has to unregister it without an explicit
  // cancel.
  framebuffer->attach().reset();
  EXPECT_EQ(surface->unregistrations, 2);
  EXPECT_TRUE(surface->registered.empty());
}

TEST_F(FramebufferFixture, RegistrationFailureComesOutOfAttach) {
  surface->failRegistration = true;
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, logger);
  try {
    framebuffer->attach();
    FAIL() << "attached";
  } catch (const FramebufferError& error) {
    EXPECT_EQ(error.kind(), FramebufferError::Kind::surfaceCallbackRegistrationFailed);
    EXPECT_EQ(error.description(), "Failed to register framebuffer surface callbacks: refused");
  }
}

// A consumer that stops reading holds at most one pending frame, placed
// after every other pending event; the other events all stay.
TEST_F(FramebufferFixture, FramesForASlowConsumerAreCoalesced) {
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, logger);
  auto attachment = framebuffer->attach();
  auto& cb = surface->only();
  for (int i = 0; i < 10000; ++i) cb.frame();
  EXPECT_EQ(attachment->events().pendingCount(), 1u);
  EXPECT_EQ(framebuffer->currentStats().frameRenderedCount, 10000u);

  // One frame is already pending here. Each later frame moves that single entry behind the newer
  // events, so a, b, the configuration and one frame remain.
  auto a = simplat::IOSurface::create(2, 2), b = simplat::IOSurface::create(2, 2);
  cb.surfaceChanged(a);
  cb.frame();
  cb.surfaceChanged(b);
  SimulatorDisplayConfiguration configuration;
  cb.configuration(configuration);
  cb.frame();
  cb.frame();
  EXPECT_EQ(drain(attachment->events()), (std::vector<std::size_t>{kSurface, kSurface, kConfiguration, kFrame}));

  cb.frame();  // a frame after the consumer read the last one is delivered again
  EXPECT_EQ(tagOf(attachment->events().next()), kFrame);
}

TEST_F(FramebufferFixture, FramesFromAnotherThreadWakeAWaitingConsumer) {
  auto framebuffer = std::make_shared<Framebuffer>(surface, std::nullopt, logger);
  auto attachment = framebuffer->attach();
  // The callback is copied, so the producer thread does not reach into the surface's
  // registrations.
  auto frame = surface->only().frame;
  std::jthread producer([frame] {
    for (int i = 0; i < 1000; ++i) frame();
  });
  EXPECT_EQ(tagOf(attachment->events().next({}, std::chrono::seconds(20))), kFrame);
  producer.join();
  // Zero or one, depending on whether more frames arrived after the consumer took its first.
  EXPECT_LE(attachment->events().pendingCount(), 1u);
  EXPECT_TRUE(logger->contains("First frame-rendered callback received"));
}

}  // namespace
}  // namespace QZSimulatorControl
