// Displays, framebuffers and screenshots end to end: real simdeviced
// runtimes render their displays, the host attaches through the IO ports,
// follows configurations (pushed, or polled when pushes are refused) and
// takes screenshots; simplatctl rotates and injects faults.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurfaceLocator.hpp"
#include "QZSimulatorControl/framebuffer/SimulatorFramebufferCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "SimulatedWorld.hpp"
#include "platform/World.hpp"
#include "platform/ax/AXScene.hpp"

namespace QZSimulatorControl {
namespace {

using namespace QZControlCore;
using Clock = std::chrono::steady_clock;

/// The world's catalogue gains phones with two integrated displays and with
/// displays reported without identities.
class DisplayWorld : public SimulatedWorld {
 public:
  void SetUp() override {
    // The base class has to create the world first, because the code below reads its catalogue,
    // extends it and writes it back.
    SimulatedWorld::SetUp();
    simplat::World world(root());
    auto platform = world.platform();
    // The element type is spelled out because auto would give a const char*, which cannot be
    // joined to a literal with +.
    for (const std::string profile : {"dual", "legacy"}) {
      // Taken as a copy, since it is edited into a new type and the push_back below may move the
      // vector's elements.
      auto type = platform.deviceTypes.front();
      type.identifier = "com.apple.CoreSimulator.SimDeviceType.iPhone-" + profile;
      type.name = "iPhone " + profile;
      type.displayProfile = profile;
      platform.deviceTypes.push_back(type);
      // A device type also has to be listed by a runtime that supports it, so the iOS runtimes get
      // the new identifier.
      for (auto& runtime : platform.runtimes)
        if (runtime.name.starts_with("iOS")) runtime.supportedDeviceTypes.push_back(type.identifier);
    }
    // Until this write the additions exist only in the local copy.
    world.writePlatform(platform);
  }
};

// The initialiser registers the environment before the tests run, and GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* world = ::testing::AddGlobalTestEnvironment(new DisplayWorld);

// An upper limit for waits that end as soon as their condition holds, so a large value slows down
// failing runs only.
constexpr auto patience = std::chrono::seconds(20);

// Creates and boots simulators for the display tests and shuts them down afterwards. Faults and
// rotations go through the command line tool, outside the control library, so the host has to
// notice them by itself.
class Displays : public ::testing::Test {
 protected:
  // Declared before bootstrap because members are initialised in order and the configuration below
  // takes this logger.
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration(std::nullopt, logger)};

  std::shared_ptr<Simulator> booted(const std::string& type, const std::vector<std::string>& faults = {}) {
    auto simulator = bootstrap.set()->createSimulator({SimulatorSelector::name(type), std::nullopt});
    // Faults are set between creation and boot, so they already apply while the simulator starts.
    for (const auto& fault : faults) tool("fault " + fault + " " + simulator->udid());
    simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
    simulators_.push_back(simulator);
    return simulator;
  }

  static void tool(const std::string& arguments) {
    // Returns void because ASSERT_EQ needs that. A failure ends this helper alone, and the calling
    // test carries on with the failure recorded.
    auto command =
        std::string(PLAXON_BINARY_DIR) + "/bin/simplatctl --root " + SimulatedWorld::root() + " " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  /// Reads events until one satisfies `wanted`; false at the deadline.
  static bool awaitEvent(FramebufferEventStream& events, const std::function<bool(const FramebufferEvent&)>& wanted) {
    // One deadline covers the whole wait: each read gets the time that is left, so a stream of
    // unrelated events cannot extend it. Events that do not match are consumed and are gone for
    // later calls.
    auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline) {
      auto event = events.next({}, deadline - Clock::now());
      if (event && wanted(*event)) return true;
      // No event may just mean that the time ran out, which the loop condition handles. A finished
      // stream will bring nothing more, so the wait stops early.
      if (!event && events.finished()) return false;
    }
    return false;
  }

  void TearDown() override {
    for (auto& simulator : simulators_) simulator->powerCommands()->shutdown();
  }

