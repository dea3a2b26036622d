/*
 * Turns display reports into answers about which display is active, settled or still current.
 * Reads are numbered and given to the configuration tracker, whose resolution or configuration the
 * operations then judge; those that wait repeat read, check and sleepFor until the answer settles
 * or a steady-clock deadline passes. A background thread runs follow, which feeds the same tracker
 * from pushes and, once those end or fail, from polling. activeDisplay checks its result with
 * confirm, and digitizerTarget validates before it caches what it found.
 */
#include "QZSimulatorControl/display/DisplayCommands.hpp"

#include <cmath>
#include <condition_variable>
#include <thread>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZSimulatorControl {

using QZControlCore::DisplaySelection;
using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/// The display size rounded, halves away from zero; 0 when out of range.
std::uint64_t pixels(double value) {
  double rounded = std::round(value);
  // The bound sits just under 2^64, about 1.845e19, so the cast stays defined. 2.5 gives 3, while
  // -0.4 rounds to negative zero, passes the test and gives 0.
  if (!std::isfinite(rounded) || rounded < 0 || rounded > 1.8e19) return 0;
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

bool sleepFor(double seconds, std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any wake;
  std::unique_lock guard(lock);
  // Nobody notifies the condition variable and the predicate is constantly false, so the wait ends
  // only at the deadline or on a stop request. It returns false in both cases, so the token is
  // asked again to tell them apart.
  return !wake.wait_until(guard, stop, after(seconds), [] { return false; }) && !stop.stop_requested();
}

// Throws unless the selection still holds. A display selection needs routedTo to be an identified
// display with the same uniqueID; a configuration selection needs the latest generation to match,
// so one made at 7 fails once 8 is latest. A main selection is refused in every case.
void confirm(const DisplaySelection& selection, const std::optional<SimulatorInteractionDisplay>& routedTo,
             const std::optional<SimulatorDisplayConfiguration>& latest) {
  const auto& value = selection.value();
  if (auto* display = std::get_if<DisplaySelection::Display>(&value)) {
    auto* identified = routedTo ? std::get_if<SimulatorDisplay>(&routedTo->value) : nullptr;
    if (!identified || identified->uniqueID != display->uniqueID)
      throw SimulatorDisplayInteractionError::inactiveDisplay(display->uniqueID);
  } else if (auto* configuration = std::get_if<DisplaySelection::Configuration>(&value)) {
    if (!latest || latest->generation != configuration->generation) throw SimulatorDisplayError::changed();
  } else if (std::holds_alternative<DisplaySelection::Main>(value)) {
    throw SimulatorDisplayInteractionError::unsupportedCapability("an interaction bound to the main display");
  }
}

std::optional<std::uint32_t> DisplayIdentityCache::accessibilityID(const std::string& uniqueID,
                                                                   std::uint32_t requiring) const {
  std::lock_guard guard(lock_);
  // Each required flag must be verified. With verified_ at 3, requiring 4 leaves 4 & ~3 = 4 and
  // gives nothing, while requiring 1 leaves 0 and goes on to the lookup.
  if ((requiring & ~verified_) != 0) return std::nullopt;
  auto found = accessibility_.find(uniqueID);
  if (found == accessibility_.end()) return std::nullopt;
  return found->second;
}

void DisplayIdentityCache::remember(const std::vector<InventoryDisplay>& displays, std::uint32_t verified) {
  std::map<std::string, std::uint32_t> map;
  for (const auto& d : displays) map.emplace(d.uniqueID, d.displayID);
  // Ids and flags are replaced under one lock, so a reader cannot pair new ids with old flags.
  // Displays missing from the new list are forgotten.
  std::lock_guard guard(lock_);
  accessibility_ = std::move(map);
  verified_ = verified;
}

std::optional<std::uint32_t> DisplayIdentityCache::digitizerTarget(const std::string& uniqueID) const {
  std::lock_guard guard(lock_);
  auto found = digitizers_.find(uniqueID);
  if (found == digitizers_.end()) return std::nullopt;
  return found->second;
}

void DisplayIdentityCache::remember(const std::vector<SimulatorTouchscreen>& touchscreens) {
  // Zeros go before the counting: a display listed with 0 and 5 keeps 5, one listed with 5 and 6
  // gets no entry.
  std::map<std::string, std::vector<std::uint32_t>> grouped;
  for (const auto& t : touchscreens)
    if (t.digitizerTarget != 0) grouped[t.displayUniqueID].push_back(t.digitizerTarget);
  std::map<std::string, std::uint32_t> map;
  for (const auto& [id, targets] : grouped)
    if (targets.size() == 1) map.emplace(id, targets.front());
  std::lock_guard guard(lock_);
  digitizers_ = std::move(map);
}

DisplayRead DisplayCommands::read() {
  // The number is taken before the report is fetched, so numbers follow the order in which reads
  // began, even when a slow one finishes last.
  auto sequence = configurationTracker().nextSequence();
  return {sequence, report()};
}

// Reads at least once, even with a limit of 0, and at the deadline returns the read although it is
// still transitioning; callers must check for that. Only the sleep notices a stop request.
DisplayRead DisplayCommands::settledRead(double within, std::stop_token stop) {
  auto deadline = after(within);
  for (;;) {
    auto read = this->read();
    if (!std::holds_alternative<SimulatorDisplayReport::Transitioning>(read.report.value) || Clock::now() >= deadline)
      return read;
    if (!sleepFor(transitionSettling().interval, stop)) throw QZControlCore::CancellationError();
  }
}

SimulatorDisplayConfiguration DisplayCommands::settledConfiguration(double within, std::stop_token stop) {
  return configurationTracker().observe(settledRead(within, stop));
}

SimulatorDisplay DisplayCommands::activeDisplay(const DisplaySelection& selection, double within,
                                                std::stop_token stop) {
  auto configuration = settledConfiguration(within, stop);
  auto display = configuration.activeDisplay();
  // A selection by id passes only when it names the active display; a main selection throws here,
  // after the wait.
  confirm(selection, SimulatorInteractionDisplay{display}, configuration);
  return display;
}

// Several active candidates, or no active integrated display, may be a passing state, so they are
// read again until the time-out and only then thrown. A target or any other fallback returns at
// once; a resolution that is still neither at the time-out is returned for the caller to inspect.
SimulatorDisplayResolution DisplayCommands::resolveDisplay(std::stop_token stop) {
  auto deadline = after(transitionSettling().timeout);
  for (;;) {
    auto resolution = configurationTracker().observation(read()).resolution;
    bool passed = Clock::now() >= deadline;
    if (auto* fallback = std::get_if<SimulatorDisplayFallback>(&resolution.value)) {
      if (auto* ambiguous = std::get_if<SimulatorDisplayFallback::AmbiguousActiveDisplays>(&fallback->value)) {
        if (passed) throw SimulatorDisplayError::ambiguousActiveDisplays(ambiguous->identities);
      } else if (std::holds_alternative<SimulatorDisplayFallback::NoActiveIntegratedDisplay>(fallback->value)) {
        if (passed) throw SimulatorDisplayError::noActiveIntegratedDisplay();
      } else {
        return resolution;
      }
    } else if (resolution.target() || passed) {
      return resolution;
    }
    if (!sleepFor(transitionSettling().interval, stop)) throw QZControlCore::CancellationError();
  }
}

SimulatorDisplayResolution DisplayCommands::currentDisplay() {
  return configurationTracker().observation(read()).resolution;
}

void DisplayCommands::validate(const SimulatorInteractionDisplay& display, std::stop_token stop) {
  auto resolution = resolveDisplay(stop);
  if (auto* target = resolution.target()) {
    if (target->interactionDisplay().hasSameConfiguration(display)) return;
    throw SimulatorDisplayError::changed();
  }
  if (std::holds_alternative<SimulatorDisplayResolution::Transitioning>(resolution.value))
    throw SimulatorDisplayError::transitioning();
  throw SimulatorDisplayError::changed();
}

QZControlCore::TargetDetail<std::vector<QZControlCore::TargetDisplayDescription>> DisplayCommands::describedDisplays(
    std::stop_token stop) {
  using Detail = QZControlCore::TargetDetail<std::vector<QZControlCore::TargetDisplayDescription>>;
  DisplayRead read;
  try {
    read = settledRead(5.0, stop);
  } catch (const QZControlCore::CancellationError&) {
    throw;
  } catch (const std::exception&) {
    return Detail::failed(std::current_exception());
  }
  auto observed = configurationTracker().observation(read).configuration;
  if (!observed) return Detail::failed(std::make_exception_ptr(observed.error()));
  // Needed because settledRead may run out of time and return a read taken mid-transition.
  if (!observed->isSettled()) return Detail::failed(std::make_exception_ptr(SimulatorDisplayError::transitioning()));
  std::vector<QZControlCore::TargetDisplayDescription> displays;
  for (const auto& d : observed->displays) {
    auto size = d.size();
    displays.push_back(
        {d.uniqueID, d.name, d.isActive(), d.isIntegrated, pixels(size.width), pixels(size.height), d.scale});
  }
  return Detail::read(std::move(displays));
}

std::shared_ptr<DisplayConfigurationStream> DisplayCommands::followConfigurations(double polling) {
  std::weak_ptr<DisplayCommands> weak = weak_from_this();
  // subscribe runs this closure under its locks, and only when no task is running, so the blocking
  // loop gets a thread of its own. That thread owns the source until follow returns, and the
  // task's stop token is what ends it.
  return configurationTracker().follower()->subscribe(polling, [weak, polling] {
    auto task = std::make_shared<DisplayFollowTask>();
    if (auto source = weak.lock()) {
      std::thread([source, polling, stop = task->stop.get_token()] { source->follow(polling, stop); }).detach();
    }
    return task;
  });
}

void DisplayCommands::follow(double polling, std::stop_token stop) {
  auto log = [this](const std::string& line) {
    if (auto l = logger()) l->log(line);
  };
  std::shared_ptr<DisplayReportStream> pushes;
  std::optional<std::string> refused;
  try {
    // Pushes are opened before the first read, so a change just after that read can still arrive
    // as a push.
    pushes = reportPushes();
  } catch (const std::exception& error) {
    refused = errorDescription(error);
  }
  try {
    configurationTracker().observation(read());
  } catch (const std::exception&) {}
  if (refused) {
    log("Polling the display configuration, as display pushes are unavailable: " + *refused);
  } else {
    try {
      while (auto report = pushes->next(stop)) {
        configurationTracker().observation({configurationTracker().nextSequence(), std::move(*report)});
      }
      if (!stop.stop_requested()) log("Display pushes ended, polling the display configuration");
    } catch (const QZControlCore::CancellationError&) {
      return;
    } catch (const std::exception& error) {
      log("Polling the display configuration, as display pushes are unavailable: " + errorDescription(error));
    }
    pushes.reset();
  }
  while (!stop.stop_requested()) {
    try {
      configurationTracker().observation(read());
    } catch (const std::exception&) {}
    // The interval is asked for on each round, so a faster subscriber takes effect after the
    // current sleep.
    if (!sleepFor(configurationTracker().follower()->pollingInterval(polling), stop)) return;
  }
}

std::uint32_t DisplayCommands::digitizerTarget(const SimulatorDisplay& display, std::stop_token stop) {
  if (auto cached = identities().digitizerTarget(display.uniqueID)) return *cached;
  auto all = touchscreens();
  std::vector<SimulatorTouchscreen> matching;
  for (const auto& t : all)
    if (t.displayUniqueID == display.uniqueID) matching.push_back(t);
  if (matching.size() != 1 || matching.front().digitizerTarget == 0)
    throw SimulatorDisplayInteractionError::unsupportedCapability("a unique touchscreen target for display " +
                                                                  display.uniqueID);
  // Validation comes before remember: if the display has changed since, this throws and the list
  // is not cached. The cache takes in the whole list, and later hits skip both the read and this
  // check.
  validate(SimulatorInteractionDisplay{display}, stop);
  identities().remember(all);
  return matching.front().digitizerTarget;
}

}  // namespace QZSimulatorControl
