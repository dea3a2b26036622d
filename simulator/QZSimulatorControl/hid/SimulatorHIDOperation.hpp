// One HID send as an operation: it expands composites, binds the first
// touch to a display and confirms the binding against the caller's
// selection, clamps every touch into the bound display's point size (never
// rotating), remembers the finger still down so a failure can lift it,
// watches the display configuration while it runs, and at the end re-routes
// and drains. Sends to one simulator are serialised, first come first
// served, by its SimulatorHIDOperationLease.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDDisplayBinding.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace QZSimulatorControl {

/// Delivers and drains for an operation.
class SimulatorHIDOperationSink {
 public:
  virtual ~SimulatorHIDOperationSink() = default;
  virtual void deliver(const SimulatorHIDEvent& event, const std::optional<SimulatorHIDRoutedDisplay>& display,
                       std::stop_token cancel) = 0;
  virtual void flush(std::stop_token cancel) = 0;
};

struct SimulatorHIDDelivery {
  struct Unchanged {
    SimulatorHIDEvent event;
    bool operator==(const Unchanged&) const = default;
  };
  struct Clamped {
    SimulatorHIDEvent requested, delivered;
    SimulatorSize bounds;
    bool operator==(const Clamped&) const = default;
  };
  std::variant<Unchanged, Clamped> value;
  bool operator==(const SimulatorHIDDelivery&) const = default;
};

/// The first display failure seen by an operation or its watcher.
class SimulatorHIDDisplayObservation {
 public:
  /// Keeps only the first failure; transitioning is recorded as changed.
  void record(std::exception_ptr failure);
  /// Records the outcome of re-routing against the bound display.
  void record(const std::optional<SimulatorHIDRoutedDisplay>& routed,
              const std::optional<SimulatorHIDRoutedDisplay>& bound);
  /// Throws the recorded failure, if any.
  void check() const;

 private:
  mutable std::mutex lock_;
  std::exception_ptr failure_;
};

class SimulatorHIDOperationLease {
 public:
  /// Waits for the lease in arrival order; throws CancellationError (leaving
  /// the queue) when `cancel` is stopped first or right after the handover.
  void acquire(std::stop_token cancel);
  /// Hands the lease to the first waiter, or frees it.
  void release();
  template <class F>
  auto withLease(std::stop_token cancel, F&& body) {
    acquire(cancel);
    struct Release {
      SimulatorHIDOperationLease* lease;
      ~Release() { lease->release(); }
    } release{this};
    return body();
  }
  bool inUse() const;
  /// How many wait for the lease.
  std::size_t waiting() const;

 private:
  mutable std::mutex lock_;
  bool inUse_ = false;
  std::uint64_t nextId_ = 1;
  std::deque<std::pair<std::uint64_t, std::shared_ptr<QZControlCore::AsyncEvent<void>>>> waiters_;
};

class SimulatorHIDOperation {
 public:
  static constexpr double watcherPolling = 0.05;

  SimulatorHIDOperation(std::shared_ptr<SimulatorHIDDisplayCommands> displays, QZControlCore::DisplaySelection binding,
                        std::shared_ptr<SimulatorHIDOperationSink> sink);
  ~SimulatorHIDOperation();
  SimulatorHIDOperation(const SimulatorHIDOperation&) = delete;
  SimulatorHIDOperation& operator=(const SimulatorHIDOperation&) = delete;

  std::vector<SimulatorHIDDelivery> send(const SimulatorHIDEvent& event, std::stop_token cancel);
  void finish(bool flushing, std::stop_token cancel);
  /// Lifts what is still down and drains, unreachable by the caller's
  /// cancellation; returns the errors met.
  std::vector<std::exception_ptr> cleanup();

  const std::optional<SimulatorHIDRoutedDisplay>& display() const { return display_; }

 private:
  void bindOrValidateDisplay(std::stop_token cancel);
  std::optional<SimulatorHIDRoutedDisplay> route(std::stop_token cancel) const;
  SimulatorHIDPoint clamp(SimulatorHIDPoint point) const;
  void startWatcher();
  void stopWatcher();

  std::shared_ptr<SimulatorHIDDisplayCommands> displays_;
  QZControlCore::DisplaySelection binding_;
  std::shared_ptr<SimulatorHIDOperationSink> sink_;
  std::shared_ptr<SimulatorHIDDisplayObservation> observation_;
  std::optional<std::jthread> observationTask_;
  bool resolvedDisplay_ = false;
  std::optional<SimulatorHIDRoutedDisplay> display_;
  std::optional<std::uint64_t> generation_;
  std::optional<SimulatorHIDEvent> singleRelease_, twoFingerRelease_;
  bool needsFlush_ = false;
};

}  // namespace QZSimulatorControl
