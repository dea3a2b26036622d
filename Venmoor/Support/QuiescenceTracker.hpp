// The bookkeeping of whether an application's interface has come to rest:
// when each quiescence signal was last requested and answered, the state
// these times give (busy with some signals, settling, quiet, or not yet
// known), and the next moment that state can change on its own. Times are
// seconds of a monotonic clock given by the caller; the tracker keeps no
// clock, timer or thread of its own.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeAXWire.hpp"

namespace VenmoorSupport {

class QuiescenceTracker {
 public:
  using Signal = QZSimulatorBridgeProtocol::BridgeAXWire::Quiescence::Signal;
  struct State {
    enum class Kind { busy, settling, quiet };
    Kind kind = Kind::settling;
    std::set<Signal> busySignals;  ///< for busy only
    bool operator==(const State&) const = default;
  };
  struct SignalTimes {
    std::optional<double> requestedAt;
    std::optional<double> calmSince;
  };

  QuiescenceTracker(double busyThreshold, double quietWindow);
  void reset();
  void requested(Signal signal, double time);
  /// False when no request for the signal was outstanding.
  bool answered(Signal signal, double time);
  /// The signals whose outstanding request was sent at or before `time`.
  std::vector<Signal> unanswered(double time) const;
  std::optional<State> state(double time) const;
  std::optional<double> nextDeadline(double time) const;
  const std::map<Signal, SignalTimes>& signals() const { return signals_; }

 private:
  double busyThreshold_, quietWindow_;
  std::map<Signal, SignalTimes> signals_;
};

}  // namespace VenmoorSupport
