// SimulatorSettingsPublisher: a stream of a simulator's accessibility
// display settings (Reduce Motion, Reduce Transparency, Button Shapes,
// Increase Contrast) made from a source of guest answers: a snapshot each
// time the settings change, one final "unavailable" with the reason they
// cannot be observed, or the end of the source. No failure escapes the
// stream. Each events() call opens the source once, on a thread of its own,
// and keeps only the newest event not yet taken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"
#include "QZSimulatorControl/notify/LatestValueStream.hpp"

namespace QZSimulatorServices {

struct SimulatorSettingsAvailability {
  enum class Kind { unsupported, notReady, failed };
  Kind kind;
  std::string reason;
  bool operator==(const SimulatorSettingsAvailability&) const = default;
};

/// A setting's state, or why it is unavailable.
struct SimulatorSettingsReading {
  std::variant<bool, SimulatorSettingsAvailability> value;
  bool operator==(const SimulatorSettingsReading&) const = default;
};

struct SimulatorSettingsSnapshot {
  bool reduceMotionEnabled = false;
  SimulatorSettingsReading reduceTransparency, buttonShapes, increaseContrast;
  bool operator==(const SimulatorSettingsSnapshot&) const = default;
};

struct SimulatorSettingsSourceEnded {
  bool operator==(const SimulatorSettingsSourceEnded&) const = default;
};

struct SimulatorSettingsEvent {
  std::variant<SimulatorSettingsSnapshot, SimulatorSettingsAvailability, SimulatorSettingsSourceEnded> value;
  bool operator==(const SimulatorSettingsEvent&) const = default;
};

/// An open stream of guest answers: next() gives the next one, nothing at
/// its end, or throws the failure that ended it; cancel() wakes a waiting
/// next() for good.
struct SimulatorSettingsAnswers {
  std::function<std::optional<QZSimulatorBridgeProtocol::BridgeAXAnswer>()> next;
  std::function<void()> cancel;
};

class SimulatorSettingsPublisher {
 public:
  /// Opens the answer stream; may throw.
  using Source = std::function<SimulatorSettingsAnswers()>;
  explicit SimulatorSettingsPublisher(Source source) : source_(std::move(source)) {}

  std::shared_ptr<QZSimulatorControl::LatestValueStream<SimulatorSettingsEvent>> events() const;

  /// The event of one answer: none for settings other than "reduce-motion"
  /// and "state-settings"; throws for answers that are no settings snapshot.
  static std::optional<SimulatorSettingsEvent> event(const QZSimulatorBridgeProtocol::BridgeAXAnswer& answer);
  /// The availability of a guest error kind (its wire word, if any).
  static SimulatorSettingsAvailability availability(const std::optional<std::string>& errorKind,
                                                    const std::string& message);
  /// The availability of a thrown error.
  static SimulatorSettingsAvailability availability(const std::exception& error);

 private:
  Source source_;
};

}  // namespace QZSimulatorServices
