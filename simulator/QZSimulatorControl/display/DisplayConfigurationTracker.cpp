/*
 * Turns display reports into a choice of display and then into numbered configurations that can be
 * asked for their active display. A read is resolved without the lock, then checked under it
 * against the newest accepted read, built into a configuration and offered to the follower. The
 * lock guards the last settled configuration, which decides the generation, and the newest
 * accepted read, which answers late ones. Callers take a number from nextSequence and pass it back
 * in the read, since that number alone decides which read is newer.
 */
#include "QZSimulatorControl/display/DisplayConfigurationTracker.hpp"

#include "QZSimulatorControl/display/DisplayConfigurationFollower.hpp"

namespace QZSimulatorControl {

namespace {

// Works out again from the display list why none was chosen, because Unresolved is built without a
// reason. Active integrated displays A and B give the ambiguous error naming both.
SimulatorDisplayError unresolvedError(const SimulatorDisplayConfiguration& configuration) {
  std::vector<std::string> active;
  for (const auto& d : configuration.displays)
    if (d.isIntegrated && d.isActive()) active.push_back(d.uniqueID);
  if (!active.empty()) return SimulatorDisplayError::ambiguousActiveDisplays(active);
  return SimulatorDisplayError::noActiveIntegratedDisplay();
}

using Configuration = SimulatorDisplayConfiguration;

Configuration::ActiveDisplay activeOf(const SimulatorDisplayResolution& resolution) {
  if (auto* target = resolution.target()) {
    if (auto* selected = std::get_if<SimulatorDisplayTarget::Selected>(&target->value))
      return Configuration::Identified{selected->display};
    // A sole target from a legacy report holds geometry without an identity, so activeGeometry can
    // answer for it while activeDisplay throws.
    const auto& sole = std::get<SimulatorDisplayTarget::Sole>(target->value).display.value;
    if (auto* display = std::get_if<SimulatorDisplay>(&sole)) return Configuration::Identified{*display};
    return Configuration::Unidentified{std::get<SimulatorDisplayGeometry>(sole)};
  }
  if (auto* fallback = std::get_if<SimulatorDisplayFallback>(&resolution.value)) {
    // These two cases can be told apart later from the display list, so unresolvedError can
    // rebuild the exact error. Other fallbacks become Unknown, which activeDisplay and
    // activeGeometry report as an unsupported capability.
    if (std::holds_alternative<SimulatorDisplayFallback::AmbiguousActiveDisplays>(fallback->value) ||
        std::holds_alternative<SimulatorDisplayFallback::NoActiveIntegratedDisplay>(fallback->value))
      return Configuration::Unresolved{};
    return Configuration::Unknown{};
  }
  return Configuration::Unresolved{};
}

}  // namespace

SimulatorDisplay SimulatorDisplayConfiguration::activeDisplay() const {
  // Must come first: a configuration in transition still carries the active display of the last
  // settled one, which would otherwise be returned as if it were current.
  if (!isSettled()) throw SimulatorDisplayError::transitioning();
  if (auto* identified = std::get_if<Identified>(&active)) return identified->display;
  if (std::holds_alternative<Unidentified>(active))
    throw SimulatorDisplayInteractionError::unsupportedCapability("an identified integrated display");
  if (std::holds_alternative<Unresolved>(active)) throw unresolvedError(*this);
  throw SimulatorDisplayInteractionError::unsupportedCapability("one active integrated display");
}

SimulatorDisplayGeometry SimulatorDisplayConfiguration::activeGeometry() const {
  if (!isSettled()) throw SimulatorDisplayError::transitioning();
  if (auto* identified = std::get_if<Identified>(&active)) return identified->display.geometry();
  if (auto* unidentified = std::get_if<Unidentified>(&active)) return unidentified->geometry;
  if (std::holds_alternative<Unresolved>(active)) throw unresolvedError(*this);
  throw SimulatorDisplayInteractionError::unsupportedCapability("one integrated display");
}

SimulatorInteractionDisplay SimulatorDisplayTarget::interactionDisplay() const {
  if (auto* sole = std::get_if<Sole>(&value)) return sole->display;
  return {std::get<Selected>(value).display};
}

SimulatorDisplayResolution SimulatorDisplayResolution::of(const SimulatorDisplayReport& report) {
  using Fallback = SimulatorDisplayFallback;
  using Target = SimulatorDisplayTarget;
  if (auto* failed = report.failure()) return {Fallback{Fallback::Unreadable{*failed}}};
  if (std::holds_alternative<SimulatorDisplayReport::Transitioning>(report.value)) return {Transitioning{}};
  if (auto* legacy = std::get_if<SimulatorDisplayReport::Legacy>(&report.value)) {
    if (legacy->integrated.size() == 1) return {Target{Target::Sole{{legacy->integrated.front()}}}};
    return {Fallback{Fallback::LegacyIntegratedDisplays{legacy->integrated.size()}}};
  }
  std::vector<SimulatorDisplay> integrated;
  for (const auto& d : std::get<SimulatorDisplayReport::Displays>(report.value).displays)
    if (d.isIntegrated) integrated.push_back(d);
  // Comes before the single-display case, so one integrated display of unknown activity prevents a
  // choice, even if it is the only one or another is active.
  for (const auto& d : integrated)
    if (d.activity == SimulatorDisplayActivity::unknown) return {Fallback{Fallback::UnknownActivity{}}};
  // A lone integrated display is the target even when inactive. One inactive display gives Sole,
  // while two inactive ones give NoActiveIntegratedDisplay.
  if (integrated.size() == 1) return {Target{Target::Sole{{integrated.front()}}}};
  std::vector<SimulatorDisplay> active;
  for (const auto& d : integrated)
    if (d.isActive()) active.push_back(d);
  if (active.empty()) return {Fallback{Fallback::NoActiveIntegratedDisplay{}}};
  if (active.size() == 1) return {Target{Target::Selected{active.front()}}};
  std::vector<std::string> ids;
  for (const auto& d : active) ids.push_back(d.uniqueID);
  return {Fallback{Fallback::AmbiguousActiveDisplays{ids}}};
}

std::string SimulatorDisplayResolution::description() const {
  if (auto* target = this->target()) {
    if (auto* selected = std::get_if<SimulatorDisplayTarget::Selected>(&target->value))
      return "target(selected(" + selected->display.uniqueID + "))";
    const auto& sole = std::get<SimulatorDisplayTarget::Sole>(target->value).display.value;
    if (auto* display = std::get_if<SimulatorDisplay>(&sole)) return "target(sole(" + display->uniqueID + "))";
    return "target(sole(legacy))";
  }
  if (std::holds_alternative<Transitioning>(value)) return "transitioning";
  return std::visit(
      [](const auto& f) -> std::string {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SimulatorDisplayFallback::Unreadable>) {
          return "fallback(unreadable(" + f.error.description() + "))";
        } else if constexpr (std::is_same_v<T, SimulatorDisplayFallback::LegacyIntegratedDisplays>) {
          return "fallback(legacyIntegratedDisplays(count: " + std::to_string(f.count) + "))";
        } else if constexpr (std::is_same_v<T, SimulatorDisplayFallback::AmbiguousActiveDisplays>) {
          std::string ids;
          for (const auto& id : f.identities) ids += (ids.empty() ? "" : ", ") + id;
          return "fallback(ambiguousActiveDisplays(" + ids + "))";
        } else if constexpr (std::is_same_v<T, SimulatorDisplayFallback::UnknownActivity>) {
          return "fallback(unknownActivity)";
        } else {
          // Stands for NoActiveIntegratedDisplay; a new fallback type without its own branch would
          // also print this text.
          return "fallback(noActiveIntegratedDisplay)";
        }
      },
      std::get<SimulatorDisplayFallback>(value).value);
}

