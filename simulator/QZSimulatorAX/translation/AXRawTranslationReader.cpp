/*
 * Reads accessibility elements into snapshots, one translator request per element. resolve() turns
 * a root into a reference; read() asks for the planned attributes of a reference and recurses into
 * its children, passing the token on to each child first. Both go through send(), which applies
 * the time limits, records the request with the collector and, if stall observation is on, runs a
 * watch beside it. reportStall() then ends the watch and, for waits of a second or more, combines
 * its findings with a closing reading for the observer and the logger.
 */
#include "QZSimulatorAX/translation/AXRawTranslationReader.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorAX/element/AXRoleVocabulary.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorAX/stall/AXStallProbe.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using A = BridgeAXTranslatorAttribute;
using P = AXReadPlan::Attribute;

namespace {

// The any must hold an AXPlatformNumber exactly; a plain int or double inside it counts as no
// number.
std::optional<double> number(const std::any* value) {
  if (!value) return std::nullopt;
  if (auto n = std::any_cast<AXPlatformNumber>(value))
    return std::visit([](auto v) { return static_cast<double>(v); }, n->storage);
  return std::nullopt;
}

/// A whole mask without the detour through double.
std::optional<std::uint64_t> mask(const std::any* value) {
  // A double holds every integer only up to 2^53, so a mask of 2^60 + 1 would lose its lowest bit
  // on that way.
  if (auto n = value ? std::any_cast<AXPlatformNumber>(value) : nullptr)
    return std::visit([](auto v) { return static_cast<std::uint64_t>(v); }, n->storage);
  return std::nullopt;
}

std::optional<std::string> text(const std::any* value) {
  if (auto s = value ? std::any_cast<std::string>(value) : nullptr) return *s;
  return std::nullopt;
}

// Accepts a string-keyed map or a platform dictionary whose keys may be of other types, which are
// skipped. A name that is not text counts as no name.
std::optional<std::string> customActionName(const std::any& action) {
  if (auto entries = std::any_cast<std::map<std::string, std::any>>(&action)) {
    auto found = entries->find("AXPCustomActionName");
    return found == entries->end() ? std::nullopt : text(&found->second);
  }
  if (auto entries = std::any_cast<BridgeAXPlatformDictionary>(&action))
    for (const auto& [key, value] : *entries)
      if (auto name = std::any_cast<std::string>(&key); name && *name == "AXPCustomActionName") return text(&value);
  return std::nullopt;
}

/// The names of the actions that are dictionaries with a name, in order.
std::vector<std::string> customActionNames(const std::any* value) {
  std::vector<std::string> names;
  if (auto list = value ? std::any_cast<std::vector<std::any>>(value) : nullptr)
    for (const auto& action : *list)
      if (auto name = customActionName(action)) names.push_back(*name);
  return names;
}

}  // namespace

// The frame is requested first whatever the plan says, and children come last. Attributes needed
// by two planned entries are asked for once: role and roleDescription together give frame, role,
// isRemoteElement, roleDescription, subrole. The description needs the role attributes because it
// may have to be derived from them.
std::vector<A> AXRawTranslationReader::attributes(const AXReadPlan& plan, bool readingChildren) {
  static const std::vector<std::pair<P, std::vector<A>>> table{
      {P::role, {A::role, A::isRemoteElement}},
      {P::label, {A::label}},
      {P::value, {A::value}},
      {P::identifier, {A::identifier}},
      {P::help, {A::help}},
      {P::enabled, {A::isEnabled}},
      {P::customActions, {A::customActions}},
      {P::roleDescription, {A::roleDescription, A::role, A::subrole, A::isRemoteElement}},
      {P::subrole, {A::subrole}},
      {P::traits, {A::traits}},
      {P::expanded, {A::expanded}},
      {P::placeholder, {A::placeholderValue}},
      {P::focused, {A::isFocused}},
  };
  std::vector<A> list{A::frame};
  auto add = [&](A attribute) {
    if (std::find(list.begin(), list.end(), attribute) == list.end()) list.push_back(attribute);
  };
  for (const auto& [planned, asked] : table)
    if (plan.has(planned))
      for (auto attribute : asked) add(attribute);
  if (readingChildren) add(A::children);
  return list;
}

