/*
 * Builds Indigo input messages as zeroed C heap buffers and delivers them to a device over XPC. A
 * caller takes the executable path from loadedBundleExecutable, turns it into a handle with
 * dlopenFramework and fetches a builder by name with dlsymFramework. The builders share newMessage
 * for the header and then write their own payload words. The resulting pointer goes to
 * sendWithMessage on a client made by initWithDevice, which copies the bytes into a request and
 * reports the reply through the completion.
 */
#include "platform/SimulatorKit.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "QZControlCore/runtime/QZObjCExceptionGuard.hpp"
#include "platform/Registry.hpp"
#include "platform/XPCServiceHost.hpp"

namespace simplat {
namespace {

using namespace IndigoLayout;

// Copies through memcpy because fields need not be aligned: the first double of payload 0 lies at
// 32 + 16 + 12 = 60, which is not a multiple of 8.
void put32(std::uint8_t* message, std::size_t at, std::uint32_t value) { std::memcpy(message + at, &value, 4); }
void putDouble(std::uint8_t* message, std::size_t at, double value) { std::memcpy(message + at, &value, 8); }

/// A zeroed message of `payloads` builder payloads with its header filled in.
std::uint8_t* newMessage(std::uint8_t type, std::size_t payloads) {
  // One payload gives 32 + 160 = 192 bytes, two give 352 and three give 512.
  std::size_t size = IndigoLayout::payload + payloads * builderStride;
  // Fields a builder leaves alone, the timestamp among them, read as zero thanks to calloc. The C
  // allocator also matches the std::free in sendWithMessage.
  auto* message = static_cast<std::uint8_t*>(std::calloc(1, size));
  if (!message) return nullptr;
  // IndigoLayout::length reads this word first, so it has to cover every payload or the send would
  // cut the message short.
  put32(message, 4, static_cast<std::uint32_t>(size));
  put32(message, 20, 0x400000);
  put32(message, innerSize, builderStride);
  message[eventType] = type;
  // The type stands both in byte 28 and in the first word of each payload.
  for (std::size_t i = 0; i < payloads; ++i) put32(message, IndigoLayout::payload + i * builderStride, type);
  return message;
}

// Turns a payload index and an offset within it into a message offset: at(1, event + 12) is 32 +
// 160 + 28 = 220.
std::size_t at(std::size_t payloadIndex, std::size_t offset) {
  return IndigoLayout::payload + payloadIndex * builderStride + offset;
}

// The pointers lose their signatures here, so whoever gets one from dlsymFramework must cast it
// back to the exact type of that builder.
const std::map<std::string, void*>& exports() {
  static const std::map<std::string, void*> table{
      {"IndigoHIDMessageForButton", reinterpret_cast<void*>(&IndigoHIDMessageForButton)},
      {"IndigoHIDMessageForKeyboardArbitrary", reinterpret_cast<void*>(&IndigoHIDMessageForKeyboardArbitrary)},
      {"IndigoHIDMessageForHIDArbitrary", reinterpret_cast<void*>(&IndigoHIDMessageForHIDArbitrary)},
      {"IndigoHIDMessageForMouseNSEvent", reinterpret_cast<void*>(&IndigoHIDMessageForMouseNSEvent)},
      {"IndigoHIDMessageForTrackpadMoveEvent", reinterpret_cast<void*>(&IndigoHIDMessageForTrackpadMoveEvent)},
  };
  return table;
}

// Only the address matters, as the one handle dlsymFramework accepts; the value is not read.
int simulatorKitHandle;

}  // namespace

// Needs at least 28 readable bytes. With a zero size word and an inner size of 160 the result is
// 32 + 2 * 160 = 352.
std::size_t IndigoLayout::length(const std::uint8_t* message) {
  std::uint32_t size, inner;
  std::memcpy(&size, message + 4, 4);
  std::memcpy(&inner, message + innerSize, 4);
  return size != 0 ? size : IndigoLayout::payload + 2 * inner;
}

// The three words land at message offsets 48, 52 and 56. Like the other builders it returns null
// when the allocation fails.
void* IndigoHIDMessageForButton(std::int32_t button, std::int32_t direction, std::int32_t target) {
  auto* message = newMessage(IndigoLayout::button, 1);
  if (!message) return nullptr;
  put32(message, at(0, event), static_cast<std::uint32_t>(button));
  put32(message, at(0, event + 4), static_cast<std::uint32_t>(direction));
  put32(message, at(0, event + 8), static_cast<std::uint32_t>(target));
  return message;
}

void* IndigoHIDMessageForKeyboardArbitrary(std::int32_t usage, std::int32_t direction) {
  auto* message = newMessage(IndigoLayout::keyboard, 1);
  if (!message) return nullptr;
  put32(message, at(0, event), static_cast<std::uint32_t>(usage));
  put32(message, at(0, event + 4), static_cast<std::uint32_t>(direction));
  return message;
}

// Here the target comes first in the payload, whereas the button message has it last.
void* IndigoHIDMessageForHIDArbitrary(std::int32_t target, std::uint32_t page, std::uint32_t usage,
                                      std::int32_t direction) {
  auto* message = newMessage(IndigoLayout::hidArbitrary, 1);
  if (!message) return nullptr;
  put32(message, at(0, event), static_cast<std::uint32_t>(target));
  put32(message, at(0, event + 4), page);
  put32(message, at(0, event + 8), usage);
  put32(message, at(0, event + 12), static_cast<std::uint32_t>(direction));
  return message;
}

// One payload per finger position: finger one fills the first two, finger two the third.
void* IndigoHIDMessageForMouseNSEvent(const double* point, const double* secondPoint, std::uint32_t target,
                                      unsigned long eventType, double width, double height, std::uint32_t edge) {
  std::size_t payloads = secondPoint ? 3 : 2;
  auto* message = newMessage(IndigoLayout::touch, payloads);
  if (!message) return nullptr;
  for (std::size_t i = 0; i < payloads; ++i) {
    // The second point is read at index 2 alone, an index that exists just when the pointer is not
    // null. `point` is read without a check and must hold two doubles.
    const double* finger = i < 2 ? point : secondPoint;
    put32(message, at(i, event), target);
    put32(message, at(i, event + 4), static_cast<std::uint32_t>(eventType));
    put32(message, at(i, event + 8), edge);
    putDouble(message, at(i, event + 12), finger[0]);
    putDouble(message, at(i, event + 20), finger[1]);
    putDouble(message, at(i, event + 28), width);
    putDouble(message, at(i, event + 36), height);
  }
  return message;
}

void* IndigoHIDMessageForTrackpadMoveEvent(double x, double y, std::uint32_t argument) {
  auto* message = newMessage(IndigoLayout::trackpad, 2);
  if (!message) return nullptr;
  for (std::size_t i = 0; i < 2; ++i) {
    put32(message, at(i, event), argument);
    // This word is payload + 24, the phase. The builder has no phase argument, so a began or ended
    // message needs the word changed afterwards in both payloads.
    put32(message, at(i, event + 8), IndigoLayout::trackpadChanged);
    putDouble(message, at(i, event + 12), x);
    putDouble(message, at(i, event + 20), y);
    put32(message, at(i, event + 52), 1);
    put32(message, at(i, event + 56), 1);
  }
  return message;
}

std::optional<std::string> loadedBundleExecutable(const std::string& identifier) {
  auto registry = Registry::shared();
  if (identifier != simulatorKitBundleIdentifier || !registry->classExists("SimulatorKit.SimDeviceLegacyHIDClient")) {
    return std::nullopt;
  }
  return registry->frameworkHostPath("SimulatorKit") + "/SimulatorKit";
}

void* dlopenFramework(const std::string& executable) {
  // The comparison is on exact text, so pass the string from loadedBundleExecutable unchanged;
  // another spelling of the same path gives null.
  if (executable != Registry::shared()->frameworkHostPath("SimulatorKit") + "/SimulatorKit") return nullptr;
  return &simulatorKitHandle;
}

void* dlsymFramework(void* handle, const std::string& symbol) {
  // The registry is asked before the table, so a symbol it reports as missing stays null even
  // though its builder is compiled in.
  if (handle != &simulatorKitHandle || !Registry::shared()->symbolExists(symbol)) return nullptr;
  auto found = exports().find(symbol);
  return found == exports().end() ? nullptr : found->second;
}

SimDeviceLegacyHIDClient::SimDeviceLegacyHIDClient(XPCObjectPtr connection) : connection_(connection->connection()) {
  connection_->setTargetQueue(QZControlCore::SerialQueue::make("simplat.SimDeviceLegacyHIDClient"));
  // The handler is set before resume, after which events may arrive. It ignores them; failures of
  // a send reach the caller through the reply instead.
  connection_->setEventHandler([](XPCObjectPtr) {});
  connection_->resume();
}

SimDeviceLegacyHIDClient::~SimDeviceLegacyHIDClient() { connection_->cancel(); }

std::shared_ptr<SimDeviceLegacyHIDClient> SimDeviceLegacyHIDClient::initWithDevice(
    const std::shared_ptr<SimDevice>& device, ErrorPtr* error) {
  // Port 0 means the lookup failed, and it was handed `error` to fill in. The later failure to
  // connect makes its own error.
  auto port = device->lookup(indigoServiceName, error);
  if (port == 0) return nullptr;
  auto connection = xpc_connection_create_from_endpoint(xpc_endpoint_create_mach_port_4sim(port, 0, 0));
  if (!connection) {
    if (error) *error = std::make_shared<PlatformError>(PlatformError{simErrorDomain, 1, "No HID connection"});
    return nullptr;
  }
  return std::make_shared<SimDeviceLegacyHIDClient>(connection);
}

void SimDeviceLegacyHIDClient::sendWithMessage(void* message, bool freeWhenDone, QueuePtr queue,
                                               Completion completion) {
  if (!message) throw QZControlCore::PlatformException("NSInvalidArgumentException", "The Indigo message is NULL");
  auto* bytes = static_cast<std::uint8_t*>(message);
  // The bytes are copied before the free, so a message passed with freeWhenDone is gone when this
  // method returns, whatever the device answers. It must then come from the C allocator. Without
  // the flag the caller still owns it.
  std::vector<std::uint8_t> copy(bytes, bytes + IndigoLayout::length(bytes));
  if (freeWhenDone) std::free(message);
  auto request = XPCObject::dictionary();
  request->set("message", XPCObject::data(std::move(copy)));
  connection_->sendMessageWithReply(request, queue, [completion](XPCObjectPtr reply) {
    // Any reply that is not an XPC error counts as an acknowledgement, whatever it contains.
    if (reply->type() != XPCType::error) return completion(nullptr);
    auto text = reply->get(xpcErrorKeyDescription);
    completion(std::make_shared<PlatformError>(
        PlatformError{"com.apple.SimulatorKit", 1, text && text->stringBytes() ? *text->stringBytes() : "HID error"}));
  });
}

}  // namespace simplat
