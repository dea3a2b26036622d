/*
 * Presents one framebuffer surface to its callers while the display behind it may change.
 * Registering the first callback starts a detached thread that reads configurations, passes them
 * to the registrations and, unless movement is fixed, moves to the display now in use. A move
 * registers on the new surface before it leaves the old one, and a gate per screen holds back late
 * callbacks from the old surface. lock_ guards the current screen, the registrations and the last
 * configuration.
 */
#include "QZSimulatorControl/framebuffer/FollowingFramebufferSurface.hpp"

#include <thread>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayReport.hpp"

namespace QZSimulatorControl {

FollowingFramebufferSurface::FollowingFramebufferSurface(std::optional<std::string> displayUniqueID,
                                                         FramebufferSurfacePtr surface, Movement movement,
                                                         Configurations configurations, Locate locate,
                                                         QZControlCore::LoggerPtr logger)
    : screen_{std::move(displayUniqueID), std::move(surface), std::make_shared<Gate>()},
      movement_(movement),
      configurations_(std::move(configurations)),
      locate_(std::move(locate)),
      logger_(std::move(logger)) {}

FollowingFramebufferSurface::~FollowingFramebufferSurface() {
  // The thread is detached, so it is asked to stop and not joined. It holds this object weakly
  // between configurations.
  if (follow_) follow_->request_stop();
}

std::optional<std::string> FollowingFramebufferSurface::displayUniqueID() const {
  std::lock_guard guard(lock_);
  return screen_.uniqueID;
}

simplat::IOSurfaceRef FollowingFramebufferSurface::immediatelyAvailableSurface() {
  std::lock_guard guard(lock_);
  return screen_.surface->immediatelyAvailableSurface();
}

void FollowingFramebufferSurface::registerOn(const Screen& screen, const UUID& token,
                                             const Registration& registration) {
  // The closures hold the gate of the screen they were registered on, not of the current one, so
  // closing it silences that surface alone.
  auto gate = screen.gate;
  screen.surface->registerCallbacks(
      token,
      [gate, forward = registration.ioSurfaceChanged](simplat::IOSurfaceRef surface) {
        if (gate->isOpen()) forward(std::move(surface));
      },
      [gate, forward = registration.frameRendered] {
        if (gate->isOpen()) forward();
      },
      [](const SimulatorDisplayConfiguration&) {});
}

void FollowingFramebufferSurface::registerCallbacks(
    const UUID& token, std::function<void(simplat::IOSurfaceRef)> ioSurfaceChanged, std::function<void()> frameRendered,
    std::function<void(const SimulatorDisplayConfiguration&)> configurationChanged) {
  std::lock_guard guard(lock_);
  Registration registration{std::move(ioSurfaceChanged), std::move(frameRendered), std::move(configurationChanged)};
  // This comes before the entry is stored, so if the surface throws, no registration is left
  // behind.
  registerOn(screen_, token, registration);
  registrations_[token] = registration;
  // A late registration gets the last known configuration at once and need not wait for the next
  // change. The callback runs while lock_ is held.
  if (configuration_) registration.configurationChanged(*configuration_);
  if (!follow_) startFollowing();
}

void FollowingFramebufferSurface::unregisterCallbacks(const UUID& token) {
  std::lock_guard guard(lock_);
  screen_.surface->unregisterCallbacks(token);
  registrations_.erase(token);
  // With no callbacks left there is nothing to follow. Clearing follow_ lets a later registration
  // start a new thread with its own stop source.
  if (registrations_.empty() && follow_) {
    follow_->request_stop();
    follow_.reset();
  }
}

void FollowingFramebufferSurface::startFollowing() {
  follow_ = std::make_shared<std::stop_source>();
  // weak_from_this works only if a shared_ptr owns this object; otherwise the lock fails and the
  // thread ends at once.
  std::weak_ptr<FollowingFramebufferSurface> weak = weak_from_this();
  std::thread([weak, stop = follow_->get_token()] {
    std::shared_ptr<DisplayConfigurationStream> stream;
    if (auto self = weak.lock()) {
      stream = self->configurations_();
    } else {
      return;
    }
    // The loop holds the object only while it handles a configuration, so
    // releasing the last holder ends the task.
    for (;;) {
      std::optional<SimulatorDisplayConfiguration> configuration;
      try {
        configuration = stream->next(stop);
      } catch (const std::exception&) {
        return;
      }
      // The pointer is locked after the wait, so a blocked next() does not keep the object alive.
      auto self = weak.lock();
      if (!configuration || !self || stop.stop_requested()) return;
      self->followOne(*configuration, stop);
    }
  }).detach();
}

void FollowingFramebufferSurface::followOne(const SimulatorDisplayConfiguration& configuration, std::stop_token stop) {
  std::optional<std::string> current;
  {
    std::lock_guard guard(lock_);
    configuration_ = configuration;
    for (auto& [token, registration] : registrations_) registration.configurationChanged(configuration);
    current = screen_.uniqueID;
  }
  // A fixed surface still delivers configurations; only the move is skipped.
  if (movement_ == Movement::fixed) return;
  std::optional<std::string> target;
  // During a transition the incoming display is already the target. If A is shown and B is
  // incoming, the move to B starts before the change settles. Without a known incoming display,
  // the surface stays where it is.
  if (auto* transitioning = std::get_if<SimulatorDisplayConfiguration::Transitioning>(&configuration.phase)) {
    if (transitioning->incoming) target = transitioning->incoming->uniqueID;
  } else if (auto* identified = std::get_if<SimulatorDisplayConfiguration::Identified>(&configuration.active)) {
    target = identified->display.uniqueID;
  }
  // A current screen without an id differs from any target, so it moves as soon as a display is
  // identified.
  if (!target || current == target) return;
  auto staying = [&](const std::string& reason) {
    if (logger_)
      logger_->log("Framebuffer: staying on display " + current.value_or("unidentified") + ", as display " + *target +
                   " could not be captured: " + reason);
  };
  FramebufferSurfacePtr located;
  try {
    located = locate_(*target);
  } catch (const QZControlCore::CancellationError&) {
    return;
  } catch (const std::exception& error) {
    return staying(errorDescription(error));
  }
  // A stop may have been requested during the lookup, and the move is then dropped.
  if (stop.stop_requested()) return;
  try {
    move({*target, located, std::make_shared<Gate>()});
  } catch (const std::exception& error) {
    return staying(errorDescription(error));
  }
  if (logger_)
    logger_->log("Framebuffer: following display " + *target + ", previously " + current.value_or("unidentified"));
}

void FollowingFramebufferSurface::move(Screen next) {
  simplat::IOSurfaceRef surface;
  std::vector<Registration> registrations;
  {
    std::lock_guard guard(lock_);
    std::vector<UUID> done;
    try {
      for (auto& [token, registration] : registrations_) {
        registerOn(next, token, registration);
        done.push_back(token);
      }
    } catch (...) {
      // The callbacks already placed on the new surface are taken back. The old screen has not
      // been touched yet, so it goes on serving with its gate open.
      for (const auto& token : done) next.surface->unregisterCallbacks(token);
      throw;
    }
    {
      // The old gate is closed under its own lock before the callbacks are removed, so a callback
      // that checks it afterwards is not forwarded.
      std::lock_guard gate(screen_.gate->lock);
      screen_.gate->open = false;
    }
    for (auto& [token, registration] : registrations_) screen_.surface->unregisterCallbacks(token);
    screen_ = std::move(next);
    surface = screen_.surface->immediatelyAvailableSurface();
    // The registrations are copied so the callbacks below can run after lock_ is released.
    for (auto& [token, registration] : registrations_) registrations.push_back(registration);
  }
  // Callers are handed the new screen's surface directly and need not wait for it to announce a
  // change.
  for (auto& registration : registrations) registration.ioSurfaceChanged(surface);
}

}  // namespace QZSimulatorControl
