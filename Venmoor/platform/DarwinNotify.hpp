// Darwin notifications inside the guest, over the device's notify bus
// (simplat::NotifyBus at $HOME/simplat/notify): the notify_* calls, whose
// handlers run on the caller's serial queue, and the CoreFoundation Darwin
// notification center, whose callbacks run on the main run loop. A post by
// any process of the device or by the host reaches every registration.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Venmoor/platform/Dispatch.hpp"

namespace VenmoorPlatform {

inline constexpr std::uint32_t NOTIFY_STATUS_OK = 0;
inline constexpr std::uint32_t NOTIFY_STATUS_INVALID_TOKEN = 2;
inline constexpr std::uint32_t NOTIFY_STATUS_FAILED = 1000000;

/// The bus directory of the device this process runs in.
std::string deviceNotifyDirectory();

std::uint32_t notifyPost(const std::string& name);
/// Registers `handler` (called with the token on `queue`, which must
/// outlive the registration) for every later post of `name`.
std::uint32_t notifyRegisterDispatch(const std::string& name, int* token, SerialQueue* queue,
                                     std::function<void(int token)> handler);
std::uint32_t notifyCancel(int token);

class DarwinNotifyCenter {
 public:
  using Callback = void (*)(DarwinNotifyCenter* center, void* observer, const std::string& name);
  static DarwinNotifyCenter* shared();

  /// The callback runs on the main run loop for every later post of `name`
  /// while the observer stays registered.
  void addObserver(void* observer, Callback callback, const std::string& name);
  void removeObserver(void* observer, const std::string& name);
  void removeEveryObserver(void* observer);
  void postNotification(const std::string& name);
};

}  // namespace VenmoorPlatform