// The follower uses enable_shared_from_this, so a shared_ptr must own it. The pointer is not
// replaced later, which lets follower() return it without the lock.
DisplayConfigurationTracker::DisplayConfigurationTracker()
    : follower_(std::make_shared<DisplayConfigurationFollower>()) {}

std::optional<SimulatorDisplayConfiguration> DisplayConfigurationTracker::latest() const {
  std::lock_guard guard(lock_);
  if (!current_) return std::nullopt;
  return current_->configuration;
}

std::uint64_t DisplayConfigurationTracker::nextSequence() {
  std::lock_guard guard(lock_);
  // Increments before returning, so a DisplayRead left at its default sequence of 0 ranks below
  // the numbers given out here.
  return ++sequence_;
}

SimulatorDisplayConfiguration DisplayConfigurationTracker::observe(const DisplayRead& read) {
  auto result = observation(read).configuration;
  if (!result) throw result.error();
  return *result;
}

DisplayConfigurationTracker::Observation DisplayConfigurationTracker::observation(const DisplayRead& read) {
  auto resolution = SimulatorDisplayResolution::of(read.report);
  std::lock_guard guard(lock_);
  // A failed read leaves newest_ and current_ alone and is not offered, so latest() keeps the last
  // settled state. As this precedes the age check, even a late failure returns its own error.
  if (auto* failed = read.report.failure()) return {std::unexpected(*failed), resolution};
  // If read 4 arrives after read 5 was accepted, the caller gets the configuration and resolution
  // of 5, both from one record so that they agree. A repeated number is not older and is processed
  // again.
  if (newest_ && read.sequence < newest_->sequence) return {newest_->configuration, newest_->resolution};
  auto configuration = configure(read.report, resolution);
  newest_ = Newest{read.sequence, configuration, resolution};
  // Offered with the lock held, so the follower receives configurations in the order they were
  // accepted. The mutex is not recursive, so offer must not call back into this tracker's locking
  // methods.
  follower_->offer(configuration);
  return {configuration, resolution};
}

