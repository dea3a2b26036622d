/*
 * Measures what a translator read costs and writes profiles and small reports as JSON. A collector
 * starts its clock when constructed, adds up requests, elements and attribute fetches under one
 * mutex, and takes a snapshot at markWalkStart that separates acquiring the tree from walking it.
 * finalize then derives the durations from those sums and the caller's walk time. It should run
 * after the recording threads are done, and markWalkStart must come before the walk, or the read
 * duration also counts the acquiring requests. The json overloads turn seconds into milliseconds.
 */
#include "QZSimulatorAX/element/AccessibilityProfiling.hpp"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"

namespace QZSimulatorAX {

using Json = nlohmann::json;
using namespace QZSimulatorBridgeProtocol;

namespace {
// An empty optional becomes a JSON null, so its key stays in the document instead of vanishing.
template <class T>
Json orNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

double wallClockSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string AccessibilityProfilingData::description() const {
  return fmt::format(
      "<AccessibilityProfilingData: elements={}, total={:.2f}ms, acquire={:.2f}ms, read={:.2f}ms, serialize={:.2f}ms>",
      elementCount, totalDuration * 1000, acquireDuration * 1000, readDuration * 1000, serializeDuration * 1000);
}

// Derived from the client type on each call. Whatever deservesAutomation refuses counts as
// voiceOver, noClient included if it is refused.
AccessibilityClientReport::Tree AccessibilityClientReport::tree() const {
  return BridgeAXClientTypes::deservesAutomation(clientType) ? Tree::automation : Tree::voiceOver;
}

// Only the automation tree has a caveat; for the other tree the JSON holds null.
std::optional<std::string> AccessibilityClientReport::caveat() const {
  if (tree() != Tree::automation) return std::nullopt;
  return "The automation tree takes roughly ten times the translator round trips of a default read, is not a "
         "superset of the default tree, and its granularity depends on the device's AutomationEnabled accessibility "
         "preference. An application that stores automationElements serves them as stored, whatever is on screen.";
}

std::string AccessibilityTranslatorRequestTiming::kindName() const {
  return QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestTypes::kindName(static_cast<long long>(requestType));
}

// readStart is const and set here, so construct the collector when the read begins: elapsed and
// totalDuration both count from this moment.
AccessibilityProfilingCollector::AccessibilityProfilingCollector() : readStart(wallClockSeconds()) {}

double AccessibilityProfilingCollector::elapsed() const { return wallClockSeconds() - readStart; }

void AccessibilityProfilingCollector::recordRequest(std::uint64_t type, double duration, bool behindAbandoned) {
  std::lock_guard guard(lock_);
  ++xpcCallCount_;
  totalXPCDuration_ += duration;
  if (behindAbandoned) ++requestsBehindAbandoned_;
  // Starting from -1 lets a first request of duration 0 be recorded. The strict comparison keeps
  // the earlier of two equals: with 0.2, 0.5 and 0.5 the second request stays.
  double slowest = slowestRequest_ ? slowestRequest_->duration : -1;
  if (duration > slowest) slowestRequest_ = AccessibilityTranslatorRequestTiming{type, duration};
}

void AccessibilityProfilingCollector::recordElement() {
  std::lock_guard guard(lock_);
  ++elementCount_;
}

void AccessibilityProfilingCollector::recordAttributeFetch(const std::string& name) {
  std::lock_guard guard(lock_);
  ++attributeFetchCount_;
  // A set, so repeats collapse: fetching one attribute for 30 elements adds 30 to the count but a
  // single name here.
  fetchedKeys_.insert(name);
}

// Freezes the totals so far as the acquire share. With 3 calls taking 0.4 s before this point and
// 1.5 s in total at the end, acquireRoundTrips is 3 and finalize gives a readDuration of 1.1 s.
void AccessibilityProfilingCollector::markWalkStart() {
  std::lock_guard guard(lock_);
  xpcDurationBeforeWalk_ = totalXPCDuration_;
  xpcCallsBeforeWalk_ = xpcCallCount_;
}

void AccessibilityProfilingCollector::recordProbe(std::uint64_t nanoseconds) {
  std::lock_guard guard(lock_);
  ++watchedRequests_;
  probeNanoseconds_ += nanoseconds;
}

// Each getter returns a copy made while the lock is held, so a caller can use a set or optional
// while other threads go on recording.
#define QZ_LOCKED_GETTER(Type, name, field)            \
  Type AccessibilityProfilingCollector::name() const { \
    std::lock_guard guard(lock_);                      \
    return field;                                      \
  }
QZ_LOCKED_GETTER(std::int64_t, elementCount, elementCount_)
QZ_LOCKED_GETTER(std::int64_t, attributeFetchCount, attributeFetchCount_)
QZ_LOCKED_GETTER(std::int64_t, xpcCallCount, xpcCallCount_)
QZ_LOCKED_GETTER(double, totalXPCDuration, totalXPCDuration_)
QZ_LOCKED_GETTER(std::set<std::string>, fetchedKeys, fetchedKeys_)
QZ_LOCKED_GETTER(std::int64_t, acquireRoundTrips, xpcCallsBeforeWalk_)
QZ_LOCKED_GETTER(std::int64_t, requestsBehindAbandoned, requestsBehindAbandoned_)
QZ_LOCKED_GETTER(std::optional<AccessibilityTranslatorRequestTiming>, slowestRequest, slowestRequest_)
#undef QZ_LOCKED_GETTER

std::optional<double> AccessibilityProfilingCollector::probeDuration() const {
  std::lock_guard guard(lock_);
  // Empty tells "no request was watched" apart from probes that took no measurable time.
  if (watchedRequests_ <= 0) return std::nullopt;
  return static_cast<double>(probeNanoseconds_) / 1e9;
}

// Works on a const collector and changes nothing in it, but totalDuration is taken at the call, so
// a later call reports a longer total.
AccessibilityProfilingData AccessibilityProfilingCollector::finalize(double walkDuration) const {
  AccessibilityProfilingData data;
  {
    // The lock covers only this subtraction. The getters below take the same non-recursive mutex,
    // so holding it any longer would deadlock.
    std::lock_guard guard(lock_);
    data.readDuration = totalXPCDuration_ - xpcDurationBeforeWalk_;
  }
  // The walk time not spent waiting for requests: a walk of 2.0 s with 1.1 s of reads leaves 0.9
  // s. Request times are summed, so overlapping ones can exceed the walk; the result then stops at
  // 0.
  data.serializeDuration = std::max(0.0, walkDuration - data.readDuration);
  data.totalDuration = wallClockSeconds() - readStart;
  data.acquireDuration = translationDuration + elementConversionDuration;
  data.elementCount = elementCount();
  data.attributeFetchCount = attributeFetchCount();
  data.xpcCallCount = xpcCallCount();
  data.totalXPCDuration = totalXPCDuration();
  data.fetchedKeys = fetchedKeys();
  data.translationDuration = translationDuration;
  data.elementConversionDuration = elementConversionDuration;
  return data;
}

Json json(const AXBridgeProfile& p) {
  return {{"element_count", p.elementCount},
          {"total_duration_ms", p.totalDuration * 1000},
          {"acquire_duration_ms", p.acquireDuration * 1000},
          {"read_duration_ms", p.readDuration * 1000},
          {"serialize_duration_ms", p.serializeDuration * 1000},
          {"traversal", rawValue(p.traversal)},
          {"mach_round_trips", orNull(p.machRoundTrips)},
          {"host_decode_duration_ms", p.hostDecodeDuration ? Json(*p.hostDecodeDuration * 1000) : Json(nullptr)},
          {"response_bytes", orNull(p.responseBytes)}};
}

// fetchedKeys is not written out; it is available only from the struct.
Json json(const AccessibilityProfilingData& p) {
  return {{"element_count", p.elementCount},
          {"total_duration_ms", p.totalDuration * 1000},
          {"acquire_duration_ms", p.acquireDuration * 1000},
          {"read_duration_ms", p.readDuration * 1000},
          {"serialize_duration_ms", p.serializeDuration * 1000},
          {"attribute_fetch_count", p.attributeFetchCount},
          {"xpc_call_count", p.xpcCallCount},
          {"translation_duration_ms", p.translationDuration * 1000},
          {"element_conversion_duration_ms", p.elementConversionDuration * 1000},
          {"total_xpc_duration_ms", p.totalXPCDuration * 1000}};
}

Json json(const AccessibilityProfile& profile) {
  // Overload resolution picks the json function for the alternative held, so a new alternative in
  // the variant needs its own overload.
  return std::visit([](const auto& p) { return json(p); }, profile.value);
}

Json json(const AccessibilityClientReport& report) {
  return {{"type", BridgeAXClientTypes::name(report.clientType)},
          {"tree", rawValue(report.tree())},
          {"caveat", orNull(report.caveat())}};
}

Json json(const AccessibilityAutomationState& state) {
  return {{"enabled", state.enabled}, {"asserted", state.asserted}};
}

}  // namespace QZSimulatorAX
