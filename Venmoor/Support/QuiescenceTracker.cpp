/*
 * Derives an application's state from two times per signal: when its open request was sent and
 * since when it has been calm. A request opens the measurement and an answer closes it, keeping or
 * restarting the calm depending on how long it took. Reading the state changes nothing, so callers
 * may ask for it, and for the next deadline, at any time.
 */
#include "Venmoor/Support/QuiescenceTracker.hpp"

#include <algorithm>

namespace VenmoorSupport {

using namespace QZSimulatorBridgeProtocol;

QuiescenceTracker::QuiescenceTracker(double busyThreshold, double quietWindow)
    : busyThreshold_(busyThreshold), quietWindow_(quietWindow) {
  reset();
}

// Gives every signal an empty entry; state() compares against this full count to tell whether all
// signals have answered.
void QuiescenceTracker::reset() {
  signals_.clear();
  for (auto signal : allCases<Signal>()) signals_[signal] = {};
}

void QuiescenceTracker::requested(Signal signal, double time) {
  if (auto found = signals_.find(signal); found != signals_.end()) found->second.requestedAt = time;
}

bool QuiescenceTracker::answered(Signal signal, double time) {
  auto found = signals_.find(signal);
  if (found == signals_.end() || !found->second.requestedAt) return false;
  auto& times = found->second;
  // A prompt answer continues the calm that began earlier; a late one starts anew.
  if (!times.calmSince || time - *times.requestedAt >= busyThreshold_) times.calmSince = time;
  times.requestedAt.reset();
  return true;
}

std::vector<QuiescenceTracker::Signal> QuiescenceTracker::unanswered(double time) const {
  std::vector<Signal> out;
  for (auto signal : allCases<Signal>())
    if (auto found = signals_.find(signal);
        found != signals_.end() && found->second.requestedAt && *found->second.requestedAt <= time)
      out.push_back(signal);
  return out;
}

std::optional<QuiescenceTracker::State> QuiescenceTracker::state(double time) const {
  std::set<Signal> busy;
  for (const auto& [signal, times] : signals_)
    if (times.requestedAt && busyThreshold_ <= time - *times.requestedAt) busy.insert(signal);
  // One overdue signal makes the application busy, however calm the others are.
  if (!busy.empty()) return State{State::Kind::busy, busy};
  std::vector<double> calm;
  for (const auto& [signal, times] : signals_)
    if (times.calmSince) calm.push_back(*times.calmSince);
  if (calm.empty() || calm.size() != signals_.size()) return std::nullopt;
  // The signal that calmed last decides: with a 0.5 s window and calm since 10.0 and 10.2, the
  // state is settling at 10.6 and quiet at 10.8.
  auto latest = *std::max_element(calm.begin(), calm.end());
  return State{quietWindow_ <= time - latest ? State::Kind::quiet : State::Kind::settling, {}};
}

std::optional<double> QuiescenceTracker::nextDeadline(double time) const {
  std::optional<double> next;
  auto consider = [&](double candidate) {
    if (!next || candidate < *next) next = candidate;
  };
  // Requests already past the threshold are left out, since only an answer can end their busy
  // state, not the passing of time.
  for (const auto& [signal, times] : signals_)
    if (times.requestedAt && time - *times.requestedAt < busyThreshold_) consider(*times.requestedAt + busyThreshold_);
  if (auto current = state(time); current && current->kind == State::Kind::settling) {
    double latest = 0;
    for (const auto& [signal, times] : signals_) latest = std::max(latest, times.calmSince.value_or(0));
    consider(latest + quietWindow_);
  }
  return next;
}

}  // namespace VenmoorSupport
