/*
 * Talks to one simulator's CoreDevice services to read display reports, subscribe to display
 * updates and list touchscreens. A call locks the weak simulator reference, builds a message,
 * opens a session for the matching feature and passes the reply to a protocol function that turns
 * it into a value. A CoreDevice error in a display read becomes a failed report, whereas the other
 * two requests let it propagate.
 */
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"

#include "QZSimulatorControl/coredevice/SimulatorCoreDeviceClient.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/framebuffer/FramebufferSurface.hpp"

namespace QZSimulatorControl {

namespace {
constexpr const char* displayInfoFeature = "com.apple.coredevice.feature.getdisplayinfo";
constexpr const char* displayUpdatesFeature = "com.apple.coredevice.feature.displayinfoupdates";
constexpr const char* hidServiceFeature = "com.apple.coredevice.feature.remote.universalhidservice";
}  // namespace

std::shared_ptr<SimulatorDisplayCommands> SimulatorDisplayCommands::of(const std::shared_ptr<Simulator>& simulator) {
  std::weak_ptr<Simulator> weak = simulator;
  // Both the factory and the object it makes hold the simulator weakly. The simulator keeps this
  // object, so a strong pointer back would form a cycle and neither would be freed.
  return simulator->commandCache().resolve<SimulatorDisplayCommands>(
      [weak] { return std::make_shared<SimulatorDisplayCommands>(weak); });
}

std::shared_ptr<Simulator> SimulatorDisplayCommands::simulator() const {
  auto simulator = simulator_.lock();
  if (!simulator) throw WeakTargetError::simulator();
  return simulator;
}

QZControlCore::LoggerPtr SimulatorDisplayCommands::logger() const {
  // Unlike simulator(), this returns null for a simulator that is gone, so asking for a logger
  // does not throw on that account.
  auto simulator = simulator_.lock();
  return simulator ? simulator->logger() : nullptr;
}

SimulatorDisplayReport SimulatorDisplayCommands::report() {
  // This stands outside the try block, so a released simulator throws to the caller instead of
  // becoming a failed report.
  auto client = simulator()->coreDevice();
  try {
    auto message = client->request("com.apple.coredevice.action.displayinfo", CoreDeviceEmptyInput{});
    return client->session(displayInfoFeature)->read<SimulatorDisplayReport>(message, [](const XPCObjectPtr& reply) {
      return SimulatorDisplayProtocol::report(reply);
    });
  } catch (const SimulatorCoreDeviceError& error) {
    return SimulatorDisplayReport::failed(error);
  }
}

std::shared_ptr<DisplayReportStream> SimulatorDisplayCommands::reportPushes() {
  // A fresh UUID marks this subscription. The handler captures a copy and uses it to refuse events
  // that name another channel.
  SimulatorDisplayUpdatesProtocol::StreamInput input{XPCUUID{randomUUID()}};
  auto client = simulator()->coreDevice();
  auto message = client->request("com.apple.coredevice.action.displayinfoupdates", input);
  auto session = client->session(displayUpdatesFeature);
  auto channel = input.sideChannel;
  return session->subscribe<SimulatorDisplayReport>(message, [channel](const XPCObjectPtr& event) {
    return SimulatorDisplayUpdatesProtocol::report(event, channel);
  });
}

std::vector<SimulatorTouchscreen> SimulatorDisplayCommands::touchscreens() {
  auto simulator = this->simulator();
  // An Apple TV gets an empty list without any request being sent.
  if (simulator->productFamily() == QZControlCore::ProductFamily::appleTV) return {};
  auto message = XPCEncoder().encode(SimulatorTouchscreenProtocol::Request{false});
  return simulator->coreDevice()
      ->session(hidServiceFeature)
      ->read<std::vector<SimulatorTouchscreen>>(
          message, [](const XPCObjectPtr& reply) { return SimulatorTouchscreenProtocol::touchscreens(reply); });
}

}  // namespace QZSimulatorControl
