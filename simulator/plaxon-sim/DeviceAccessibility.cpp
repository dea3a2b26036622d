// The Device's accessibility side: the readers it keeps (one per frontmost
// method on the simulator's exclusive guest, and the host's), the order in
// which the frontmost methods are tried, the retries while an application
// starts, "inspect" and tap by label.
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorAX/automation/UIAutomationError.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"
#include "plaxon-sim/Device.hpp"
#include "plaxon-sim/Pending.hpp"
#include "plaxon-sim/Request.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {
namespace {

using Clock = std::chrono::steady_clock;
using QZSimulatorServices::AXBridgeError;

// frontmostOnce falls back through these in this order, after the method that worked last, which
// it skips here so that none is tried twice.
constexpr std::array orderedMethods{FrontmostMethod::windowServer, FrontmostMethod::runningBoard,
                                    FrontmostMethod::centerPoint};
constexpr auto retryWindow = std::chrono::seconds(6);
constexpr auto firstPause = std::chrono::milliseconds(300);
constexpr auto longestPause = std::chrono::milliseconds(1000);

// Prefers the library's own description() where the error has one; what() serves for the rest.
std::string describe(const std::exception& error) {
  if (const auto* own = dynamic_cast<const QZControlCore::ControlCoreError*>(&error)) return own->description();
  return error.what();
}

// The one failure that makes frontmostOnce go on to the next method and that frontmostDocument
// turns into an empty answer.
bool frontmostUnresolved(const std::exception& error) {
  const auto* bridge = dynamic_cast<const AXBridgeError*>(&error);
  return bridge && bridge->kind() == AXBridgeError::Kind::frontmostUnresolved;
}

/// Runs the attempt until it succeeds, or fails with an error that is not
/// an application starting, or no time is left for another attempt as
/// long as the last one.
template <typename Attempt>
auto retryingWhileStarting(const Attempt& attempt) {
  // The window starts before the first attempt and is checked between attempts, so it never cuts a
  // running one short.
  auto deadline = Clock::now() + retryWindow;
  Clock::duration pause = firstPause;
  for (;;) {
    auto started = Clock::now();
    try {
      return attempt();
    } catch (const std::exception& error) {
      auto now = Clock::now();
      // The next attempt is assumed to last as long as this one. One that took 2 s and failed 3.8
      // s into the window, with a 300 ms pause due, would end at 6.1 s, past the 6 s, so its error
      // is thrown now.
      if (!Device::isStarting(error) || now + pause + (now - started) >= deadline) throw;
      Wire::log("retrying a read while the app starts: " + describe(error));
    }
    std::this_thread::sleep_for(pause);
    // Pauses run 300, 600, 1000, 1000 ms.
    pause = std::min<Clock::duration>(pause * 2, longestPause);
  }
}

}  // namespace

// The same two conditions can arrive as either of two error types, so both are looked at; an error
// of another type is not worth a retry.
bool Device::isStarting(const std::exception& error) {
  using QZSimulatorAX::UIAutomationError;
  if (const auto* automation = dynamic_cast<const UIAutomationError*>(&error)) {
    return automation->kind() == UIAutomationError::Kind::applicationUnavailable ||
           automation->kind() == UIAutomationError::Kind::applicationNotResponding;
  }
  const auto* bridge = dynamic_cast<const AXBridgeError*>(&error);
  return bridge && (bridge->kind() == AXBridgeError::Kind::applicationUnavailable ||
                    bridge->kind() == AXBridgeError::Kind::applicationNotResponding);
}

// Gives the cached reader for the method, or makes one; with no method it takes the one that last
// worked. Making a reader can be slow, so it happens outside lock_, and the result is kept only if
// the device has not restarted meanwhile.
std::shared_ptr<AccessibilityReader> Device::automation(std::optional<FrontmostMethod> method) {
  if (!method) {
    std::lock_guard guard(lock_);
    method = frontmostMethod_;
  }
  // Has to come before the lookup: after a restart it empties readers_, so a reader of the earlier
  // boot is not handed out. It takes lock_ itself, so it is called without it.
  noteBoot();
  std::int64_t generation;
  {
    std::lock_guard guard(lock_);
    if (auto cached = readers_.find(*method); cached != readers_.end()) return cached->second;
    generation = generation_;
  }
  Waiting::on("its accessibility guest to start");
  auto made = readerMaker()(simulator_, method);
  std::lock_guard guard(lock_);
  // A restart noted while the reader was being made leaves it tied to a boot that has ended, so it
  // is neither cached nor returned.
  if (generation_ != generation) throw HelperError::restarted(simulator_->udid());
  readers_[*method] = made;
  return made;
}