SimulatorDisplayConfiguration DisplayConfigurationTracker::configure(const SimulatorDisplayReport& report,
                                                                     const SimulatorDisplayResolution& resolution) {
  if (auto* transitioning = std::get_if<SimulatorDisplayReport::Transitioning>(&report.value)) {
    Configuration configuration;
    // Copies the last settled configuration and changes just its phase. current_ stays as it was,
    // so latest() remains settled and the next settled report is compared with the displays from
    // before the transition.
    if (current_) {
      configuration = current_->configuration;
    } else {
      configuration.active = Configuration::Unresolved{};
    }
    configuration.phase = Configuration::Transitioning{transitioning->incoming};
    return configuration;
  }
  Configuration configuration;
  std::vector<SimulatorInteractionDisplay> basis;
  if (auto* displays = std::get_if<SimulatorDisplayReport::Displays>(&report.value)) {
    configuration.displays = displays->displays;
    for (const auto& d : displays->displays) basis.push_back({d});
  } else {
    for (const auto& g : std::get<SimulatorDisplayReport::Legacy>(report.value).integrated) basis.push_back({g});
  }
  configuration.active = activeOf(resolution);
  configuration.generation = 1;
  if (current_) {
    // Compares by position over all reported displays, integrated or not. A changed count, two
    // displays swapped or a new rotation moves generation 3 to 4; a new name keeps 3.
    bool same = basis.size() == current_->basis.size();
    for (std::size_t i = 0; same && i < basis.size(); ++i) same = basis[i].hasSameConfiguration(current_->basis[i]);
    configuration.generation = current_->configuration.generation + (same ? 0 : 1);
  }
  // Stored even when the generation stays, so a new name or primary flag still reaches latest().
  current_ = Current{configuration, std::move(basis)};
  return configuration;
}

}  // namespace QZSimulatorControl