std::optional<std::string> AXRawTranslationReader::role(const std::optional<std::any>& answer, bool isRemote) {
  auto raw = answer ? number(&*answer) : std::nullopt;
  if (!raw) return std::nullopt;
  // The name lookup precedes the remote test, so an unknown raw role gives nothing even for a
  // remote element.
  auto named = BridgeAXTranslatorRoles::roleFromRawValue(static_cast<long long>(*raw));
  if (!named) return std::nullopt;
  if (isRemote) return std::string("AXGroup");
  return "AX" + BridgeAXTranslatorRoles::name(*named);
}

std::optional<std::string> AXRawTranslationReader::roleDescription(const std::optional<std::string>& described,
                                                                   const std::optional<std::string>& role,
                                                                   const std::optional<std::string>& subrole) {
  // A non-empty description from the answer wins. Without a role nothing can be derived, so an
  // empty or absent description is returned unchanged. A generic element gets an empty
  // description, and other roles go to the vocabulary.
  if ((described && !described->empty()) || !role) return described;
  if (*role == "AX" + BridgeAXTranslatorRoles::name(BridgeAXTranslatorRole::genericElement)) return std::string();
  return AXRoleVocabulary::roleDescription(*role, subrole);
}

AXPTranslatorResponse AXRawTranslationReader::send(BridgeAXTranslatorRequestType type, AXPTranslatorRequest request) {
  request.type = type;
  request.clientType = clientType;
  auto kind = requestKindName(type);
  // Without a collector the elapsed time stays 0, so queryTimeout then bounds each request on its
  // own instead of the whole read.
  auto elapsed = [&] { return collector ? collector->elapsed() : 0.0; };
  // The whole read's silence once its budget is spent, else this request's
  // with the configured limit; both count what the read sent behind
  // abandoned requests.
  auto silent = [&] {
    double now = elapsed();
    std::int64_t behind = collector ? collector->requestsBehindAbandoned() : 0;
    if (queryTimeout <= now)
      return AccessibilityError::serviceNotAnswering({AccessibilityServiceSilence::Query{queryTimeout}}, now, behind);
    return AccessibilityError::serviceNotAnswering({AccessibilityServiceSilence::Request{kind, timeout}}, now, behind);
  };
  double left = queryTimeout - elapsed();
  if (left <= 0) throw silent();
  // With a queryTimeout of 10, 8 seconds elapsed and a timeout of 5, the limit is 2. If those 2
  // seconds pass in silence the budget is spent, and silent() blames the query rather than the
  // request.
  double limit = std::min(left, timeout);
  // Taken before sending, so it counts requests abandoned earlier and not this one.
  std::int64_t behind = transport->abandonedRequests();

  std::int32_t pid = request.translation ? request.translation->pid() : 0;
  auto watchStart = AXHostActivities::monotonicNanoseconds();
  std::shared_ptr<AXStallWatch> watch;
  if (stallObserver && AXStallProbe::isEnabled()) {
    watch = std::make_shared<AXStallWatch>(pid, stallSimulatorUDID, stallWatchEnvironment);
    watch->start();
  }
  std::uint64_t startCost = watch ? AXHostActivities::monotonicNanoseconds() - watchStart : 0;

  auto start = std::chrono::steady_clock::now();
  std::optional<AXPTranslatorResponse> response;
  try {
    auto carrier = transport;
    // Captures the transport and the request by value, so the closure needs neither this reader
    // nor this stack frame to stay alive.
    auto sending = [carrier, request, limit] { return carrier->send(request, limit); };
    response = cancellation ? cancellation->wait(sending) : sending();
  } catch (const QZControlCore::CancellationError&) {
    if (watch) reportStall(*watch, kind, pid, std::nullopt, AccessibilityStallOutcome::cancelled, startCost);
    throw;
  } catch (...) {
    if (watch) {
      // Stops a sweep that is still running, which holds its own reference to the watch. Such
      // failures produce no observation; only the cost of starting the watch is recorded.
      watch->finish();
      if (collector) collector->recordProbe(startCost);
    }
    throw;
  }
  // Measured before reportStall(), so the closing readings do not count as request time.
  // Unanswered requests are recorded as well; those that threw are not.
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (collector) collector->recordRequest(static_cast<std::uint64_t>(type), took, behind > 0);
  if (watch)
    reportStall(*watch, kind, pid, response,
                response ? AccessibilityStallOutcome::answered : AccessibilityStallOutcome::unanswered, startCost);
  if (!response) throw silent();
  return *response;
}

