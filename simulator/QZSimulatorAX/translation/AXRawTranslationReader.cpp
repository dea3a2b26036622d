#include "QZSimulatorAX/translation/AXRawTranslationReader.hpp"

#include <algorithm>
#include <chrono>

#include "QZSimulatorAX/stall/AXStallProbe.hpp"
#include "QZSimulatorAX/element/AXRoleVocabulary.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using A = BridgeAXTranslatorAttribute;
using P = AXReadPlan::Attribute;

namespace {

std::optional<double> number(const std::any* value) {
  if (!value) return std::nullopt;
  if (auto n = std::any_cast<AXPlatformNumber>(value))
    return std::visit([](auto v) { return static_cast<double>(v); }, n->storage);
  return std::nullopt;
}

/// A whole mask without the detour through double.
std::optional<std::uint64_t> mask(const std::any* value) {
  if (auto n = value ? std::any_cast<AXPlatformNumber>(value) : nullptr)
    return std::visit([](auto v) { return static_cast<std::uint64_t>(v); }, n->storage);
  return std::nullopt;
}

std::optional<std::string> text(const std::any* value) {
  if (auto s = value ? std::any_cast<std::string>(value) : nullptr) return *s;
  return std::nullopt;
}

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
  auto named = BridgeAXTranslatorRoles::roleFromRawValue(static_cast<long long>(*raw));
  if (!named) return std::nullopt;
  if (isRemote) return std::string("AXGroup");
  return "AX" + BridgeAXTranslatorRoles::name(*named);
}

std::optional<std::string> AXRawTranslationReader::roleDescription(const std::optional<std::string>& described,
                                                                   const std::optional<std::string>& role,
                                                                   const std::optional<std::string>& subrole) {
  if ((described && !described->empty()) || !role) return described;
  if (*role == "AX" + BridgeAXTranslatorRoles::name(BridgeAXTranslatorRole::genericElement)) return std::string();
  return AXRoleVocabulary::roleDescription(*role, subrole);
}

AXPTranslatorResponse AXRawTranslationReader::send(BridgeAXTranslatorRequestType type, AXPTranslatorRequest request) {
  request.type = type;
  request.clientType = clientType;
  double left = collector ? queryTimeout - collector->elapsed() : queryTimeout;
  if (left <= 0)
    throw AccessibilityError::serviceNotAnswering({AccessibilityServiceSilence::Query{queryTimeout}},
                                                  collector ? collector->elapsed() : 0,
                                                  transport->abandonedRequests());
  double limit = std::min(left, timeout);
  std::int64_t behind = transport->abandonedRequests();
  std::int32_t pid = request.pid.value_or(request.translation ? request.translation->pid() : 0);
  AXStallWatch watch(pid, stallSimulatorUDID, stallObserver != nullptr);
  auto start = std::chrono::steady_clock::now();
  std::optional<AXPTranslatorResponse> response;
  auto outcome = AccessibilityStallOutcome::unanswered;
  try {
    auto carrier = transport;
    auto sending = [carrier, request, limit] { return carrier->send(request, limit); };
    response = cancellation ? cancellation->wait(sending, limit) : sending();
    if (response) outcome = AccessibilityStallOutcome::answered;
  } catch (...) {
    watch.report(requestKindName(type), AccessibilityStallOutcome::cancelled, stallObserver, stallLogger);
    throw;
  }
  watch.report(requestKindName(type), outcome, stallObserver, stallLogger);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (collector) collector->recordRequest(static_cast<std::uint64_t>(type), took, behind > 0);
  if (!response)
    throw AccessibilityError::serviceNotAnswering({AccessibilityServiceSilence::Request{requestKindName(type), limit}},
                                                  collector ? collector->elapsed() : took,
                                                  transport->abandonedRequests());
  return *response;
}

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
    auto n = number(get(attribute));
    return n && *n != 0;
  };
  bool remote = number(get(A::isRemoteElement)).value_or(0) != 0;
  std::optional<std::any> rawRole;
  if (auto r = get(A::role)) rawRole = *r;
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
  if (plan.has(P::required)) snapshot->isRequired = false;
  if (plan.has(P::hidden)) snapshot->isHidden = false;
  if (plan.has(P::placeholder)) snapshot->placeholder = text(get(A::placeholderValue));
  snapshot->isEnabled = flag(P::enabled, A::isEnabled);
  snapshot->isExpanded = flag(P::expanded, A::expanded);
  snapshot->isFocused = flag(P::focused, A::isFocused);
  if (collector) collector->recordElement();
  if (!readingChildren) return snapshot;
  auto children = get(A::children) ? std::any_cast<std::vector<std::shared_ptr<AXTranslationReference>>>(
                                         get(A::children))
                                   : nullptr;
  if (!children) return snapshot;
  auto path = ancestors;
  path.insert({reference->pid(), reference->objectID()});
  AXReadPlan below = plan;
  if (below.depth) --*below.depth;
  for (const auto& child : *children) {
    if (!child || path.contains({child->pid(), child->objectID()})) continue;
    child->setBridgeDelegateToken(token);
    snapshot->children.push_back(read(child, below, path));
  }
  return snapshot;
}

}  // namespace QZSimulatorAX
