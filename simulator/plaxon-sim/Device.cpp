// The Device's framebuffer side: attaching, following the surface, the
// events of an attachment, detaching and the summary.
#include "plaxon-sim/Device.hpp"

#include <chrono>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"
#include "platform/CoreSimulator.hpp"
#include "plaxon-sim/Dispatcher.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/SurfacePort.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

using QZSimulatorControl::Framebuffer;
using QZSimulatorControl::FramebufferEvent;
using QZSimulatorControl::SimulatorDisplayError;

namespace {

// ControlCoreError carries its text in description(), so it is looked for first; other exceptions
// give what().
std::string describe(const std::exception& error) {
  if (const auto* own = dynamic_cast<const QZControlCore::ControlCoreError*>(&error)) return own->description();
  return error.what();
}

}  // namespace

std::string displayErrorText(const SimulatorDisplayError& error) {
  switch (error.kind()) {
    case SimulatorDisplayError::Kind::ambiguousActiveDisplays: {
      std::string identities;
      // The first identity gets an opening quote, later ones a comma as well: A and B give
      // ambiguousActiveDisplays(["A", "B"]).
      for (const auto& identity : error.identities())
        identities += (identities.empty() ? "\"" : ", \"") + identity + "\"";
      return "ambiguousActiveDisplays([" + identities + "])";
    }
    case SimulatorDisplayError::Kind::screensNotReported:
      return "screensNotReported(within: " + QZControlCore::formatSeconds(error.within()) + ")";
    case SimulatorDisplayError::Kind::changed:
      return "changed";
    case SimulatorDisplayError::Kind::transitioning:
      return "transitioning";
    case SimulatorDisplayError::Kind::noActiveIntegratedDisplay:
      return "noActiveIntegratedDisplay";
  }
  return "unknown";
}

namespace {

/// How often an attached device looks whether its simulator still runs.
constexpr auto shutdownCheckInterval = std::chrono::milliseconds(250);

/// Sleeps on the monotonic clock; false when stopped first.
bool sleepFor(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  // Nothing else can reach this mutex or condition variable and the predicate stays false, so the
  // wait ends by timeout or by the stop token. The final check tells the two apart.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock hold(mutex);
  return !wake.wait_for(hold, stop, duration, [] { return false; }) && !stop.stop_requested();
}

}  // namespace

Device::Device(std::shared_ptr<QZSimulatorControl::Simulator> simulator, std::uint32_t stream)
    : simulator_(std::move(simulator)),
      stream_(stream),
      logger_(QZControlCore::ControlCoreGlobalConfiguration::defaultLogger()),
      frontmostMethod_(FrontmostMethod::windowServer) {
  // Pixels are divided by the scale: 1200 by 2400 at scale 3 gives 400 by 800 points. A scale of
  // zero is ignored, which keeps the default of 2 and avoids a division by zero.
  if (auto info = simulator_->screenInfo()) {
    if (info->scale > 0) scale_ = static_cast<double>(info->scale);
    pointSize_ = {static_cast<double>(info->widthPixels) / scale_, static_cast<double>(info->heightPixels) / scale_};
  }
}

// The event and orientation threads are detached, so they are told to stop but not joined. They
// hold the device weakly and cannot touch it once it is gone.
Device::~Device() {
  if (events_) events_->request_stop();
  if (orientationWatch_) orientationWatch_->request_stop();
  if (attachment_) attachment_->cancel();
}

// Raising the sequence makes every send decided earlier stale, so a call here must be followed by
// deliver() with the result, or the receiver keeps an outdated surface.
Device::PendingSend Device::recordSend(const std::shared_ptr<SurfacePort>& port, simplat::IOSurfaceRef surface) {
  currentSurface_ = surface;
  surfaceID_ = surface->id();
  return {port, std::move(surface), ++sendSequence_};
}

std::optional<std::string> Device::deliver(const std::optional<PendingSend>& pending) {
  if (!pending || !pending->port) return std::nullopt;
  // sendOrder_ is held through the send, lock_ just for the comparison. If sends 4 and 5 wait
  // behind a slow one, 4 finds the sequence at 5 and is dropped. That returns no failure, because
  // 5 carries the surface that counts.
  std::lock_guard order(sendOrder_);
  {
    std::lock_guard guard(lock_);
    if (pending->sequence != sendSequence_) return std::nullopt;  // a newer surface follows
  }
  Waiting::on("the framebuffer service to take the display's surface");
  return pending->port->send(pending->surface, stream_);
}

