// The watch over one translator request. A quarter of a second after
// start() it reads the target process (the baseline), then samples the
// host's processes at once and up to nine more times, one second after
// each sample ends, until finish(). finish() returns what was gathered;
// work scheduled after it, or after the watch is released, does nothing.
// Clock, readers and schedulers come from the Environment, so tests can
// drive a watch by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QZSimulatorAX/stall/AXHostSampler.hpp"
#include "QZSimulatorAX/stall/AXStallReadings.hpp"

namespace QZSimulatorAX {

class AXStallWatch : public std::enable_shared_from_this<AXStallWatch> {
 public:
  using Schedule = std::function<void(double seconds, std::function<void()> work)>;

  struct Environment {
    std::function<AXStallReading(std::int32_t pid)> read;
    /// Monotonic nanoseconds.
    std::function<std::uint64_t()> now;
    Schedule schedule;
    std::function<std::optional<AXHostSnapshot>(const std::function<bool()>& shouldStop)> sweep;
    AXHostActivities::UDIDLookup udid;
    std::int64_t cpuCount = 0;
    Schedule scheduleSweep;

    /// The real readers and clock; the process-wide serial queues
    /// "com.zembra.QZSimulatorAX.AXStallWatch" and "….AXStallWatch.sweep".
    static Environment standard();
  };

  struct Findings {
    std::uint64_t requestStart = 0;
    /// Seconds.
    double waited = 0;
    std::optional<AXStallReading> baseline;
    std::uint64_t readNanoseconds = 0;
    std::optional<AXHostActivity> activity;
    std::uint64_t sweepNanoseconds = 0;
  };

  static constexpr int maximumSweeps = 10;

  /// Takes the request's start from the environment's clock. Own it with a
  /// shared_ptr: scheduled work holds it weakly.
  AXStallWatch(std::int32_t pid, std::optional<std::string> ownUDID, Environment environment);

  /// Schedules the baseline 0.25 s from now; once.
  void start();
  Findings finish();

  std::int32_t pid() const { return pid_; }
  std::uint64_t requestStart() const { return requestStart_; }

 private:
  void takeBaseline();
  void takeSweep();
  bool finished() const;

  std::int32_t pid_;
  std::optional<std::string> ownUDID_;
  Environment environment_;
  std::uint64_t requestStart_;

  mutable std::mutex mutex_;
  bool finished_ = false;
  std::optional<AXStallReading> baseline_;
  std::uint64_t readNanoseconds_ = 0;
  std::optional<AXHostSnapshot> firstSweep_;
  int sweeps_ = 0;
  std::optional<AXHostActivity> activity_;
  std::uint64_t sweepNanoseconds_ = 0;
};

}  // namespace QZSimulatorAX
