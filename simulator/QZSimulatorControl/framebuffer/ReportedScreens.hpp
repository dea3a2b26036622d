// The bridge from a screen adapter's completion-handler enumeration to a
// waiting caller, with a time-out: whichever comes first of the reported
// screens, the enumeration's own failure or the time-out resumes the caller;
// anything later finds the bridge taken and changes nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "QZSimulatorControl/display/SimulatorDisplay.hpp"

namespace QZSimulatorControl {

/// Throws SimulatorDisplayError::screensNotReported(timeout) when the
/// handler is not called within `timeout` seconds, and what `enumerate`
/// itself throws.
template <class Screen>
std::vector<Screen> reportedScreens(double timeout,
                                    const std::function<void(std::function<void(std::vector<Screen>)>)>& enumerate) {
  struct Box {
    std::mutex lock;
    std::condition_variable done;
    bool taken = false;
    std::variant<std::monostate, std::vector<Screen>, std::exception_ptr> outcome;
    bool take() {
      if (taken) return false;
      taken = true;
      return true;
    }
  };
  auto box = std::make_shared<Box>();
  try {
    enumerate([box](std::vector<Screen> screens) {
      {
        std::lock_guard guard(box->lock);
        if (!box->take()) return;
        box->outcome = std::move(screens);
      }
      box->done.notify_all();
    });
  } catch (...) {
    std::lock_guard guard(box->lock);
    if (box->take()) box->outcome = std::current_exception();
  }
  std::unique_lock guard(box->lock);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                         std::chrono::duration<double>(timeout));
  if (!box->done.wait_until(guard, deadline, [&] { return box->taken; })) {
    box->take();
    throw SimulatorDisplayError::screensNotReported(timeout);
  }
  if (auto* failure = std::get_if<std::exception_ptr>(&box->outcome)) std::rethrow_exception(*failure);
  return std::move(std::get<std::vector<Screen>>(box->outcome));
}

}  // namespace QZSimulatorControl
