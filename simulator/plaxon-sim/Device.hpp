// Device: the server's handle on one booted simulator, one per UDID for the
// life of the process. It streams the main display's surface to the host's
// framebuffer service (SurfacePort), follows the surface when the simulator
// replaces it, emits "frame", "detached" and "rotated", delivers input in
// interface coordinates through the simulator's shared HID engine, tracks
// the interface rotation and takes screenshots in interface orientation.
//
// One lock guards every mutable field; it is never held across a call
// into the simulator or a send: what to do is decided under the lock, the
// framebuffer is located and attached and surfaces are sent outside it, so
// a stalled receiver or a slow display holds up no other request. Sends of
// one device keep their order and a send superseded by a newer surface is
// dropped. Tasks (the events of an attachment, the orientation watch) run
// on threads of their own and hold the device weakly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZSimulatorControl/display/SimulatorDeviceOrientation.hpp"
#include "platform/IOSurface.hpp"
#include "plaxon-sim/AccessibilityReader.hpp"
#include "plaxon-sim/ElementSearch.hpp"
#include "plaxon-sim/Turn.hpp"

namespace QZSimulatorControl {
class Simulator;
class Framebuffer;
class FramebufferAttachment;
class SimulatorHID;
class SimulatorHIDEvent;
class SimulatorDisplayError;
}  // namespace QZSimulatorControl

namespace PlaxonSim {

class SurfacePort;

/// Screenshot work of the whole process: how much of it ran at once, at
/// most. A device captures its display once for every screenshot that is
/// waiting when the capture starts (one capture a device at a time), and at
/// most maxScreenshotsAtOnce captures are encoded at once across devices;
/// the rest wait their turn in order.
struct ScreenshotCounts {
  int capturesInFlight = 0, mostCapturesInFlight = 0;  ///< of one device
  int encodesInFlight = 0, mostEncodesInFlight = 0;
  int captures = 0;
};
inline constexpr int maxScreenshotsAtOnce = 2;
ScreenshotCounts screenshotCounts();
void resetScreenshotCounts();

/// A display error as the "detached" event names it: the case, with its
/// values in parentheses when it has any ("screensNotReported(within: 5.0)").
std::string displayErrorText(const QZSimulatorControl::SimulatorDisplayError& error);

class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(std::shared_ptr<QZSimulatorControl::Simulator> simulator, std::uint32_t stream);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::shared_ptr<QZSimulatorControl::Simulator>& simulator() const { return simulator_; }
  std::uint32_t stream() const { return stream_; }
  /// The panel in points, unrotated.
  Size pointSize() const { return pointSize_; }
  double scale() const { return scale_; }

  /// Starts streaming to the port, or sends the current surface again when
  /// already attached. Throws the framebuffer's errors (the device stays
  /// idle), HelperError::restarted when detached meanwhile, or
  /// HelperError::handOffFailed when the service did not take the surface
  /// (the device is then detached).
  void attach(const std::shared_ptr<SurfacePort>& port);
  /// Stops streaming and forgets the per-boot connections; never fails.
  void detach();
  bool attached() const;
  /// Checks twice (after 0.8 s and 2 s more) whether the surface moved.
  void followDisplayAfterPower();
  /// Moves the stream to the surface the simulator renders into now, when
  /// that differs from the one last sent.
  void reattachIfSurfaceMoved();

  /// {"udid", "name", "stream", "pointWidth", "pointHeight", "panelWidth",
  /// "panelHeight", "rotation", "scale"[, "deviceTypePath"]}
  nlohmann::json summary() const;
  Turn turn() const;
  Size interfaceSize() const;

  /// Reads the orientation (device, then the record of this boot, then the
  /// last known), updates the interface turn and writes "rotated" when it
  /// changed.
  SimulatorDeviceOrientation refreshOrientation();
  /// Sets the target (or the next orientation a quarter turn on, clockwise
  /// unless told otherwise) and returns the interface turn after it.
  Turn rotate(std::optional<bool> clockwise, std::optional<SimulatorDeviceOrientation> target);
  /// Delivers an event given in interface coordinates, mapped to the panel
  /// when the interface is turned and the simulator does not map it itself.
  void send(const QZSimulatorControl::SimulatorHIDEvent& event);
  /// The edge of the stroke in progress, or the one the point starts on;
  /// the stroke's last point (lifting) forgets it.
  SimulatorHIDEdge edgeForStrokeAt(Point point, bool lifting);
  SimulatorHIDEdge edgeStartingAt(Point point) const;
  /// Whether the host keyboard acts as the simulator's hardware keyboard.
  void setHardwareKeyboard(bool enabled);

  /// The accessibility document (encoded JSON) of the element at the point,
  /// of the marker's matches, or of the whole frontmost application, with
  /// text fields that show their placeholder marked.
  std::string inspect(std::optional<Point> point, std::optional<std::string> marker, MatchKey key);
  /// Taps the centre of the first element on screen whose label contains
  /// the text and returns it (interface points).
  Point tap(const std::string& label);