void Device::handOffFailed(const std::string& failure) {
  auto error = HelperError::handOffFailed(simulator_->udid(), failure);
  // The device is detached before the event goes out, so whoever reacts to "detached" by attaching
  // again finds it idle.
  detach();
  Wire::event("detached", {{"udid", simulator_->udid()}, {"error", error.description()}});
}

namespace {

/// Whether the framebuffer's display shows a surface now: it has none once
/// the display has moved off the one it had or gone away.
bool showsNow(Framebuffer& framebuffer) { return framebuffer.surface()->immediatelyAvailableSurface() != nullptr; }

}  // namespace

std::shared_ptr<Framebuffer> Device::locateMainDisplay() {
  auto located = Framebuffer::mainScreenSurface(*simulator_, logger_);
  // A connection the device has just ended still offers the display it
  // had; located again, it is the one the device shows.
  if (!showsNow(*located)) located = Framebuffer::mainScreenSurface(*simulator_, logger_);
  return located;
}

std::shared_ptr<Framebuffer> Device::framebufferForUse(std::int64_t generation) {
  std::shared_ptr<Framebuffer> kept;
  {
    std::lock_guard guard(lock_);
    kept = framebuffer_;
  }
  // Kept only while its display shows it: a press, a wake, a display that
  // came back or a reboot leave it behind in the same generation.
  if (kept && showsNow(*kept)) return kept;
  Waiting::on("its main display");
  auto located = locateMainDisplay();
  std::lock_guard guard(lock_);
  // The lock was free while the display was located. If another thread stored a framebuffer
  // meanwhile, that one is used so callers share it; if a detach cleared it, the located one is
  // returned but not kept, as the generation has moved on.
  if (framebuffer_ != kept) return framebuffer_ ? framebuffer_ : located;
  if (generation_ == generation) framebuffer_ = located;
  return located;
}

void Device::attach(const std::shared_ptr<SurfacePort>& port) {
  std::optional<PendingSend> pending;
  std::int64_t generation;
  bool left = false;
  {
    std::lock_guard guard(lock_);
    // The answer is carried out of the block because reattachIfSurfaceMoved() takes lock_ itself
    // and the mutex is not recursive.
    left = currentSurface_ && currentSurface_->retired();
  }
  // Attached to a surface the display has left: the stream moves first.
  if (left) reattachIfSurfaceMoved();
  {
    std::lock_guard guard(lock_);
    if (attachment_) {
      // Until a first surface has been recorded, the attachment's initial one is used. When
      // neither exists nothing is pending, and the call goes on to the slower path below.
      auto surface = currentSurface_ ? currentSurface_ : attachment_->initialSurface();
      if (surface) pending = recordSend(port, surface);
    }
    generation = generation_;
  }
  // Captures pending by reference, so it sends whatever has been decided by the time it runs,
  // including a value set inside the timed step below.
  auto delivered = [&] {
    if (auto failure = deliver(pending)) {
      detach();
      throw HelperError::handOffFailed(simulator_->udid(), *failure);
    }
  };
  // Streaming starts, and a surface is handed over, only while the request
  // is in time: an attach answered as failed starts nothing afterwards.
  if (pending) {
    Waiting::on("the framebuffer service to take the display's surface");
    return Waiting::inTime(delivered);
  }
  auto framebuffer = framebufferForUse(generation);
  Waiting::on("its display's framebuffer to attach");
  Attachment attachment = framebuffer->attach();
  Waiting::on("the framebuffer service to take the display's surface");
  // Records whether the timed step began. Before that the new attachment belongs to nobody and
  // must be cancelled here; afterwards the step has either given it to the device or cancelled it.
  bool stepped = false;
  try {
    Waiting::inTime([&] {
      stepped = true;
      bool current = false, restarted = false;
      {
        std::lock_guard guard(lock_);
        // A detach raises the generation, so a difference means the framebuffer was located for a
        // state that has ended. Installing it would bring back a stream that was just stopped.
        restarted = generation_ != generation;
        if (!restarted && !attachment_) {
          current = true;
          pending = listen(attachment, port);
          watchOrientation();
        } else if (!restarted) {
          // Another attach won the race: announce its surface instead.
          auto surface = currentSurface_ ? currentSurface_ : attachment_->initialSurface();
          if (surface) pending = recordSend(port, surface);
        }
      }
      // Covers both the lost race and the restart. The cancel waits until lock_ is released, as
      // calls into the simulator must.
      if (!current) {
        attachment->cancel();
        if (restarted) throw HelperError::restarted(simulator_->udid());
      }
      delivered();
    });
  } catch (const QZControlCore::CancellationError&) {
    if (!stepped) attachment->cancel();  // out of time before it streamed
    throw;
  }
}

