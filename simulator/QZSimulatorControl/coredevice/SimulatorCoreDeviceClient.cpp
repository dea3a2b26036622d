/*
 * Carries requests to CoreDevice features over XPC channels, either as one blocking exchange or as
 * a subscription that feeds a sink. A subscription activates its channel, sends the request and
 * then runs on callbacks until a reply, a failure or the time-out; finished_ lets just the first
 * of these end the sink. Sessions made by the client share its serial queue, and lock_ guards the
 * client's two cached values.
 */
#include "QZSimulatorControl/coredevice/SimulatorCoreDeviceClient.hpp"

#include <algorithm>
#include <cctype>

#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZSimulatorControl {

// Waits for the reply and ignores events meanwhile. A failure cancels the channel here, because
// read() cancels it only once it has a reply to decode.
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

namespace {

std::exception_ptr mapped(const SimulatorXPCError& error) {
  if (error.kind() == SimulatorXPCError::Kind::timedOut)
    return std::make_exception_ptr(SimulatorCoreDeviceError::timedOut());
  return std::make_exception_ptr(SimulatorCoreDeviceError::unavailable(error.description()));
}

}  // namespace

void CoreDeviceSession::start(const XPCObjectPtr& message, const Sink& sink) {
  // Weak references keep the channel's handlers from owning the session that owns the channel. The
  // stream's termination handler holds the session instead, and callbacks do nothing once it is
  // gone.
  std::weak_ptr<CoreDeviceSession> weak = weak_from_this();
  channel_->activate([weak, sink](const SimulatorXPCEvent& event) {
    if (auto session = weak.lock()) session->onEvent(event, sink);
  });
  channel_->request(message, [weak, sink](SimulatorXPCChannel::Reply reply) {
    if (auto session = weak.lock()) session->onReply(reply, sink);
  });
  // Limits only the wait for the first push: with a time-out of 5 seconds, a push at second 2
  // followed by silence does not end the stream.
  channel_->queue()->asyncAfter(timeout_, [weak, sink] {
    auto session = weak.lock();
    if (!session || session->finished_ || session->received_) return;
    session->finished_ = true;
    sink.finish(std::make_exception_ptr(SimulatorCoreDeviceError::timedOut()));
  });
}

void CoreDeviceSession::onEvent(const SimulatorXPCEvent& event, const Sink& sink) {
  if (finished_) return;
  if (event.kind != SimulatorXPCEvent::Kind::message) {
    finished_ = true;
    sink.finish(std::make_exception_ptr(
        SimulatorCoreDeviceError::unavailable("Connection closed before the stream completed")));
    return;
  }
  // Set before the conversion, so a push that yields no element still disarms the time-out.
  received_ = true;
  try {
    sink.element(event.object);
  } catch (...) {
    finished_ = true;
    sink.finish(std::current_exception());
    return;
  }
  // Acknowledging a push asks the service to keep pushing.
  if (auto reply = event.object->createReply()) {
    reply->set("CoreDevice.XPCMessageKey.cancellationRequested", simplat::XPCObject::boolean(false));
    channel_->connection()->sendMessage(reply);
  }
}

void CoreDeviceSession::onReply(const SimulatorXPCChannel::Reply& reply, const Sink& sink) {
  if (finished_) return;
  // Set before the sink is told: finishing the stream cancels the channel, and an event arriving
  // after that must not end it again.
  finished_ = true;
  if (!reply) return sink.finish(mapped(reply.error()));
  try {
    // Decoded only for its errors: a provider error or a malformed envelope ends the stream with
    // that error, otherwise it ends normally.
    SimulatorCoreDevice::decode<CoreDeviceEnvelope<CoreDeviceEmptyOutput>>(*reply);
  } catch (...) {
    return sink.finish(std::current_exception());
  }
  sink.finish(nullptr);
}

SimulatorCoreDeviceClient::SimulatorCoreDeviceClient(std::string deviceID, SimulatorXPCConnector connector,
                                                     VersionReader readVersion)
    : deviceID_(std::move(deviceID)),
      connector_(std::move(connector)),
      readVersion_(std::move(readVersion)),
      queue_(QZControlCore::SerialQueue::make("com.zembra.QZSimulatorControl.coredevice")) {}

CoreDeviceVersion SimulatorCoreDeviceClient::version() {
  // Held during the read, so concurrent callers wait for one result; if the reader throws, nothing
  // is cached.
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
    // Released before request() is called, since that goes through version(), which takes this
    // same non-recursive lock.
    std::lock_guard guard(lock_);
    if (cachedMotionCapabilities_) return *cachedMotionCapabilities_;
  }
  auto message = request("com.apple.coredevice.action.querymotioncapabilities", CoreDeviceEmptyInput{});
  auto capabilities =
      session("com.apple.coredevice.feature.monitormotion")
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