  /// Writes a PNG of the screen in interface orientation to the absolute
  /// path: {"path", "pixelWidth", "pixelHeight", "pointWidth", "pointHeight"}.
  nlohmann::json screenshot(const std::string& path);

  /// The simulator platform reports displays (its CoreSimulator is 1155.4
  /// or later); decided once per process.
  static bool coreDeviceReportsDisplays();
  /// An application that is still starting (or not answering yet).
  static bool isStarting(const std::exception& error);

 private:
  struct ScreenshotRound;
  /// Captures and encodes the screen for everyone waiting on the round.
  void capture(ScreenshotRound& round);

  struct PendingSend {
    std::shared_ptr<SurfacePort> port;
    simplat::IOSurfaceRef surface;
    std::uint64_t sequence = 0;
  };
  using Attachment = std::shared_ptr<QZSimulatorControl::FramebufferAttachment>;

  // Called with lock_ held.
  PendingSend recordSend(const std::shared_ptr<SurfacePort>& port, simplat::IOSurfaceRef surface);
  std::optional<PendingSend> listen(const Attachment& attachment, const std::shared_ptr<SurfacePort>& port);
  void watchOrientation();
  // Called without lock_.
  /// Sends the surface unless a newer one follows; the send's failure.
  std::optional<std::string> deliver(const std::optional<PendingSend>& pending);
  /// A send made while attached failed: the stream ends, "detached" says why.
  void handOffFailed(const std::string& failure);
  /// The events task of one attachment; holds the device only per event.
  static void consume(std::weak_ptr<Device> weak, std::uint32_t stream, std::string udid, Attachment attachment,
                      std::shared_ptr<SurfacePort> port, std::stop_token stop);
  /// The framebuffer of the surface the main display shows now.
  std::shared_ptr<QZSimulatorControl::Framebuffer> framebufferForUse(std::int64_t generation);
  std::shared_ptr<QZSimulatorControl::Framebuffer> locateMainDisplay();
  void noteBoot();
  std::optional<std::string> bootIdentity() const;
  Turn interfaceTurn(SimulatorDeviceOrientation orientation);
  /// The frontmost window's size, read through the guest's accessibility
  /// reader; nothing when it cannot be read, so quarter turns follow the
  /// device orientation.
  std::optional<Size> frontmostWindowSize();
  void announceRotation(Turn turn) const;
  std::shared_ptr<QZSimulatorControl::SimulatorHID> connectedHID();
  /// Whether the simulator maps touch points for the rotation itself;
  /// asked once for the life of the device.
  bool turnsPointsItself();
  using Read = std::function<nlohmann::json(AccessibilityReader&)>;
  std::shared_ptr<AccessibilityReader> automation(std::optional<FrontmostMethod> method);
  /// The read with each frontmost method in turn, the last one that worked first.
  nlohmann::json frontmostOnce(const Read& read);
  /// frontmostOnce again, with growing pauses, while the application starts.
  nlohmann::json withFrontmost(const Read& read);
  /// The frontmost application's document for a tap by label; nothing when
  /// no application is in front (no frontmost method finds one).
  std::optional<nlohmann::json> frontmostDocument(const ReadQuery& query);
  std::string notingPlaceholders(const std::string& bytes);
  std::optional<std::string> placeholder(const ElementSearch::Rect& frame);

  const std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
  const std::uint32_t stream_;
  Size pointSize_;
  double scale_ = 2.0;
  QZControlCore::LoggerPtr logger_;

  mutable std::mutex lock_;
  std::shared_ptr<QZSimulatorControl::Framebuffer> framebuffer_;
  Attachment attachment_;
  std::optional<std::stop_source> events_;
  std::shared_ptr<SurfacePort> port_;
  std::optional<std::uint32_t> surfaceID_;
  simplat::IOSurfaceRef currentSurface_;
  std::uint64_t sendSequence_ = 0;
  std::optional<std::string> lastSurfaceCheckFailure_;
  std::int64_t generation_ = 0;
  std::optional<std::string> knownBoot_;
  std::shared_ptr<QZSimulatorControl::SimulatorHID> hid_;
  std::optional<SimulatorHIDEdge> strokeEdge_;
  std::optional<bool> turnsPoints_;
  std::map<FrontmostMethod, std::shared_ptr<AccessibilityReader>> readers_;
  std::shared_ptr<AccessibilityReader> hostReader_;
  FrontmostMethod frontmostMethod_;
  SimulatorDeviceOrientation orientation_ = SimulatorDeviceOrientation::portrait;
  std::optional<std::stop_source> orientationWatch_;
  Turn interface_ = Turn::upright;

  std::mutex sendOrder_;  // taken before lock_, never while holding it

  std::mutex screenshotLock_;  // never held with lock_
  std::condition_variable screenshotDone_;
  std::shared_ptr<ScreenshotRound> nextScreenshot_;
  bool capturing_ = false;
};

}  // namespace PlaxonSim
