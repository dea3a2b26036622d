// Choosing the display to act on from one report (SimulatorDisplayResolution)
// and the per-simulator tracker that turns numbered reads into numbered
// configurations: it keeps the newest, lets no older read overwrite a newer
// one, moves the generation on only when the interaction displays change,
// and offers each new configuration to its follower. Lock order across the
// display code: tracker lock, follower delivery lock, follower state lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorControl/display/SimulatorDisplayConfiguration.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayReport.hpp"

namespace QZSimulatorControl {

struct SimulatorDisplayTarget {
  struct Sole {
    SimulatorInteractionDisplay display;
    bool operator==(const Sole&) const = default;
  };
  struct Selected {
    SimulatorDisplay display;
    bool operator==(const Selected&) const = default;
  };
  std::variant<Sole, Selected> value;
  bool operator==(const SimulatorDisplayTarget&) const = default;
  SimulatorInteractionDisplay interactionDisplay() const;
};

struct SimulatorDisplayFallback {
  struct Unreadable {
    SimulatorCoreDeviceError error;
    bool operator==(const Unreadable&) const = default;
  };
  struct LegacyIntegratedDisplays {
    std::size_t count = 0;
    bool operator==(const LegacyIntegratedDisplays&) const = default;
  };
  struct AmbiguousActiveDisplays {
    std::vector<std::string> identities;
    bool operator==(const AmbiguousActiveDisplays&) const = default;
  };
  struct UnknownActivity {
    bool operator==(const UnknownActivity&) const = default;
  };
  struct NoActiveIntegratedDisplay {
    bool operator==(const NoActiveIntegratedDisplay&) const = default;
  };
  std::variant<Unreadable, LegacyIntegratedDisplays, AmbiguousActiveDisplays, UnknownActivity,
               NoActiveIntegratedDisplay>
      value;
  bool operator==(const SimulatorDisplayFallback&) const = default;
};

struct SimulatorDisplayResolution {
  struct Transitioning {
    bool operator==(const Transitioning&) const = default;
  };
  std::variant<SimulatorDisplayFallback, SimulatorDisplayTarget, Transitioning> value;
  bool operator==(const SimulatorDisplayResolution&) const = default;

  /// The display choice a report allows; never fails.
  static SimulatorDisplayResolution of(const SimulatorDisplayReport& report);
  const SimulatorDisplayTarget* target() const { return std::get_if<SimulatorDisplayTarget>(&value); }
  /// The case and its payload, for log lines.
  std::string description() const;
};

struct DisplayRead {
  std::uint64_t sequence = 0;
  SimulatorDisplayReport report;
};

class DisplayConfigurationFollower;

class DisplayConfigurationTracker {
 public:
  struct Observation {
    std::expected<SimulatorDisplayConfiguration, SimulatorCoreDeviceError> configuration;
    SimulatorDisplayResolution resolution;
  };

  DisplayConfigurationTracker();

  /// The last settled configuration; none before the first usable report.
  std::optional<SimulatorDisplayConfiguration> latest() const;
  /// The configuration of the read; throws the report's SimulatorCoreDeviceError.
  SimulatorDisplayConfiguration observe(const DisplayRead& read);
  Observation observation(const DisplayRead& read);
  /// The number of the next read (the first is 1).
  std::uint64_t nextSequence();
  const std::shared_ptr<DisplayConfigurationFollower>& follower() const { return follower_; }

 private:
  struct Current {
    SimulatorDisplayConfiguration configuration;
    std::vector<SimulatorInteractionDisplay> basis;
  };
  struct Newest {
    std::uint64_t sequence;
    SimulatorDisplayConfiguration configuration;
    SimulatorDisplayResolution resolution;
  };
  SimulatorDisplayConfiguration configure(const SimulatorDisplayReport& report,
                                          const SimulatorDisplayResolution& resolution);

  mutable std::mutex lock_;
  std::optional<Current> current_;
  std::optional<Newest> newest_;
  std::uint64_t sequence_ = 0;
  std::shared_ptr<DisplayConfigurationFollower> follower_;
};

}  // namespace QZSimulatorControl
