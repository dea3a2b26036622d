#include "QZSimulatorControl/coredevice/SimulatorCoreDeviceClient.hpp"

#include <algorithm>
#include <cctype>

#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZSimulatorControl {

XPCObjectPtr CoreDeviceSession::exchange(const XPCObjectPtr& message, std::stop_token cancel) {
  channel_->activate([](const SimulatorXPCEvent&) {});
  try {
    return channel_->request(message, timeout_, cancel);
  } catch (const SimulatorXPCError& error) {
    channel_->cancel();
    if (error.kind() == SimulatorXPCError::Kind::timedOut) throw SimulatorCoreDeviceError::timedOut();
    throw SimulatorCoreDeviceError::unavailable(error.description());
  } catch (...) {
    channel_->cancel();
    throw;
  }
}

SimulatorCoreDeviceClient::SimulatorCoreDeviceClient(std::string deviceID, SimulatorXPCConnector connector,
                                                     VersionReader readVersion)
    : deviceID_(std::move(deviceID)),
      connector_(std::move(connector)),
      readVersion_(std::move(readVersion)),
      queue_(QZControlCore::SerialQueue::make("com.zembra.QZSimulatorControl.coredevice")) {}

CoreDeviceVersion SimulatorCoreDeviceClient::version() {
  std::lock_guard guard(lock_);
  if (!cachedVersion_) cachedVersion_ = readVersion_();
  return *cachedVersion_;
}

std::string SimulatorCoreDeviceClient::newInvocationIdentifier() {
  auto uuid = QZControlCore::makeUuidString();
  std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::toupper(c); });
  return uuid;
}

std::shared_ptr<CoreDeviceSession> SimulatorCoreDeviceClient::session(const std::string& feature) {
  auto connection = SimulatorCoreDevice::connect(connector_, feature);
  return std::make_shared<CoreDeviceSession>(SimulatorXPCChannel::make(connection, queue_), sessionTimeout);
}

MotionCapabilities SimulatorCoreDeviceClient::motionCapabilities(std::stop_token cancel) {
  {
    std::lock_guard guard(lock_);
    if (cachedMotionCapabilities_) return *cachedMotionCapabilities_;
  }
  auto message = request("com.apple.coredevice.action.querymotioncapabilities", CoreDeviceEmptyInput{});
  auto capabilities = session("com.apple.coredevice.feature.monitormotion")
                          ->read<MotionCapabilities>(
                              message,
                              [](const XPCObjectPtr& reply) {
                                return SimulatorCoreDevice::decode<CoreDeviceEnvelope<MotionCapabilities>>(reply).output;
                              },
                              cancel);
  std::lock_guard guard(lock_);
  cachedMotionCapabilities_ = capabilities;
  return capabilities;
}

}  // namespace QZSimulatorControl
