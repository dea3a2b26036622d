// The simulated IO side of CoreSimulator: a device's IO client, its ports
// and their descriptors. Each display of a running device has a port whose
// descriptor renders it (surface, surface-change and damage callbacks) and
// answers "state" with its display class; a last port carries the screen
// adapter, which reports one SimScreen per display (new-style callbacks,
// screen properties with the unique id). Surfaces and frames arrive from the
// device's runtime over the display channel (DisplayChannel.hpp); old-style
// callbacks run on the channel's reader thread, new-style ones on the queue
// given at registration. A display shows no surface once the device has
// retired the one it had (until the next is announced) or once the
// connection has ended. Conformance to a protocol is a dynamic cast.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "platform/IOSurface.hpp"

namespace simplat {

using PlatformUUID = std::array<std::uint8_t, 16>;

/// Any object the platform hands out.
class PlatformObject {
 public:
  virtual ~PlatformObject() = default;
  virtual std::string description() const = 0;
  virtual bool respondsToSelector(const std::string&) const { return false; }
  /// Null for a selector the object does not answer.
  virtual std::shared_ptr<PlatformObject> performSelector(const std::string&) { return nullptr; }
};
using PlatformObjectPtr = std::shared_ptr<PlatformObject>;

/// A marker protocol: the object shows a display.
class SimDisplayRenderable {
 public:
  virtual ~SimDisplayRenderable() = default;
};

struct SimDamageRect {
  double x = 0, y = 0, width = 0, height = 0;
};

class SimDisplayIOSurfaceRenderable {
 public:
  using SurfaceCallback = std::function<void(IOSurfaceRef)>;
  using DamageCallback = std::function<void(const std::vector<SimDamageRect>&)>;
  virtual ~SimDisplayIOSurfaceRenderable() = default;
  virtual IOSurfaceRef framebufferSurface() = 0;
  virtual IOSurfaceRef ioSurface() = 0;
  virtual void registerCallbackWithUUID_ioSurfacesChangeCallback(const PlatformUUID& uuid,
                                                                 SurfaceCallback callback) = 0;
  virtual void registerCallbackWithUUID_ioSurfaceChangeCallback(const PlatformUUID& uuid, SurfaceCallback callback) = 0;
  virtual void registerCallbackWithUUID_damageRectanglesCallback(const PlatformUUID& uuid, DamageCallback callback) = 0;
  virtual void unregisterIOSurfacesChangeCallbackWithUUID(const PlatformUUID& uuid) = 0;
  virtual void unregisterIOSurfaceChangeCallbackWithUUID(const PlatformUUID& uuid) = 0;
  virtual void unregisterDamageRectanglesCallbackWithUUID(const PlatformUUID& uuid) = 0;
};

class SimDisplayDescriptorState {
 public:
  virtual ~SimDisplayDescriptorState() = default;
  virtual std::uint16_t displayClass() const = 0;
};

class SimScreenProperties {
 public:
  virtual ~SimScreenProperties() = default;
  virtual std::optional<std::string> uniqueId() const = 0;
};

class SimScreen {
 public:
  using FrameCallback = std::function<void()>;
  /// The new surfaces (either may be absent).
  using SurfacesChangedCallback = std::function<void(IOSurfaceRef, IOSurfaceRef)>;
  using PropertiesChangedCallback = std::function<void(PlatformObjectPtr)>;
  virtual ~SimScreen() = default;
  virtual void registerScreenCallbacksWithUUID(const PlatformUUID& uuid, QZControlCore::QueuePtr callbackQueue,
                                               FrameCallback frame, SurfacesChangedCallback surfacesChanged,
                                               PropertiesChangedCallback propertiesChanged) = 0;
  virtual void unregisterScreenCallbacksWithUUID(const PlatformUUID& uuid) = 0;
  /// Should be a SimScreenProperties.
  virtual PlatformObjectPtr screenProperties() = 0;
};

class SimScreenAdapter {
 public:
  virtual ~SimScreenAdapter() = default;
  /// Reports the screens on the queue.
  virtual void enumerateScreensWithCompletionQueue(QZControlCore::QueuePtr queue,
                                                   std::function<void(std::vector<PlatformObjectPtr>)> handler) = 0;
};

class SimDeviceIOPortInterface : public PlatformObject {
 public:
  virtual PlatformObjectPtr descriptor() const = 0;
};
using IOPortPtr = std::shared_ptr<SimDeviceIOPortInterface>;

class SimDeviceIOClient : public PlatformObject {
 public:
  /// The client of the device with the UDID in the device directory.
  static std::shared_ptr<SimDeviceIOClient> forDevice(const std::string& udid, const std::string& deviceDirectory);
  /// Nothing while the device is not running.
  virtual std::optional<std::vector<IOPortPtr>> ioPorts() = 0;
};

}  // namespace simplat
