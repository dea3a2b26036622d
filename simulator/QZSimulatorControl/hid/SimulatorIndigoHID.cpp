/*
 * Builds input messages with functions looked up by name in SimulatorKit and delivers them through
 * the framework's HID client. A builder's result goes through adopt, which takes ownership of the
 * bytes; touch and trackpad messages are then patched at fixed byte offsets. The client copies a
 * message into a fresh buffer on its serial queue and raises a pending count, which the completion
 * lowers on the same queue, waking waiters at zero. The count, the first failure and the waiters
 * are touched only on that queue, so they need no lock.
 */
#include "QZSimulatorControl/hid/SimulatorIndigoHID.hpp"

#include <malloc.h>

#include <chrono>
#include <cstring>

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/runtime/QZObjCExceptionGuard.hpp"
#include "QZSimulatorControl/access/SimulatorControlFrameworkLoader.hpp"
#include "platform/SimulatorKit.hpp"

namespace QZSimulatorControl {
namespace {

constexpr std::int32_t buttonTarget = 51, hidTarget = 50, touchTarget = 50;
// A 32-byte head and two payloads of 144 bytes: 32 + 2 * 144 = 320.
constexpr std::size_t touchMessageSize = 320;

void loadXcodeFrameworks() {
  SimulatorControlFrameworkLoader::xcodeFrameworks().loadPrivateFrameworks(
      QZControlCore::ControlCoreGlobalConfiguration::defaultLogger());
}

// Monotonic ticks in the steady clock's own unit, so a later message never carries a smaller
// stamp.
std::uint64_t machAbsoluteTime() {
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

/// The legacy client of the simulated SimulatorKit.
class LegacyClient final : public SimDeviceLegacyHIDClientMessaging {
 public:
  explicit LegacyClient(std::shared_ptr<simplat::SimDeviceLegacyHIDClient> client) : client_(std::move(client)) {}
  void sendWithMessage(void* message, QZControlCore::QueuePtr queue,
                       std::function<void(std::optional<std::string>)> completion) override {
    // The flag is freeWhenDone: the buffer belongs to the client from here on. A null error
    // becomes nullopt, which settle counts as a successful delivery.
    client_->sendWithMessage(message, true, std::move(queue), [completion](simplat::ErrorPtr error) {
      completion(error ? std::optional(error->localizedDescription) : std::nullopt);
    });
  }

 private:
  std::shared_ptr<simplat::SimDeviceLegacyHIDClient> client_;
};

}  // namespace

// The memory must be releasable with std::free, because IndigoMessage and the disposed path in
// send free it that way. A replacement allocator has to keep to this.
IndigoAllocator defaultIndigoAllocator() {
  return [](std::size_t size) { return std::calloc(1, size); };
}

// Offsets are in bytes and may be unaligned, hence memcpy instead of a cast. A read that would
// pass the end yields 0, which can't be told from a stored 0.
std::uint32_t IndigoMessage::word(std::size_t at) const {
  std::uint32_t value = 0;
  if (at + 4 <= size_) std::memcpy(&value, data() + at, 4);
  return value;
}

double IndigoMessage::real(std::size_t at) const {
  double value = 0;
  if (at + 8 <= size_) std::memcpy(&value, data() + at, 8);
  return value;
}

void IndigoMessage::setWord(std::size_t at, std::uint32_t value) {
  if (at + 4 <= size_) std::memcpy(data() + at, &value, 4);
}

// Both coordinates are written or neither: at offset 60, x takes bytes 60 to 67 and y takes 68 to
// 75, so the message needs at least 76 bytes. A shorter one is left unchanged without an error.
void IndigoMessage::setPoint(std::size_t at, SimulatorHIDPoint point) {
  if (at + 16 > size_) return;
  std::memcpy(data() + at, &point.x, 8);
  std::memcpy(data() + at + 8, &point.y, 8);
}

SimulatorIndigoHID::SimulatorIndigoHID(IndigoAllocator allocate) : allocate_(std::move(allocate)) {
  loadXcodeFrameworks();
  auto executable = simplat::loadedBundleExecutable("com.apple.SimulatorKit");
  if (!executable) throw SimulatorHIDError::simulatorKitUnavailable();
  void* handle = simplat::dlopenFramework(*executable);
  if (!handle) throw SimulatorHIDError::simulatorKitUnavailable();
  // One missing symbol fails the construction, so an existing object has all five builder pointers
  // set. The lookup yields a bare address, so nothing here would notice if a function type in the
  // header differed from the framework's real signature.
  auto find = [&](const char* name) {
    void* address = simplat::dlsymFramework(handle, name);
    if (!address) throw SimulatorHIDError::simulatorKitUnavailable();
    return address;
  };
  messageForButton_ = reinterpret_cast<ForButton>(find("IndigoHIDMessageForButton"));
  messageForKeyboardArbitrary = reinterpret_cast<ForKeyboardArbitrary>(find("IndigoHIDMessageForKeyboardArbitrary"));
  messageForHIDArbitrary_ = reinterpret_cast<ForHIDArbitrary>(find("IndigoHIDMessageForHIDArbitrary"));
  messageForMouseNSEvent = reinterpret_cast<ForMouseNSEvent>(find("IndigoHIDMessageForMouseNSEvent"));
  messageForTrackpadMoveEvent_ = reinterpret_cast<ForTrackpadMoveEvent>(find("IndigoHIDMessageForTrackpadMoveEvent"));
}

// The bytes must be the start of a malloc allocation, since its size is asked of the allocator and
// it is later released with std::free. The usable size can exceed what the builder requested, so
// offset checks guard the allocation and not the message's logical length.
IndigoMessage SimulatorIndigoHID::adopt(void* bytes) {
  // A builder that could not allocate returns nothing.
  if (!bytes) throw SimulatorHIDError::messageAllocationFailed(0);
  return IndigoMessage(bytes, ::malloc_usable_size(bytes));
}

// Five buttons use the button builder and four the arbitrary HID builder. The argument order
// differs: the target comes last in the first and first in the second. Volume up, for example,
// calls the second with (50, 12, 233, d).
IndigoMessage SimulatorIndigoHID::button(SimulatorHIDDirection direction, SimulatorHIDButton button) const {
  auto d = static_cast<std::int32_t>(direction);
  switch (button) {
    case SimulatorHIDButton::applePay:
      return adopt(messageForButton_(500, d, buttonTarget));
    case SimulatorHIDButton::homeButton:
      return adopt(messageForButton_(0, d, buttonTarget));
    case SimulatorHIDButton::lock:
      return adopt(messageForButton_(1, d, buttonTarget));
    case SimulatorHIDButton::sideButton:
      return adopt(messageForButton_(3000, d, buttonTarget));
    case SimulatorHIDButton::siri:
      return adopt(messageForButton_(0x400002, d, buttonTarget));
    case SimulatorHIDButton::playPause:
      return adopt(messageForHIDArbitrary_(hidTarget, 12, 205, d));
    case SimulatorHIDButton::volumeUp:
      return adopt(messageForHIDArbitrary_(hidTarget, 12, 233, d));
    case SimulatorHIDButton::volumeDown:
      return adopt(messageForHIDArbitrary_(hidTarget, 12, 234, d));
    case SimulatorHIDButton::eject:
      return adopt(messageForHIDArbitrary_(hidTarget, 12, 184, d));
  }
  // Reached only by a value with no case above, such as a cast integer; the switch has no default.
  throw SimulatorHIDError::simulatorKitUnavailable();
}

// The builder's one-finger message is rebuilt as two payloads of 144 bytes,
// the second a copy of the first with its first two event words set to 1, 2.
IndigoMessage SimulatorIndigoHID::touchMessage(SimulatorHIDPoint point, SimulatorHIDDirection direction,
                                               SimulatorHIDEdge edge) const {
  double xy[2] = {point.x, point.y};
  auto built = adopt(messageForMouseNSEvent(xy, nullptr, touchTarget, static_cast<unsigned long>(direction), 1.0, 1.0,
                                            static_cast<std::uint32_t>(edge)));
  // Must come before the copy below: bytes 60 to 75 lie inside the copied range 48 to 159, so the
  // rebuilt message takes the caller's exact point from here.
  built.setPoint(60, point);
  void* fresh = allocate_(touchMessageSize);
  if (!fresh) throw SimulatorHIDError::touchMessageAllocationFailed(touchMessageSize);
  // A caller's allocator need not zero its memory, and the bytes not written below have to be 0.
  std::memset(fresh, 0, touchMessageSize);
  IndigoMessage message(fresh, touchMessageSize);
  message.setWord(24, 144);
  message.data()[28] = 2;
  message.setWord(32, 11);
  auto now = machAbsoluteTime();
  std::memcpy(message.data() + 36, &now, 8);
  // Copies the event part, 48 + 112 = 160. If the builder's allocation is shorter, the event bytes
  // stay zero and the message is still returned.
  if (built.size() >= 160) std::memcpy(message.data() + 48, built.data() + 48, 112);
  // Runs after the first payload is complete, so both carry the same time stamp and point. It
  // copies bytes 32 to 175 onto 176 to 319, exactly filling the message. The two words set next,
  // at 176 + 16 and 176 + 20, match 48 and 52 in the first payload and would be overwritten if set
  // earlier.
  std::memcpy(message.data() + 176, message.data() + 32, 144);
  message.setWord(192, 1);
  message.setWord(196, 2);
  return message;
}

// The builder takes no phase, so began and ended are patched in afterwards; another phase keeps
// the builder's bytes. Each change is made twice, 160 bytes apart: 56 and 216, 100 and 260, 104
// and 264.
IndigoMessage SimulatorIndigoHID::trackpad(SimulatorHIDPoint point, SimulatorTrackpadPhase phase) const {
  auto message = adopt(messageForTrackpadMoveEvent_(point.x, point.y, 22));
  if (phase == SimulatorTrackpadPhase::began) {
    message.setWord(56, 35);
    message.setWord(216, 3);
  } else if (phase == SimulatorTrackpadPhase::ended) {
    message.setWord(56, 33);
    message.setWord(216, 1);
    for (std::size_t at : {100, 104, 260, 264}) message.setWord(at, 0);
  }
  return message;
}

std::shared_ptr<SimulatorIndigoHIDClient> SimulatorIndigoHIDClient::make(
    const std::shared_ptr<simplat::SimDevice>& device, IndigoAllocator allocate) {
  loadXcodeFrameworks();
  auto runtimeClass = ObjCRuntimeClass::named(className);
  if (!runtimeClass) throw SimulatorHIDError::clientClassUnavailable(className);
  // Declared outside the try block so that the handler can prefer the framework's own error text
  // to the runtime's description.
  simplat::ErrorPtr reported;
  std::shared_ptr<SimDeviceLegacyHIDClientMessaging> client;
  try {
    client = runtimeClass->instantiate<SimDeviceLegacyHIDClientMessaging>([&](std::shared_ptr<void>) {
      auto made = simplat::SimDeviceLegacyHIDClient::initWithDevice(device, &reported);
      return made ? std::make_shared<LegacyClient>(made) : nullptr;
    });
  } catch (const ObjCRuntimeClassError& error) {
    throw SimulatorHIDError::clientCreationFailed(className,
                                                  reported ? reported->localizedDescription : error.description());
  }
  return std::make_shared<SimulatorIndigoHIDClient>(client, std::move(allocate));
}

SimulatorIndigoHIDClient::SimulatorIndigoHIDClient(std::shared_ptr<SimDeviceLegacyHIDClientMessaging> client,
                                                   IndigoAllocator allocate)
    : queue_(QZControlCore::SerialQueue::make(queueLabel)),
      allocate_(std::move(allocate)),
      client_(std::move(client)) {}

// Capturing by reference works because perform finishes the block before returning. The completion
// runs later, so it holds only a weak pointer and does nothing if this object is gone by then.
void SimulatorIndigoHIDClient::send(const IndigoMessage& message) {
  std::weak_ptr<SimulatorIndigoHIDClient> weak = weak_from_this();
  queue_->perform([&, weak] {
    // The client takes ownership of what it is given, so it gets a copy and the caller's message
    // stays valid and reusable.
    void* buffer = allocate_(message.size());
    if (!buffer) throw SimulatorHIDError::messageAllocationFailed(message.size());
    std::memcpy(buffer, message.data(), message.size());
    if (!client_) {
      std::free(buffer);
      throw SimulatorHIDError::clientDisposed();
    }
    // Counted before the hand-over, so that a completion always finds its own send in the count.
    ++pendingAcknowledgements_;
    std::optional<QZControlCore::ObjCExceptionGuardError> raised;
    bool sent = QZControlCore::QZObjCExceptionGuard::tryBlock(
        [&] {
          client_->sendWithMessage(buffer, queue_, [weak](std::optional<std::string> failure) {
            if (auto self = weak.lock()) self->settle(failure);
          });
        },
        &raised);
    // No completion is expected after a raise, so the count is taken back here. Waiters need no
    // release: they are queued only while other sends are pending, and those still keep the count
    // above zero.
    if (!sent) {
      --pendingAcknowledgements_;
      throw *raised;
    }
  });
}

// Only the first failure is kept; later ones are dropped until waiters are released.
void SimulatorIndigoHIDClient::settle(const std::optional<std::string>& failure) {
  if (failure && !firstDeliveryFailure_) firstDeliveryFailure_ = failure;
  if (--pendingAcknowledgements_ == 0) releaseWaiters();
}

void SimulatorIndigoHIDClient::releaseWaiters() {
  // Returning before the exchange keeps a failure for a later waiter. If a send fails while nobody
  // waits, the next acknowledged call throws that failure and the one after it starts without it.
  if (acknowledgementWaiters_.empty()) return;
  auto failure = std::exchange(firstDeliveryFailure_, std::nullopt);
  auto waiters = std::exchange(acknowledgementWaiters_, {});
  for (const auto& waiter : waiters) {
    if (failure) {
      waiter->fail(SimulatorIndigoDeliveryError(*failure));
    } else {
      waiter->happen();
    }
  }
}

void SimulatorIndigoHIDClient::acknowledged(std::stop_token cancel) {
  auto waiter = std::make_shared<QZControlCore::AsyncEvent<void>>();
  // Registration goes through the queue, behind sends already made, and with nothing pending the
  // waiter is released at once. The event is shared, so it outlives a caller that stops waiting.
  queue_->async([self = shared_from_this(), waiter] {
    self->acknowledgementWaiters_.push_back(waiter);
    if (self->pendingAcknowledgements_ == 0) self->releaseWaiters();
  });
  waiter->wait(cancel);
}

void SimulatorIndigoHIDClient::dispose() {
  // On the queue, so the client can't vanish in the middle of a send.
  queue_->perform([this] { client_.reset(); });
}

int SimulatorIndigoHIDClient::pendingAcknowledgements() const {
  return queue_->perform([this] { return pendingAcknowledgements_; });
}

}  // namespace QZSimulatorControl
