// The simulated SimulatorKit: the Indigo message builders found by symbol
// name in the framework's executable, the legacy HID client class that hands
// Indigo messages to a booted device, and the layout of those messages
// (shared with simdeviced, which reads them). Builders return messages from
// the C allocator; the caller frees them (or hands them to the client with
// freeWhenDone). The device side of the client is the device service
// "IndigoHIDRegistrationPort": one XPC message {"message": data} per Indigo
// message, acknowledged by its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/XPC.hpp"

namespace simplat {

/// Where the fields of an Indigo message lie (little-endian). Bytes 0-23
/// are the Mach header; the payloads start at 32 and are `innerSize` apart.
namespace IndigoLayout {
inline constexpr std::size_t innerSize = 24, eventType = 28, payload = 32;
inline constexpr std::size_t builderStride = 160;  ///< payload size of builder messages
/// Offsets inside a payload.
inline constexpr std::size_t eventKind = 0, timestamp = 4, event = 16;
/// Event types (byte 28).
inline constexpr std::uint8_t button = 1, touch = 2, keyboard = 3, hidArbitrary = 4, trackpad = 5;
/// Trackpad phase words (payload + 24 of a trackpad message).
inline constexpr std::uint32_t trackpadBegan = 35, trackpadChanged = 34, trackpadEnded = 33;
/// The message's length: msgh_size, or for a message with an empty
/// header, the header and two payloads.
std::size_t length(const std::uint8_t* message);
}  // namespace IndigoLayout

inline constexpr const char* indigoServiceName = "IndigoHIDRegistrationPort";
inline constexpr const char* simulatorKitBundleIdentifier = "com.apple.SimulatorKit";

// The five builders, as the framework exports them.
void* IndigoHIDMessageForButton(std::int32_t button, std::int32_t direction, std::int32_t target);
void* IndigoHIDMessageForKeyboardArbitrary(std::int32_t usage, std::int32_t direction);
void* IndigoHIDMessageForHIDArbitrary(std::int32_t target, std::uint32_t page, std::uint32_t usage,
                                      std::int32_t direction);
void* IndigoHIDMessageForMouseNSEvent(const double* point, const double* secondPoint, std::uint32_t target,
                                      unsigned long eventType, double width, double height, std::uint32_t edge);
void* IndigoHIDMessageForTrackpadMoveEvent(double x, double y, std::uint32_t argument);

/// The executable of a loaded bundle with the identifier, or nothing when no
/// such bundle is loaded.
std::optional<std::string> loadedBundleExecutable(const std::string& identifier);
/// dlopen / dlsym over the simulated frameworks: a handle for an executable
/// of a loaded framework, and the address of an exported symbol (nothing
/// when it is missing, by fault or because the framework has no such name).
void* dlopenFramework(const std::string& executable);
void* dlsymFramework(void* handle, const std::string& symbol);

/// SimulatorKit.SimDeviceLegacyHIDClient.
class SimDeviceLegacyHIDClient {
 public:
  using Completion = std::function<void(ErrorPtr)>;
  /// `initWithDevice:error:`: null (and `error` set) when the device has no
  /// Indigo service (not booted).
  static std::shared_ptr<SimDeviceLegacyHIDClient> initWithDevice(const std::shared_ptr<SimDevice>& device,
                                                                  ErrorPtr* error);
  /// `sendWithMessage:freeWhenDone:completionQueue:completion:`; the
  /// completion runs on `queue` once the device acknowledged the message
  /// (or failed to). Raises PlatformException when the message is null.
  void sendWithMessage(void* message, bool freeWhenDone, QueuePtr queue, Completion completion);

  explicit SimDeviceLegacyHIDClient(XPCObjectPtr connection);
  ~SimDeviceLegacyHIDClient();

 private:
  std::shared_ptr<XPCConnection> connection_;
};

}  // namespace simplat