std::optional<Device::PendingSend> Device::listen(const Attachment& attachment,
                                                  const std::shared_ptr<SurfacePort>& port) {
  attachment_ = attachment;
  port_ = port;
  std::optional<PendingSend> pending;
  if (attachment->initialSurface()) pending = recordSend(port, attachment->initialSurface());
  // The previous events thread is stopped before its stop source is replaced; afterwards its token
  // could no longer be reached.
  if (events_) events_->request_stop();
  events_.emplace();
  // The thread gets its own copies and a weak pointer, so it relies on no member of a device that
  // may be destroyed while it waits.
  std::thread(consume, weak_from_this(), stream_, simulator_->udid(), attachment, port, events_->get_token()).detach();
  return pending;
}

void Device::consume(std::weak_ptr<Device> weak, std::uint32_t stream, std::string udid, Attachment attachment,
                     std::shared_ptr<SurfacePort> port, std::stop_token stop) {
  auto& events = attachment->events();
  for (;;) {
    // Waits at most 250 ms. An empty result can mean a stop, the end of the events or a mere
    // timeout; after a timeout the simulator's state is checked.
    auto event = events.next(stop, shutdownCheckInterval);
    if (!event) {
      if (stop.stop_requested() || events.finished()) return;
      // A simulator that shut down or whose runtime died renders nothing
      // more: the attachment ends with it.
      auto device = weak.lock();
      // The device's destructor requests the stop, so the next round ends the loop.
      if (!device) continue;
      auto state = device->simulator_->state();
      if (state == QZControlCore::TargetState::booted) continue;
      bool current;
      {
        std::lock_guard guard(device->lock_);
        // Comparing attachments keeps a leftover thread from detaching a stream that a newer
        // attach has started.
        current = device->attachment_ == attachment;
      }
      if (!current) return;
      device->detach();
      Wire::event("detached",
                  {{"udid", udid}, {"error", HelperError::notBooted(udid, stateWord(state)).description()}});
      return;
    }
    if (auto* changed = std::get_if<FramebufferEvent::SurfaceChanged>(&event->value)) {
      auto device = weak.lock();
      if (!changed->surface || !device) continue;
      std::optional<PendingSend> pending;
      {
        std::lock_guard guard(device->lock_);
        // When the attachment has been replaced, pending stays empty and deliver() does nothing,
        // so an old thread cannot send its surface over the new one.
        if (device->attachment_ == attachment) pending = device->recordSend(port, changed->surface);
      }
      if (auto failure = device->deliver(pending)) return device->handOffFailed(*failure);
    } else if (std::holds_alternative<FramebufferEvent::FrameRendered>(event->value)) {
      Wire::event("frame", {{"stream", stream}});
    } else if (auto* ended = std::get_if<FramebufferEvent::Ended>(&event->value)) {
      if (auto device = weak.lock()) {
        bool current;
        {
          std::lock_guard guard(device->lock_);
          current = device->attachment_ == attachment;
        }
        if (current) Wire::event("detached", {{"udid", udid}, {"error", displayErrorText(ended->error)}});
      }
      return;
    }
  }
}

