// A framebuffer surface whose callbacks a test fires by hand.
#pragma once

#include <map>

#include "QZSimulatorControl/framebuffer/Framebuffer.hpp"

namespace QZSimulatorControl {

/// A surface whose callbacks the test fires by hand.
class FakeSurface final : public FramebufferSurface {
 public:
  simplat::IOSurfaceRef current;
  // When set, registerCallbacks() passes it to the configuration callback before returning, which
  // lets a test cover a report that arrives in the middle of registration.
  std::optional<SimulatorDisplayConfiguration> reportDuringRegistration;
  bool failRegistration = false;
  // Counts calls, including those for a token that is not registered.
  int unregistrations = 0;

  struct Callbacks {
    std::function<void(simplat::IOSurfaceRef)> surfaceChanged;
    std::function<void()> frame;
    std::function<void(const SimulatorDisplayConfiguration&)> configuration;
  };
  std::map<UUID, Callbacks> registered;

  simplat::IOSurfaceRef immediatelyAvailableSurface() override { return current; }
  void registerCallbacks(const UUID& token, std::function<void(simplat::IOSurfaceRef)> surfaceChanged,
                         std::function<void()> frame,
                         std::function<void(const SimulatorDisplayConfiguration&)> configuration) override {
    if (failRegistration) throw FramebufferError::surfaceCallbackRegistrationFailed(std::string("refused"));
    // Stored before the report below, so the callback already finds its token registered. A
    // refused registration throws earlier and stores nothing.
    registered[token] = {surfaceChanged, frame, configuration};
    if (reportDuringRegistration) configuration(*reportDuringRegistration);
  }
  void unregisterCallbacks(const UUID& token) override {
    ++unregistrations;
    registered.erase(token);
  }
  // Needs at least one registration. The reference dies when that token is unregistered, so copy
  // it to fire callbacks later.
  Callbacks& only() { return registered.begin()->second; }
};

}  // namespace QZSimulatorControl
