/*
 * Turns guest answers into settings events and pushes them to a stream from a detached thread.
 * event() sorts one answer into a snapshot, an unavailability or nothing, and throws on a
 * malformed one, while the availability() overloads map guest failures and thrown errors onto the
 * same three kinds. events() drives the loop: open the source, pull answers, drop repeats, finish.
 * The termination handler and the thread share one locked record, so a cancel takes effect whether
 * it comes before or after the source has opened.
 */
#include "QZSimulatorServices/settings/SimulatorSettingsPublisher.hpp"

#include <mutex>
#include <set>
#include <thread>

#include "QZSimulatorBridgeProtocol/BridgeAXWire.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"

namespace QZSimulatorServices {

using namespace QZSimulatorBridgeProtocol;
using Availability = SimulatorSettingsAvailability;

namespace {

std::optional<std::string> kindWord(const BridgeAXFailure& failure) {
  if (!failure.kind) return std::nullopt;
  return std::string(rawValue(*failure.kind));
}

// An entry that is absent and an entry that failed are handled differently. Absence throws, which
// ends the whole stream through events(), while a failure makes only this one setting unavailable
// and leaves the rest of the snapshot usable.
SimulatorSettingsReading reading(const BridgeAXSettingSnapshot& snapshot, const std::string& setting) {
  auto found = snapshot.otherSettings.find(setting);
  if (found == snapshot.otherSettings.end())
    throw AXBridgeError::guestFailure("simulator settings response omitted an observed setting");
  if (auto failure = std::get_if<BridgeAXFailure>(&found->second.value))
    return {
        SimulatorSettingsPublisher::availability(kindWord(*failure), failure->message.value_or("Setting read failed"))};
  return {std::get<BridgeAXSettingResponse>(found->second.value).enabled};
}

SimulatorSettingsReading unpublished(const std::string& setting) {
  return {Availability{Availability::Kind::unsupported, "Source does not publish " + setting}};
}

}  // namespace

// A missing or unlisted error kind falls through to failed, so a new guest word counts as a
// failure until it is added to one of the sets.
Availability SimulatorSettingsPublisher::availability(const std::optional<std::string>& errorKind,
                                                      const std::string& message) {
  static const std::set<std::string> unsupported{"capability_unavailable", "bad_request"};
  static const std::set<std::string> notReady{"application_unavailable", "application_not_responding",
                                              "frontmost_unresolved"};
  if (errorKind && unsupported.contains(*errorKind)) return {Availability::Kind::unsupported, message};
  if (errorKind && notReady.contains(*errorKind)) return {Availability::Kind::notReady, message};
  return {Availability::Kind::failed, message};
}

// The general classification goes first and the bridge check only sees what it left over. For an
// unsupported capability the reason is the capability itself; the other results carry the error's
// own text.
Availability SimulatorSettingsPublisher::availability(const std::exception& error) {
  auto kind = QZSimulatorControl::SimulatorFailureKind::of(error);
  if (auto unsupported = std::get_if<QZSimulatorControl::SimulatorFailureKind::Unsupported>(&kind.value))
    return {Availability::Kind::unsupported, unsupported->capability};
  if (std::holds_alternative<QZSimulatorControl::SimulatorFailureKind::NotReady>(kind.value))
    return {Availability::Kind::notReady, error.what()};
  auto bridge = dynamic_cast<const AXBridgeError*>(&error);
  if (bridge && bridge->kind() == AXBridgeError::Kind::bridgeUnavailable)
    return {Availability::Kind::unsupported, error.what()};
  return {Availability::Kind::failed, error.what()};
}

std::optional<SimulatorSettingsEvent> SimulatorSettingsPublisher::event(const BridgeAXAnswer& answer) {
  if (auto failure = std::get_if<BridgeAXFailure>(&answer.value))
    return SimulatorSettingsEvent{
        availability(kindWord(*failure), failure->message.value_or("the guest reported no detail"))};
  auto snapshot = std::get_if<BridgeAXSettingSnapshot>(&answer.value);
  if (!snapshot) throw AXBridgeError::guestFailure("simulator settings response was not a settings snapshot");
  if (snapshot->setting.empty())
    throw AXBridgeError::guestFailure("simulator settings response was not a settings snapshot");
  // This filter stands before the check of `enabled`, so an answer about another setting is
  // skipped even when it has no such value, instead of ending the stream.
  if (snapshot->setting != "reduce-motion" && snapshot->setting != "state-settings") return std::nullopt;
  if (!snapshot->enabled)
    throw AXBridgeError::guestFailure("simulator settings response was not a Reduce Motion snapshot");
  // A "reduce-motion" answer yields only that one value, so the other three are filled in as
  // unsupported. A "state-settings" answer must hold an entry for all three.
  if (snapshot->setting == "reduce-motion")
    return SimulatorSettingsEvent{SimulatorSettingsSnapshot{*snapshot->enabled, unpublished("Reduce Transparency"),
                                                            unpublished("Button Shapes"),
                                                            unpublished("Increase Contrast")}};
  auto transparency = reading(*snapshot, "reduce-transparency");
  auto shapes = reading(*snapshot, "button-shapes");
  auto contrast = reading(*snapshot, "increase-contrast");
  return SimulatorSettingsEvent{SimulatorSettingsSnapshot{*snapshot->enabled, transparency, shapes, contrast}};
}

std::shared_ptr<QZSimulatorControl::LatestValueStream<SimulatorSettingsEvent>> SimulatorSettingsPublisher::events()
    const {
  auto output = std::make_shared<QZSimulatorControl::LatestValueStream<SimulatorSettingsEvent>>();
  // `lock` guards both fields. `cancelSource` stays empty until the source has opened, which is
  // how the termination handler can tell that there is nothing to cancel yet.
  struct Shared {
    std::mutex lock;
    bool cancelled = false;
    std::function<void()> cancelSource;
  };
  auto shared = std::make_shared<Shared>();
  output->onTermination([shared] {
    // The function is copied under the lock and called after its release, so the cancel call never
    // runs with the lock held and cannot block the thread's own checks.
    std::function<void()> cancelSource;
    {
      std::lock_guard guard(shared->lock);
      shared->cancelled = true;
      cancelSource = shared->cancelSource;
    }
    if (cancelSource) cancelSource();
  });
  // The thread owns the stream and a copy of the source and does not capture `this`, so it may
  // outlive the publisher.
  std::thread([output, shared, source = source_] {
    auto cancelled = [&] {
      std::lock_guard guard(shared->lock);
      return shared->cancelled;
    };
    // A cancelled stream finishes without an event, since the error may be no more than the effect
    // of the cancel on a waiting next().
    auto end = [&](const std::exception& error) {
      if (!cancelled()) output->yield({availability(error)});
      output->finish();
    };
    SimulatorSettingsAnswers answers;
    try {
      answers = source();
    } catch (const std::exception& error) {
      return end(error);
    }
    {
      std::lock_guard guard(shared->lock);
      shared->cancelSource = answers.cancel;
    }
    // Covers a termination that came while source() was still running: the handler found no
    // function to call then, so the thread calls it here. If the termination falls between the
    // store above and this check, both sides call cancel, so it has to tolerate a second call.
    if (cancelled() && answers.cancel) answers.cancel();
    std::optional<SimulatorSettingsSnapshot> last;
    try {
      while (auto answer = answers.next()) {
        if (cancelled()) return output->finish();
        auto next = event(*answer);
        if (!next) continue;
        if (auto snapshot = std::get_if<SimulatorSettingsSnapshot>(&next->value)) {
          // Compares with the last snapshot sent, reasons of unavailable settings included.
          // Snapshots A, A, B, A give the events A, B, A.
          if (last && *snapshot == *last) continue;
          last = *snapshot;
          output->yield(*next);
          continue;
        }
        // What is left here is an unavailability, which is final: no further answer is read after
        // it.
        output->yield(*next);
        return output->finish();
      }
      if (!cancelled()) output->yield({SimulatorSettingsSourceEnded{}});
      output->finish();
    } catch (const std::exception& error) {
      end(error);
    }
  }).detach();
  return output;
}

}  // namespace QZSimulatorServices