void AXRawTranslationReader::reportStall(AXStallWatch& watch, const std::string& kind, std::int32_t pid,
                                         const std::optional<AXPTranslatorResponse>& response,
                                         AccessibilityStallOutcome outcome, std::uint64_t startCost) {
  auto t0 = AXHostActivities::monotonicNanoseconds();
  auto findings = watch.finish();
  auto cost = [&] {
    auto now = AXHostActivities::monotonicNanoseconds();
    return startCost + (now > t0 ? now - t0 : 0);
  };
  // Short waits skip the closing readings. A request of 0.4 seconds may already have a baseline,
  // but only the probe's cost is kept.
  if (findings.waited < 1.0 || !stallObserver) {
    if (collector) collector->recordProbe(cost());
    return;
  }
  // Requests from resolve() carry no translation, so their pid starts at 0 and is taken from the
  // answered object where there is one. The watch was started without that pid, so only the
  // closing readings can describe the process.
  if (pid < 1 && response && response->resultData)
    if (auto object = std::any_cast<std::shared_ptr<AXTranslationReference>>(&*response->resultData); object && *object)
      pid = (*object)->pid();
  if (pid < 1) pid = 0;
  auto end = AXStallEndReading::read(pid);
  auto t1 = AXHostActivities::monotonicNanoseconds();

  const auto& baseline = findings.baseline;
  const auto* before = baseline && baseline->counters ? &*baseline->counters : nullptr;
  const auto* after = end.reading.counters ? &*end.reading.counters : nullptr;
  // A pid can be reused, so two readings belong together only if the process start times match.
  // Otherwise the differences would mix two processes, and the target is reported as replaced.
  bool usable = before && after && before->startMicroseconds == after->startMicroseconds;
  bool replaced = before && after && !usable;

  AccessibilityStallObservation o;
  o.requestKind = kind;
  o.pid = pid;
  o.duration = findings.waited;
  o.outcome = outcome;
  // A request start of 5,000,000,000 ns and a baseline at 5,250,000,000 ns give 250. The
  // comparison keeps the unsigned subtraction from wrapping.
  if (baseline)
    o.baselineMilliseconds =
        baseline->uptimeNanoseconds > findings.requestStart
            ? static_cast<std::int64_t>((baseline->uptimeNanoseconds - findings.requestStart) / 1'000'000)
            : 0;
  std::vector<AXThreadUse> ranked;
  if (usable) {
    // A total that went down leaves the CPU time unset, since the 64-bit difference would wrap to
    // a huge number.
    if (after->cpuNanoseconds >= before->cpuNanoseconds)
      o.cpuMilliseconds = static_cast<std::int64_t>((after->cpuNanoseconds - before->cpuNanoseconds) / 1'000'000);
    // The 32-bit counters are subtracted modulo 2^32, so the difference survives one wrap: from
    // 4,294,967,290 to 10 is 16.
    o.contextSwitches = static_cast<std::uint32_t>(after->contextSwitches - before->contextSwitches);
    if (before->syscalls && after->syscalls)
      o.syscalls = static_cast<std::uint32_t>(*after->syscalls - *before->syscalls);
    o.pageins = static_cast<std::uint32_t>(after->pageins - before->pageins);
    ranked = AXThreadUse::ranked(before->threadCPU, after->threadCPU);
  }
  if (after) {
    o.runningThreads = after->runningThreads;
    o.threads = after->threads;
  }
  o.processStatus = after ? AXStallProbe::statusName(after->status) : "unknown";
  o.hostLoad = end.hostLoad;
  // Both readings need ticks, as the share covers the time between them. A share of 0.375 becomes
  // 38, because llround takes halves away from zero.
  if (baseline && baseline->ticks && end.reading.ticks)
    if (auto share = end.reading.ticks->busyShare(*baseline->ticks))
      o.hostBusyPercent = static_cast<std::int64_t>(std::llround(*share * 100));
  // ranked is filled only when both readings are usable, so after is not null in this block.
  if (!ranked.empty()) {
    o.busiestThreads.emplace();
    // Only the first three ranks are considered, and those under 1 ms are dropped, so the list can
    // be present yet empty.
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i)
      if (ranked[i].cpuMilliseconds >= 1) o.busiestThreads->push_back(ranked[i]);
    // The thread reading puts the lowest tid first, so its front entry identifies the main thread,
    // wherever that thread stands in the ranking.
    if (!after->threadCPU.empty())
      for (const auto& thread : ranked)
        if (thread.id == after->threadCPU.front().id) {
          o.mainThread = thread;
          break;
        }
  }
  if (end.usage) {
    // Shifting by 20 gives whole MiB rounded down: 157,286,400 bytes are 150.
    o.footprintMegabytes = static_cast<std::int64_t>(end.usage->physicalFootprint >> 20);
    o.residentMegabytes = static_cast<std::int64_t>(end.usage->residentSize >> 20);
  }
  o.host = AXHostFacts::current();
  o.memory = end.memory;
  o.probeMicroseconds = static_cast<std::int64_t>(findings.readNanoseconds / 1000);
  // The time the requesting thread itself spent on the probe: starting the watch, finishing it and
  // taking the closing readings. The baseline read and the sweeps run through the watch's
  // schedulers and are reported separately.
  o.probeInlineMicroseconds = static_cast<std::int64_t>((startCost + (t1 > t0 ? t1 - t0 : 0)) / 1000);
  o.sweepMicroseconds = static_cast<std::int64_t>(findings.sweepNanoseconds / 1000);
  o.probedBefore = before != nullptr;
  o.targetReplaced = replaced;
  o.hostActivity = findings.activity;

  // The observer runs on the requesting thread, so its time delays the answer and is included in
  // the cost recorded below. Describing and logging are queued with copies of the logger and the
  // observation.
  stallObserver(o);
  if (stallLogger)
    AXStallProbe::logQueue()->async([logger = stallLogger, o] { logger->log(AXStallProbe::describe(o)); });
  if (collector) collector->recordProbe(cost());
}

