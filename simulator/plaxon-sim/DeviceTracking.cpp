// The Device's rotation tracking (orientation, boot identity, interface
// turn, the "rotated" event) and screenshots in interface orientation.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "QZControlCore/io/Files.hpp"
#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"
#include "QZSimulatorControl/framebuffer/SurfaceImage.hpp"
#include "QZSimulatorControl/orientation/SimulatorOrientationCommands.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "platform/Bundles.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/Registry.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Dispatcher.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

using QZSimulatorControl::SimulatorDeviceOrientation;
using QZSimulatorControl::SimulatorOrientationCommands;

namespace {

/// Dotted versions compared part by part as numbers.
int compareVersions(const std::string& left, const std::string& right) {
  // A side that has run out counts as 0, so "1155" equals "1155.0"; "1155.10" is above "1155.4",
  // because 10 and 4 are compared as numbers, not as text.
  std::size_t i = 0, j = 0;
  while (i < left.size() || j < right.size()) {
    auto part = [](const std::string& text, std::size_t& at) {
      long value = 0;
      while (at < text.size() && text[at] != '.') {
        // Other characters are passed over and the digits around them joined: "4b2" reads as 42.
        if (text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at] - '0');
        ++at;
      }
      if (at < text.size()) ++at;
      return value;
    };
    auto a = part(left, i), b = part(right, j);
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

// The orientations an interface can take. refreshOrientation ignores a reading of another kind and
// keeps the one it had.
bool isReal(SimulatorDeviceOrientation orientation) {
  using enum SimulatorDeviceOrientation;
  return orientation == portrait || orientation == portraitUpsideDown || orientation == landscapeLeft ||
         orientation == landscapeRight;
}

/// Writes the bytes to a temporary sibling of the path and renames it over
/// the path; false (and nothing left behind) on any failure.
bool writeReplacing(const std::string& path, const QZControlCore::Data& bytes) {
  try {
    QZControlCore::writeAtomically(path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()},
                                   {.mode = 0644, .syncDirectory = false});
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

// Decided once per process, on first use, and kept in a static. A class, bundle or version that
// cannot be found counts as no; version 1155.4 itself counts as yes.
bool Device::coreDeviceReportsDisplays() {
  static const bool reports = [] {
    auto registry = simplat::Registry::shared();
    if (!registry->classExists("SimDevice")) return false;
    auto bundle = registry->bundlePathForClass("SimDevice");
    if (!bundle) return false;
    auto version = simplat::bundleInfoValue(*bundle, "CFBundleVersion");
    return version && compareVersions(*version, "1155.4") >= 0;
  }();
  return reports;
}

// Empty when no boot can be read; noteBoot compares it with the last one seen to notice a restart.
std::optional<std::string> Device::bootIdentity() const {
  return OrientationRecord::boot(simulator_->device()->dataPath());
}

// The size goes out as the interface shows it, already swapped for a sideways turn.
void Device::announceRotation(Turn turn) const {
  auto size = turn.interfaceSize(pointSize_);
  Wire::event(
      "rotated",
      {{"stream", stream_}, {"rotation", turn.rawValue()}, {"pointWidth", size.width}, {"pointHeight", size.height}});
}

// Drops what belonged to the earlier boot once the identity has changed. It runs at the start of
// the calls that use the cached HID engine, readers or orientation, and must be called without
// lock_, which it takes itself.
void Device::noteBoot() {
  auto boot = bootIdentity();
  bool wasTurned = false;
  {
    std::lock_guard guard(lock_);
    // The first identity seen is only recorded: there is no earlier boot whose state would have to
    // go.
    if (!knownBoot_ && boot) {
      knownBoot_ = boot;
      return;
    }
    // An identity that has disappeared also differs, so a shutdown clears the state too, and the
    // next boot is then recorded as a first one.
    if (knownBoot_ == boot) return;
    wasTurned = interface_ != Turn::upright;
    orientation_ = SimulatorDeviceOrientation::portrait;
    interface_ = Turn::upright;
    hid_.reset();
    readers_.clear();
    hostReader_.reset();
    strokeEdge_.reset();
    // Tells connectedHID and automation, which work outside the lock, that what they were making
    // belongs to the earlier boot.
    ++generation_;
    // While something is attached the framebuffer stays, since the attachment is still tied to it.
    if (!attachment_) framebuffer_.reset();
    knownBoot_ = boot;
  }
  // Sent after the lock is released, and only if the interface had been turned, as a restart
  // brings it back upright.
  if (wasTurned) announceRotation(Turn::upright);
}

// Reads the device's orientation, works out whether the interface follows it, stores both and
// announces a changed turn.
SimulatorDeviceOrientation Device::refreshOrientation() {
  Waiting::on("its orientation");
  noteBoot();
  std::optional<SimulatorDeviceOrientation> reading;
  if (coreDeviceReportsDisplays()) {
    try {
      // The guest's command line reads the motion state when the device
      // reports it; the orientation service otherwise.
      auto simulator = simulator_;
      reading =
          SimulatorOrientationCommands(simulator, [simulator](const std::string& service, const std::string& action,
                                                              const std::vector<std::string>& arguments) {
            return QZSimulatorServices::runVenmoor(simulator, service, action, arguments);
          }).current();
    } catch (const std::exception&) {}
  }
  // Used where CoreDevice does not report displays and where the reading above failed. The boot
  // identity goes along because an orientation holds only for the boot it was set in.
  if (!reading) reading = OrientationRecord::read(simulator_->udid(), bootIdentity());
  SimulatorDeviceOrientation result;
  {
    std::lock_guard guard(lock_);
    // Without a usable reading the last known orientation stands.
    if (reading && isReal(*reading)) orientation_ = *reading;
    result = orientation_;
  }
  // Works without lock_, since it may read the frontmost application, and that path takes the lock
  // itself.
  auto turn = interfaceTurn(result);
  bool changed;
  {
    std::lock_guard guard(lock_);
    changed = interface_ != turn;
    interface_ = turn;
  }
  // Only a change is announced, so repeated refreshes stay silent.
  if (changed) announceRotation(turn);
  return result;
}

// Tells how the interface is turned, which need not be how the device is: an application may not
// follow.
Turn Device::interfaceTurn(SimulatorDeviceOrientation orientation) {
  Turn turn(orientation);
  switch (turn.value()) {
    case Turn::upright:
      return Turn::upright;
    case Turn::upsideDown:
      // Judged by the shorter side: a screen of 820 by 1180 points turns upside down, one of 393
      // by 852 stays upright.
      return std::min(pointSize_.width, pointSize_.height) >= 600 ? Turn::upsideDown : Turn::upright;
    case Turn::clockwise:
    case Turn::counterclockwise: {
      auto window = frontmostWindowSize();
      // A window wider than the upright screen shows that the interface has turned: on a
      // 393-point-wide screen, 852 means turned and 393 upright, with one point of slack. If no
      // window can be measured, the interface is taken to have followed the device.
      if (!window || window->width > pointSize_.width + 1) return turn;
      return Turn::upright;
    }
  }
  return Turn::upright;
}

std::optional<Size> Device::frontmostWindowSize() {
  try {
    // Uses frontmostOnce, not withFrontmost, so a refresh does not wait through the retries for an
    // application that is starting.
    auto document = frontmostOnce(
        [](AccessibilityReader& reader) { return reader.describe({ReadQuery::Frontmost{}}, ReadKeys::frame); });
    return ElementSearch::firstElementSize(document);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns the turn the interface ends up with, which is upright if the frontmost application does
// not follow.
Turn Device::rotate(std::optional<bool> clockwise, std::optional<SimulatorDeviceOrientation> target) {
  auto current = refreshOrientation();
  // An explicit target wins; otherwise it is one step from the current orientation, clockwise by
  // default.
  auto next = target ? *target : Turn::next(current, clockwise.value_or(true));
  Waiting::on("the orientation change to be taken");
  // Only while the request is in time: a request answered as failed turns
  // nothing. The device's refusal of the turn is the failure.
  Waiting::inTime([&] { SimulatorOrientationCommands(simulator_).set(next); });
  // Remembered only while still in time: a turn answered as failed leaves
  // the memory as it was.
  Waiting::inTime([&] {
    {
      std::lock_guard guard(lock_);
      orientation_ = next;
    }
    // The record is what refreshOrientation falls back on when it gets no reading from the guest.
    OrientationRecord::write(next, simulator_->udid(), bootIdentity());
  });
  // Gives the interface time to turn: the refresh measures the frontmost window, and too early it
  // would still find the old width and settle on the wrong turn.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  refreshOrientation();
  return turn();
}

namespace {

/// The encode turns, handed out in the order they were asked for.
class EncodeTurns {
 public:
  // Waits until fewer than maxScreenshotsAtOnce earlier tickets are unfinished. Were that 2,
  // tickets 0 and 1 would pass at once and ticket 2 once one turn had been given back. Each take
  // needs exactly one give, or a place is lost for good.
  void take() {
    std::unique_lock guard(lock_);
    auto ticket = nextTicket_++;
    turn_.wait(guard, [&] { return ticket < served_ + maxScreenshotsAtOnce; });
    ++counts_.encodesInFlight;
    counts_.mostEncodesInFlight = std::max(counts_.mostEncodesInFlight, counts_.encodesInFlight);
  }
  void give() {
    std::lock_guard guard(lock_);
    --counts_.encodesInFlight;
    ++served_;
    // Wakes all, because each waiter checks its own ticket: waking one might pick a ticket that is
    // not due and leave the due one asleep.
    turn_.notify_all();
  }
  void captureStarted() {
    std::lock_guard guard(lock_);
    ++counts_.captures;
    ++counts_.capturesInFlight;
    counts_.mostCapturesInFlight = std::max(counts_.mostCapturesInFlight, counts_.capturesInFlight);
  }
  void captureEnded() {
    std::lock_guard guard(lock_);
    --counts_.capturesInFlight;
  }
  ScreenshotCounts counts() {
    std::lock_guard guard(lock_);
    return counts_;
  }
  void reset() {
    std::lock_guard guard(lock_);
    // What is in flight is carried over, so that its end does not push the counts below zero. The
    // peaks restart from the present values and the total from 0.
    counts_ = {counts_.capturesInFlight, counts_.capturesInFlight, counts_.encodesInFlight, counts_.encodesInFlight, 0};
  }

 private:
  std::mutex lock_;
  std::condition_variable turn_;
  std::uint64_t nextTicket_ = 0, served_ = 0;
  ScreenshotCounts counts_;
};

// One queue for the whole process, so the limit holds across all devices together.
EncodeTurns& encodeTurns() {
  static EncodeTurns turns;
  return turns;
}

}  // namespace

ScreenshotCounts screenshotCounts() { return encodeTurns().counts(); }
void resetScreenshotCounts() { encodeTurns().reset(); }

/// One capture and its encoded image, shared by the screenshots that
/// waited for it.
struct Device::ScreenshotRound {
  // Guarded by screenshotLock_. The other members are written by the capturing request before this
  // is set and read by the waiting ones only afterwards, so they need no lock of their own.
  bool done = false;
  std::shared_ptr<const QZControlCore::Data> bytes;
  // Set instead of the image when the capture failed; each request that shares the round rethrows
  // it.
  std::exception_ptr error;
  int pixelWidth = 0, pixelHeight = 0;
  Size size;
};

// Fills the round for screenshot(), which calls it without screenshotLock_ so that others can join
// the next round meanwhile.
void Device::capture(ScreenshotRound& round) {
  std::int64_t generation;
  {
    std::lock_guard guard(lock_);
    generation = generation_;
  }
  auto framebuffer = framebufferForUse(generation);
  Waiting::on("its turn to capture the display");
  encodeTurns().take();
  // Gives the turn back on each way out, exceptions included, once the encoding is over too. Its
  // name hides PlaxonSim::Turn, which is why the cases below are qualified.
  struct Turn {
    ~Turn() { encodeTurns().give(); }
  } giveBack;
  Waiting::on("an image of its display");
  encodeTurns().captureStarted();
  std::optional<QZControlCore::ScreenshotImage> image;
  try {
    QZSimulatorControl::SimulatorImage capture(framebuffer, nullptr);
    image = capture.image();
  } catch (...) {
    // Counted on both ways out, so that a failed capture does not stay in flight.
    encodeTurns().captureEnded();
    throw;
  }
  encodeTurns().captureEnded();
  // The path is left empty because the round may serve several requests; screenshot() puts in each
  // one's own.
  if (!image) throw HelperError::screenshotFailed("");
  // A surface outlives its simulator: its last image is no screenshot.
  if (auto state = simulator_->state(); state != QZControlCore::TargetState::booted)
    throw HelperError::notBooted(simulator_->udid(), stateWord(state));
  auto rotation = turn();
  switch (rotation.value()) {
    case PlaxonSim::Turn::upright:
      break;
    case PlaxonSim::Turn::clockwise:
      image = QZSimulatorControl::oriented(*image, 6);
      break;
    case PlaxonSim::Turn::upsideDown:
      image = QZSimulatorControl::oriented(*image, 3);
      break;
    case PlaxonSim::Turn::counterclockwise:
      image = QZSimulatorControl::oriented(*image, 8);
      break;
  }
  Waiting::on("the screenshot to be encoded");
  try {
    round.bytes = std::make_shared<const QZControlCore::Data>(
        QZControlCore::ScreenshotRenderer::encode(*image, QZControlCore::ScreenshotEncoding::png()));
  } catch (const std::exception&) {
    throw HelperError::screenshotFailed("");
  }
  // Taken after the turn above, so pixels and points describe the same orientation.
  round.pixelWidth = image->width;
  round.pixelHeight = image->height;
  round.size = rotation.interfaceSize(pointSize_);
}

nlohmann::json Device::screenshot(const std::string& path) {
  if (path.empty() || path.front() != '/') throw HelperError::notAbsolute("path");
  std::shared_ptr<ScreenshotRound> round;
  {
    // Join the capture that starts next; whoever finds no capture running
    // takes it for everyone that joined.
    std::unique_lock guard(screenshotLock_);
    // Requests that arrive during a capture share one round: if B and C come while A is captured,
    // one of them captures for both once A is done.
    if (!nextScreenshot_) nextScreenshot_ = std::make_shared<ScreenshotRound>();
    round = nextScreenshot_;
    Waiting::on("an earlier screenshot of its display");
    // Two ways on: another request has finished this round, or nobody is capturing and the round
    // is still unclaimed, so this request takes it.
    screenshotDone_.wait(guard, [&] { return round->done || (!capturing_ && nextScreenshot_ == round); });
    if (!round->done) {
      capturing_ = true;
      // Closes the round to newcomers. One that joined a capture already running could get an
      // image from before its own request.
      nextScreenshot_.reset();
      guard.unlock();
      try {
        capture(*round);
      } catch (...) {
        // Held back rather than thrown here: capturing_ must be cleared and the waiting requests
        // woken, or later screenshots would wait for ever.
        round->error = std::current_exception();
      }
      guard.lock();
      capturing_ = false;
      round->done = true;
      screenshotDone_.notify_all();
    }
  }
  if (round->error) {
    try {
      std::rethrow_exception(round->error);
    } catch (const HelperError& error) {
      // Made anew with this request's path; other errors pass on unchanged.
      if (error.kind() == HelperError::Kind::screenshotFailed) throw HelperError::screenshotFailed(path);
      throw;
    }
  }
  Waiting::on("the screenshot to be written");
  // Written only while in time: a screenshot answered as failed leaves no file.
  Waiting::inTime([&] {
    // Each request writes the shared bytes to its own path, so one failed write does not affect
    // the others.
    if (!writeReplacing(path, *round->bytes)) throw HelperError::screenshotFailed(path);
  });
  return {{"path", path},
          {"pixelWidth", round->pixelWidth},
          {"pixelHeight", round->pixelHeight},
          {"pointWidth", round->size.width},
          {"pointHeight", round->size.height}};
}

}  // namespace PlaxonSim
