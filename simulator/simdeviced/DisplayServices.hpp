// The displays of a booted device: their surfaces, rendered from the
// frontmost app's scene (the home screen when none) whenever that scene or
// the display state changes, handed to hosts over the display
// channel (platform/DisplayChannel.hpp); rotation, the active display and
// the main display's sleep from data/simplat/displays.json (written by
// simplatctl and the power button); and the
// CoreDevice features that report them: display info, display-update
// pushes and the connected HID services (one touchscreen per integrated
// display).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/DeviceDisplays.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/XPC.hpp"
#include "platform/XPCServiceHost.hpp"
#include "platform/ax/AXScene.hpp"

namespace simdeviced {

class DisplayServices : public std::enable_shared_from_this<DisplayServices> {
 public:
  DisplayServices(simplat::DeviceDirectory directory, std::string udid, const simplat::DeviceTypeInfo& type,
                  const simplat::PlatformInfo& platform);
  ~DisplayServices();

  /// Starts the channel and the renderer, and vends the features on `host`;
  /// the services keep the object alive until the host stops.
  void start(simplat::XPCServiceHost& host);

  /// The display-info output: {"current", "displays"}.
  simplat::XPCObjectPtr report();
  /// The connected HID services: {"connectedServices"}.
  simplat::XPCObjectPtr hidServices();

 private:
  void run(std::stop_token stop);
  /// Reads the display state, the faults and the frontmost app's scene;
  /// when the state or scene changed since the last frame, applies the
  /// state and renders a frame (true). Called with lock_ held.
  bool refresh();
  void applyState(const std::string& displaysState, bool mainMissing, const std::optional<simplat::ax::Scene>& app);
  void renderFrame(const std::optional<simplat::ax::Scene>& app);
  void servePushes(int socket, const simplat::XPCFrame& request);

  simplat::DeviceDirectory directory_;
  std::string udid_;
  double frameInterval_;
  std::mutex lock_;  // displays_ and version_
  std::condition_variable_any changed_;
  simplat::DeviceDisplays displays_;
  std::uint64_t version_ = 0;
  std::uint64_t frames_ = 0;  ///< frames rendered
  std::string appliedInputs_;
  simplat::DeviceFaults faults_;  ///< as the last refresh read them
  bool asleep_ = false;           ///< the main display sleeps (black, backlight off)
  bool mainMissing_ = false;      ///< the main display is left out of the channel (a fault)
  /// The main display was made anew: its clients are dropped and locate it again.
  bool dropClients_ = false;
  std::jthread thread_;
};

}  // namespace simdeviced