 private:
  std::vector<std::shared_ptr<Simulator>> simulators_;
};

TEST_F(Displays, MainScreenAttachmentHasASurfaceAndRenderedFrames) {
  auto simulator = booted("iPhone 15");
  auto framebuffer = Framebuffer::mainScreenSurface(*simulator, logger);
  auto attachment = framebuffer->attach();
  ASSERT_TRUE(attachment->initialSurface());
  EXPECT_EQ(attachment->initialSurface()->width(), 1179u);
  EXPECT_EQ(attachment->initialSurface()->height(), 2556u);
  // A frame is rendered when what the screen shows changes: an app comes
  // to the front.
  simplat::ax::Scene scene;
  // The test process poses as the app by using its own pid, and its root frame of 393 by 852 is
  // the 1179 by 2556 surface at a scale of 3.
  scene.pid = ::getpid();
  scene.root.type = 2;
  scene.root.label = "Shown";
  scene.root.frame = simplat::ax::Frame{0, 0, 393, 852};
  simplat::ax::SceneDirectory scenes(*simulator->dataDirectory());
  // The scene is written before it is made frontmost, so the front pid already has something to
  // show.
  scenes.write(scene);
  scenes.setFrontmost(scene.pid);
  EXPECT_TRUE(awaitEvent(attachment->events(), [](const FramebufferEvent& e) {
    return std::holds_alternative<FramebufferEvent::FrameRendered>(e.value);
  }));
  EXPECT_GE(framebuffer->currentStats().frameRenderedCount, 1u);
  scenes.remove(scene.pid);
  scenes.clearFrontmost(scene.pid);
}

// The parameter chooses how configurations arrive: false leaves pushes working, true refuses them
// so that the host has to poll. Both ways must give the same events.
class Rotation : public Displays, public ::testing::WithParamInterface<bool> {};

TEST_P(Rotation, BringsANewSurfaceAndTheNextGenerationWithTheRotation) {
  bool polling = GetParam();
  auto simulator = booted("iPhone 15");
  // Set before connecting, so the framebuffer finds the push service refused from the start.
  if (polling) tool("fault refuse-service " + simulator->udid() + " com.apple.coredevice.feature.displayinfoupdates");
  auto framebuffer = SimulatorFramebufferCommands(simulator).connect(DisplaySelection::active());
  auto attachment = framebuffer->attach();
  ASSERT_TRUE(attachment->initialSurface());
  auto firstSurface = attachment->initialSurface()->id();

  std::optional<SimulatorDisplayConfiguration> first;
  // The first configuration arrives as an event and has to be read before the rotation, as its
  // generation is the base for the comparison below.
  ASSERT_TRUE(awaitEvent(attachment->events(), [&](const FramebufferEvent& e) {
    if (auto* c = std::get_if<FramebufferEvent::ConfigurationChanged>(&e.value)) first = c->configuration;
    return first.has_value();
  }));
  EXPECT_EQ(first->activeDisplay().rotation, SimulatorDisplayRotation::upright);

  tool("rotate " + simulator->udid() + " rot90");
  std::optional<std::uint32_t> newSurface;
  std::optional<SimulatorDisplayConfiguration> rotated;
  // The new surface and the new configuration may arrive in either order, so both are remembered
  // until the pair is complete. Comparing generations keeps a repeat of the old configuration from
  // ending the wait.
  EXPECT_TRUE(awaitEvent(attachment->events(), [&](const FramebufferEvent& e) {
    if (auto* s = std::get_if<FramebufferEvent::SurfaceChanged>(&e.value); s && s->surface)
      newSurface = s->surface->id();
    if (auto* c = std::get_if<FramebufferEvent::ConfigurationChanged>(&e.value)) rotated = c->configuration;
    return newSurface && rotated && rotated->generation != first->generation;
  }));
  ASSERT_TRUE(newSurface && rotated);
  EXPECT_NE(*newSurface, firstSurface);
  // One turn must advance the generation by exactly one, with polling as well as with pushes.
  EXPECT_EQ(rotated->generation, first->generation + 1);
  EXPECT_EQ(rotated->activeDisplay().rotation, SimulatorDisplayRotation::clockwise);
  // Comparing with the parameter checks both directions: the message has to appear when polling
  // and must be absent when pushes work.
  EXPECT_EQ(logger->contains("Polling the display configuration, as display pushes are unavailable: "), polling);
}

INSTANTIATE_TEST_SUITE_P(PushedAndPolled, Rotation, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Polled" : "Pushed"; });

/// Width and height of an uncompressed little-endian TIFF (tags 256, 257).
std::pair<std::uint32_t, std::uint32_t> tiffSize(const Data& bytes) {
  // Reads through at(), so a truncated image throws instead of reading past its end.
  auto u16 = [&](std::size_t at) { return std::uint32_t(bytes.at(at)) | std::uint32_t(bytes.at(at + 1)) << 8; };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::uint32_t width = 0, height = 0;
  // Bytes 4 to 7 of the header give the offset of the first directory, which starts with a 16-bit
  // entry count followed by entries of 12 bytes. Entry 2, for example, begins at ifd + 2 + 24.
  auto ifd = u32(4);
  for (std::uint32_t i = 0, n = u16(ifd); i < n; ++i) {
    auto entry = ifd + 2 + i * 12;
    // An entry holds the tag at 0, the type at 2 and the value at 8. Type 3 is a 16-bit value that
    // fills just the first two bytes of the field; others are read as 32 bits. A tag that is
    // missing leaves its size at 0.
    auto value = u16(entry + 2) == 3 ? u16(entry + 8) : u32(entry + 8);
    if (u16(entry) == 256) width = value;
    if (u16(entry) == 257) height = value;
  }
  return {width, height};
}

TEST_F(Displays, ScreenshotsInEveryFormatDecodeToTheDisplaysPixelSize) {
  auto simulator = booted("iPhone 15");
  auto screenshots = simulator->screenshot();
  struct Case {
    ScreenshotEncoding encoding;
    DisplaySelection display;
  };
  for (const auto& c : std::vector<Case>{{ScreenshotEncoding::png(), DisplaySelection::active()},
                                         {ScreenshotEncoding::jpeg(0.8), DisplaySelection::active()},
                                         {ScreenshotEncoding::tiff(), DisplaySelection::active()},
                                         {ScreenshotEncoding::png(), DisplaySelection::main()}}) {
    SCOPED_TRACE(c.encoding.description() + " " + c.display.description());
    auto result =
        screenshots->take({c.encoding, std::nullopt, ScreenshotScale::native(), ScreenshotUnit::pixels, c.display});
    EXPECT_EQ(result.size, (ScreenshotSize{1179, 2556}));
    std::pair<std::uint32_t, std::uint32_t> decoded;
    // TIFF goes through the small reader above, while PNG and JPEG are decoded by the renderer.
    // Either way the size comes from the image bytes and not from the result's own size field.
    if (c.encoding.format() == ScreenshotImageFormat::tiff) {
      decoded = tiffSize(result.imageData);
    } else {
      auto image = ScreenshotRenderer::decode(result.imageData);
      decoded = {std::uint32_t(image.width), std::uint32_t(image.height)};
    }
    EXPECT_EQ(decoded, (std::pair<std::uint32_t, std::uint32_t>{1179, 2556}));
  }

  // The active display is captured turned to its rotation.
  tool("rotate " + simulator->udid() + " rot90");
  auto displays = simulator->displays();
  // The turn takes time to show up, so the configuration is read again until it reports clockwise.
  // On a timeout the loop simply ends, and the size check below reports the failure.
  auto deadline = Clock::now() + patience;
  while (Clock::now() < deadline &&
         displays->settledConfiguration(0).activeDisplay().rotation != SimulatorDisplayRotation::clockwise) {}
  auto turned = screenshots->take({ScreenshotEncoding::png(), std::nullopt, ScreenshotScale::native(),
                                   ScreenshotUnit::pixels, DisplaySelection::active()});
  // After a quarter turn width and height change places.
  EXPECT_EQ(turned.size, (ScreenshotSize{2556, 1179}));
}

TEST_F(Displays, DualDisplaysResolveTheSelectedDisplayAndItsDigitizerTarget) {
  auto simulator = booted("iPhone dual");
  auto displays = simulator->displays();
  auto resolution = displays->resolveDisplay();
  ASSERT_TRUE(resolution.target()) << resolution.description();
  // Points into resolution, which therefore has to stay alive while selected is in use.
  auto* selected = std::get_if<SimulatorDisplayTarget::Selected>(&resolution.target()->value);
  ASSERT_TRUE(selected) << resolution.description();
  EXPECT_EQ(selected->display.uniqueID, simulator->udid() + "-display-0");
  EXPECT_TRUE(selected->display.isPrimary);
  EXPECT_EQ(displays->digitizerTarget(selected->display), 1u);

  auto configuration = displays->configuration(5);
  ASSERT_EQ(configuration.displays.size(), 2u);
  // The second display is listed but not active, so asking for it by its identity is refused with
  // an error that names it.
  EXPECT_FALSE(configuration.displays[1].isActive());
  EXPECT_EQ(errorOf([&] { displays->activeDisplay(DisplaySelection::display(configuration.displays[1].uniqueID), 0); }),
            "Display " + configuration.displays[1].uniqueID + " is not the active integrated display");
}

TEST_F(Displays, AFramebufferBoundToAGenerationEndsWhenTheDisplayTurns) {
  auto simulator = booted("iPhone 15");
  auto generation = simulator->displays()->configuration(5).generation;
  // Binding to a generation ties the framebuffer to the display as it is now. Unlike the rotation
  // test, where the stream carries on with a new surface, the turn has to end this one.
  auto framebuffer = SimulatorFramebufferCommands(simulator).connect(DisplaySelection::configuration(generation));
  EXPECT_EQ(framebuffer->boundGeneration(), generation);
  auto attachment = framebuffer->attach();
  // A phone's interface turns a quarter (the home screen follows the device),
  // never upside down.
  tool("rotate " + simulator->udid() + " rot90");
  std::optional<std::string> ended;
  EXPECT_TRUE(awaitEvent(attachment->events(), [&](const FramebufferEvent& e) {
    // The reason travels inside the final event, so it is copied out here and compared after the
    // wait.
    if (auto* end = std::get_if<FramebufferEvent::Ended>(&e.value)) ended = end->error.description();
    return ended.has_value();
  }));
  EXPECT_EQ(ended, "Simulator display changed during the operation");
  // An unknown identity already fails in connect, before there is anything to attach to.
  EXPECT_EQ(errorOf([&] { SimulatorFramebufferCommands(simulator).connect(DisplaySelection::display("nowhere")); }),
            "Display nowhere has no unique framebuffer");
}

TEST_F(Displays, WithoutDisplayIdentitiesTheMainScreenIsCaptured) {
  auto simulator = booted("iPhone legacy");
  auto resolution = simulator->displays()->resolveDisplay();
  ASSERT_TRUE(resolution.target()) << resolution.description();
  // Without identities the display still resolves, but as the sole one of a legacy configuration,
  // not as a selected display.
  EXPECT_EQ(resolution.description(), "target(sole(legacy))");
  auto result = simulator->screenshot()->take({ScreenshotEncoding::png(), std::nullopt, ScreenshotScale::native(),
                                               ScreenshotUnit::pixels, DisplaySelection::active()});
  EXPECT_EQ(result.size, (ScreenshotSize{1179, 2556}));
  // Asking for the active display falls back to the main screen here, and the log has to say so
  // together with the resolution that caused it.
  EXPECT_TRUE(logger->contains("Capturing the main screen, as no active display is identified: target(sole(legacy))"));
}

TEST_F(Displays, ScreensNeverReportedEndTheSearchByIdentity) {
  // The fault has to be in place before boot, so that the screens are missing from the start.
  auto simulator = booted("iPhone 15", {"screens-never-reported"});
  // The search by identity has to give up with a timeout error instead of waiting on for displays
  // that do not come.
  EXPECT_EQ(errorOf([&] { FramebufferSurfaceLocator::surface(simulator->udid() + "-display-0", *simulator); }),
            "Simulator did not report its displays within 5.0 seconds");
}

}  // namespace
}  // namespace QZSimulatorControl