// Attaches afresh to the display and compares surfaces, since the old attachment may not tell that
// the display has moved. The state is copied first and compared again later, because locating and
// attaching run without the lock.
void Device::reattachIfSurfaceMoved() {
  Attachment current;
  std::shared_ptr<SurfacePort> port;
  std::int64_t generation;
  {
    std::lock_guard guard(lock_);
    if (!port_ || !attachment_) return;
    current = attachment_;
    port = port_;
    generation = generation_;
  }
  std::shared_ptr<Framebuffer> fresh;
  Attachment next;
  try {
    fresh = locateMainDisplay();
    next = fresh->attach();
  } catch (const std::exception& error) {
    auto text = describe(error);
    bool repeated;
    {
      std::lock_guard guard(lock_);
      // The orientation watch comes here every few seconds, so an unchanged failure is logged
      // once. A successful check clears the text, and the same failure is then logged again.
      repeated = lastSurfaceCheckFailure_ == text;
      lastSurfaceCheckFailure_ = text;
    }
    if (!repeated) Wire::log("locating " + simulator_->udid() + "'s display to check its surface failed: " + text);
    return;
  }
  // Exactly one of the two attachments is dropped: the new one unless it takes over below,
  // otherwise the old one.
  Attachment dropped = next;
  std::optional<PendingSend> pending;
  {
    std::lock_guard guard(lock_);
    lastSurfaceCheckFailure_.reset();
    bool stillCurrent = attachment_ == current && generation_ == generation;
    // Without a recorded surface any initial surface counts as moved. With surface 7 recorded, a
    // fresh 7 changes nothing and a fresh 9 moves the stream.
    bool moved = next->initialSurface() && !(surfaceID_ && *surfaceID_ == next->initialSurface()->id());
    if (stillCurrent && moved) {
      dropped = current;
      framebuffer_ = fresh;
      pending = listen(next, port);
    }
  }
  if (pending) {
    Wire::log(simulator_->udid() + "'s display moved to surface " + std::to_string(pending->surface->id()) +
              "; reattached");
  }
  // The old attachment is cancelled after the new one is installed, so its thread already finds
  // itself replaced and reports no "detached" for a stream that goes on.
  dropped->cancel();
  if (auto failure = deliver(pending)) handOffFailed(*failure);
}

// Blocks the calling thread for about 2.8 seconds plus the checks. The default stop token can
// never be triggered, so both waits run in full.
void Device::followDisplayAfterPower() {
  std::stop_token never;
  sleepFor(std::chrono::milliseconds(800), never);
  reattachIfSurfaceMoved();
  sleepFor(std::chrono::seconds(2), never);
  reattachIfSurfaceMoved();
}

// Clears all state in one locked step, so other threads see the device either attached or idle. A
// second call finds no attachment to cancel and is harmless.
void Device::detach() {
  Attachment old;
  {
    std::lock_guard guard(lock_);
    if (events_) events_->request_stop();
    events_.reset();
    if (orientationWatch_) orientationWatch_->request_stop();
    orientationWatch_.reset();
    old = std::move(attachment_);
    attachment_.reset();
    port_.reset();
    surfaceID_.reset();
    currentSurface_.reset();
    framebuffer_.reset();
    hid_.reset();
    readers_.clear();
    hostReader_.reset();
    strokeEdge_.reset();
    ++sendSequence_;  // a send decided before the detach is dropped
    // Tells an attach still under way that what it located is out of date; it then throws
    // HelperError::restarted.
    ++generation_;
  }
  if (old) old->cancel();
}

bool Device::attached() const {
  std::lock_guard guard(lock_);
  return attachment_ != nullptr;
}

void Device::watchOrientation() {
  if (orientationWatch_) orientationWatch_->request_stop();
  orientationWatch_.emplace();
  std::thread([weak = weak_from_this(), stop = orientationWatch_->get_token()] {
    while (!stop.stop_requested()) {
      // The strong pointer lives just for this block. Held through the sleep, it would delay the
      // device's destruction by up to three seconds.
      if (auto device = weak.lock()) {
        device->refreshOrientation();
        device->reattachIfSurfaceMoved();
      }
      if (!sleepFor(std::chrono::seconds(3), stop)) return;
    }
  }).detach();
}

Turn Device::turn() const {
  std::lock_guard guard(lock_);
  return interface_;
}

Size Device::interfaceSize() const { return turn().interfaceSize(pointSize_); }

nlohmann::json Device::summary() const {
  // The turn is read once, so the size and the rotation in the summary agree even if the interface
  // turns meanwhile.
  auto rotation = turn();
  auto size = rotation.interfaceSize(pointSize_);
  nlohmann::json summary{
      {"udid", simulator_->udid()},       {"name", simulator_->name()},      {"stream", stream_},
      {"pointWidth", size.width},         {"pointHeight", size.height},      {"panelWidth", pointSize_.width},
      {"panelHeight", pointSize_.height}, {"rotation", rotation.rawValue()}, {"scale", scale_}};
  // The path is left out when the type or its bundle path is unknown, so readers must treat the
  // key as optional.
  if (auto type = simulator_->device()->deviceType())
    if (auto path = type->bundlePath()) summary["deviceTypePath"] = *path;
  return summary;
}

}  // namespace PlaxonSim