// One pass over the methods, starting with the one that last worked. With runningBoard remembered,
// the order is runningBoard, windowServer, centerPoint.
nlohmann::json Device::frontmostOnce(const Read& read) {
  FrontmostMethod preferred;
  {
    std::lock_guard guard(lock_);
    preferred = frontmostMethod_;
  }
  std::vector<FrontmostMethod> methods{preferred};
  for (auto method : orderedMethods) {
    if (method != preferred) methods.push_back(method);
  }
  // The loop needs no end condition: it leaves by returning a result or, at the last method at the
  // latest, by throwing.
  for (std::size_t i = 0;; ++i) {
    try {
      auto reader = automation(methods[i]);
      Waiting::on("its accessibility guest to read the frontmost app");
      auto result = read(*reader);
      std::lock_guard guard(lock_);
      // Remembered only after the read itself succeeded, so the next read and a hit test without a
      // method start from a way that works.
      frontmostMethod_ = methods[i];
      return result;
    } catch (const std::exception& error) {
      // Any other error, such as an application still starting, ends the pass at once and reaches
      // withFrontmost, which may retry the whole pass.
      if (!frontmostUnresolved(error) || i + 1 == methods.size()) throw;
    }
  }
}

nlohmann::json Device::withFrontmost(const Read& read) {
  return retryingWhileStarting([&] { return frontmostOnce(read); });
}

// A point outranks a marker. The hit test uses the remembered method alone, without the fallback
// that withFrontmost gives the other reads.
std::string Device::inspect(std::optional<Point> point, std::optional<std::string> marker, MatchKey key) {
  if (point) {
    auto hit = retryingWhileStarting([&] { return automation(std::nullopt)->hitTest(*point, ReadKeys::standard); });
    // Nothing under the point is an answer, not an error.
    if (!hit) return R"({"elements":[]})";
    return notingPlaceholders(hit->dump());
  }
  ReadQuery query{ReadQuery::Frontmost{}};
  if (marker) query.value = ReadQuery::Marker{*marker, key};
  auto document =
      withFrontmost([&](AccessibilityReader& reader) { return reader.describe(query, ReadKeys::standard); });
  return notingPlaceholders(document.dump());
}

std::optional<nlohmann::json> Device::frontmostDocument(const ReadQuery& query) {
  try {
    return withFrontmost([&](AccessibilityReader& reader) { return reader.describe(query, ReadKeys::standard); });
  } catch (const std::exception& error) {
    // No way finds an application in front: the Home screen or the
    // locked screen, which show nothing to read.
    if (frontmostUnresolved(error)) return std::nullopt;
    throw;
  }
}

std::string Device::notingPlaceholders(const std::string& bytes) {
  return ElementSearch::notingPlaceholders(bytes,
                                           [this](const ElementSearch::Rect& frame) { return placeholder(frame); });
}

// Asks the host's reader what lies at the middle of the frame. That reader is made once, under
// lock_, and kept until noteBoot drops it.
std::optional<std::string> Device::placeholder(const ElementSearch::Rect& frame) {
  std::shared_ptr<AccessibilityReader> reader;
  {
    std::lock_guard guard(lock_);
    if (!hostReader_) hostReader_ = readerMaker()(simulator_, std::nullopt);
    // The copy keeps the reader alive through the hit test, which runs without lock_, even if a
    // restart resets hostReader_.
    reader = hostReader_;
  }
  auto hit = reader->hitTest(frame.centre(), ReadKeys::placeholder);
  if (!hit) return std::nullopt;
  return ElementSearch::placeholderAt(*hit, frame);
}

// Looks the label up in a fresh read and taps through send, so the input lock and the turn to
// panel coordinates apply here too. Returns the point in interface coordinates, as it was before
// that turn.
Point Device::tap(const std::string& label) {
  auto document = frontmostDocument({ReadQuery::Frontmost{}});
  if (!document) throw HelperError::noElement(label);
  // A document of another shape is searched as an empty list rather than raising a JSON error.
  auto elements =
      document->is_object() && document->contains("elements") ? (*document)["elements"] : nlohmann::json::array();
  auto target = ElementSearch::labelTarget(elements, label, interfaceSize());
  if (!target) throw HelperError::noElement(label);
  send(QZSimulatorControl::SimulatorHIDEvent::tapAt(target->x, target->y));
  return *target;
}

}  // namespace PlaxonSim