// A null result means the translator answered without an object; silence never gets this far,
// since send() throws for it. The returned object receives the token here, before read() can use
// it in a request.
std::shared_ptr<AXTranslationReference> AXRawTranslationReader::resolve(const AXTranslationRoot& root) {
  AXPTranslatorRequest request;
  auto type = BridgeAXTranslatorRequestType::application;
  if (auto application = std::get_if<AXTranslationRoot::Application>(&root.value)) {
    request.pid = application->pid;
  } else if (auto frontmost = std::get_if<AXTranslationRoot::Frontmost>(&root.value)) {
    type = BridgeAXTranslatorRequestType::frontmostApplication;
    request.displayID = frontmost->displayID;
  } else {
    const auto& point = std::get<AXTranslationRoot::Point>(root.value);
    type = BridgeAXTranslatorRequestType::hitTest;
    request.point = AXTranslatorPoint{point.x, point.y};
    request.displayID = point.displayID;
  }
  auto response = send(type, request);
  if (!response.resultData) return nullptr;
  if (auto object = std::any_cast<std::shared_ptr<AXTranslationReference>>(&*response.resultData)) {
    if (*object) (*object)->setBridgeDelegateToken(token);
    return *object;
  }
  return nullptr;
}

AXElementSnapshotPtr AXRawTranslationReader::read(const std::shared_ptr<AXTranslationReference>& reference,
                                                  const AXReadPlan& plan, const std::set<Identity>& ancestors) {
  // An absent depth means no limit and 0 means this element alone. With a depth of 2, children are
  // read with 1 and grandchildren with 0, where the descent ends.
  bool readingChildren = !plan.depth || *plan.depth > 0;
  AXPTranslatorRequest request;
  request.translation = reference;
  request.attributes = attributes(plan, readingChildren);
  auto response = send(BridgeAXTranslatorRequestType::multipleAttribute, request);
  auto answer = BridgeAXTranslatorAnswer::fromResultData(response.resultData);
  auto get = [&](A attribute) { return answer ? (*answer)[attribute] : nullptr; };
  auto snapshot = std::make_shared<AXElementSnapshot>();
  snapshot->pid = reference->pid();
  snapshot->handle = reference;
  if (auto frame = get(A::frame) ? std::any_cast<AXRect>(get(A::frame)) : nullptr) snapshot->frame = *frame;
  auto flag = [&](P planned, A attribute) -> std::optional<bool> {
    if (!plan.has(planned)) return std::nullopt;
    // A planned flag without a numeric answer reads as false; an absent flag means it was not
    // planned.
    auto n = number(get(attribute));
    return n && *n != 0;
  };
  bool remote = number(get(A::isRemoteElement)).value_or(0) != 0;
  std::optional<std::any> rawRole;
  if (auto r = get(A::role)) rawRole = *r;
  // Role and subrole are worked out even if unplanned, because the description below depends on
  // them. They are stored only when the plan has them.
  auto roleText = role(rawRole, remote);
  std::optional<std::string> subroleText;
  if (auto n = number(get(A::subrole)))
    if (auto named = BridgeAXTranslatorRoles::subroleFromRawValue(static_cast<long long>(*n)))
      subroleText = "AX" + BridgeAXTranslatorRoles::name(*named);
  if (plan.has(P::role)) snapshot->role = roleText;
  if (plan.has(P::subrole)) snapshot->subrole = subroleText;
  if (plan.has(P::label)) snapshot->label = text(get(A::label));
  if (plan.has(P::value)) {
    std::optional<std::any> raw;
    if (auto v = get(A::value)) raw = *v;
    snapshot->value = attributeValue(raw);
    snapshot->stringValue = text(get(A::value));
  }
  if (plan.has(P::identifier)) snapshot->identifier = text(get(A::identifier));
  if (plan.has(P::help)) snapshot->help = text(get(A::help));
  if (plan.has(P::roleDescription))
    snapshot->roleDescription = roleDescription(text(get(A::roleDescription)), roleText, subroleText);
  if (plan.has(P::customActions)) snapshot->customActionNames = customActionNames(get(A::customActions));
  if (plan.has(P::traits))
    if (auto bits = mask(get(A::traits))) snapshot->traits = AXExtractTraits(*bits);
  // attributes() requests nothing for required and hidden, so a plan that has them gets a fixed
  // false.
  if (plan.has(P::required)) snapshot->isRequired = false;
  if (plan.has(P::hidden)) snapshot->isHidden = false;
  if (plan.has(P::placeholder)) snapshot->placeholder = text(get(A::placeholderValue));
  snapshot->isEnabled = flag(P::enabled, A::isEnabled);
  snapshot->isExpanded = flag(P::expanded, A::expanded);
  snapshot->isFocused = flag(P::focused, A::isFocused);
  if (!readingChildren) return snapshot;
  auto children = get(A::children)
                      ? std::any_cast<std::vector<std::shared_ptr<AXTranslationReference>>>(get(A::children))
                      : nullptr;
  if (!children) return snapshot;
  auto path = ancestors;
  // The path holds only this element and its ancestors and is copied per level. An element met
  // again below itself is skipped, so A, B, A ends at B, while one listed under two separate
  // parents is read under both.
  path.insert({reference->pid(), reference->objectID()});
  AXReadPlan below = plan;
  if (below.depth) --*below.depth;
  for (const auto& child : *children) {
    if (!child || path.contains({child->pid(), child->objectID()})) continue;
    child->setBridgeDelegateToken(token);
    // A child whose request goes unanswered throws out of the whole read, so no partial tree is
    // returned.
    snapshot->children.push_back(read(child, below, path));
  }
  return snapshot;
}

}  // namespace QZSimulatorAX
