#include "QZSimulatorAX/translation/AccessibilityUIAutomation.hpp"

#include <chrono>
#include <thread>

#include "QZSimulatorAX/element/AXNodeSerializer.hpp"
#include "QZSimulatorAX/translation/AXSceneTranslationTransport.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"

namespace QZSimulatorAX {

namespace {

AXRect frameOf(const AccessibilityDocumentElement& element) {
  if (element.frame && *element.frame)
    if (auto rect = (*element.frame)->rect()) return {(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]};
  return {};
}

}  // namespace

AccessibilityUIAutomation::AccessibilityUIAutomation(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                                     AXTranslationTransportKind kind)
    : simulator_(simulator),
      kind_(kind),
      transport_(std::make_shared<AXSceneTranslationTransport>(simulator->dataDirectory().value_or(""), kind)),
      timing_(simulator->accessibilityTiming()),
      logger_(simulator->logger()),
      udid_(simulator->udid()) {}

AccessibilityUIAutomation::AccessibilityUIAutomation(std::shared_ptr<AXTranslationTransport> transport,
                                                     QZSimulatorControl::SimulatorAccessibilityTiming timing,
                                                     QZControlCore::LoggerPtr logger, std::optional<std::string> udid)
    : kind_(transport->kind()), transport_(std::move(transport)), timing_(timing), logger_(std::move(logger)),
      udid_(std::move(udid)) {}

UIAutomationBackend AccessibilityUIAutomation::backend() const {
  if (kind_ == AXTranslationTransportKind::coreSimulator) return {UIAutomationBackend::CoreSimulatorAccessibility{}};
  return {UIAutomationBackend::Accessibility{}};
}

AXRawTranslationReader AccessibilityUIAutomation::reader(
    const std::optional<QZSimulatorControl::SimulatorAccessibilityTiming>& timing) const {
  auto t = timing.value_or(timing_);
  AXRawTranslationReader r;
  r.transport = transport_;
  r.timeout = t.elementTimeout;
  r.queryTimeout = t.queryTimeout;
  r.collector = std::make_shared<AccessibilityProfilingCollector>();
  r.cancellation = std::make_shared<AXReadCancellation>();
  r.stallLogger = logger_;
  r.stallSimulatorUDID = udid_;
  if (logger_) r.stallObserver = [](const AccessibilityStallObservation&) {};
  return r;
}

AccessibilityElementsResponse AccessibilityUIAutomation::describe(const AccessibilityElementQuery& query,
                                                                  const AccessibilityRequestOptions& options) {
  auto keys = options.serializationKeys();
  AccessibilityElementsResponse response;
  response.backend = backend().name();
  response.target = query.targetDescriptor();
  if (std::holds_alternative<AccessibilityElementQuery::Point>(query.value) ||
      std::holds_alternative<AccessibilityElementQuery::Marker>(query.value)) {
    response.elements = AccessibilityElementPayload::single(element(query, keys).element);
    return response;
  }
  auto r = reader(options.timing);
  AXTranslationRoot root{AXTranslationRoot::Frontmost{0}};
  if (auto application = std::get_if<AccessibilityElementQuery::Application>(&query.value))
    root.value = AXTranslationRoot::Application{application->pid};
  auto reference = r.resolve(root);
  if (!reference) throw AccessibilityError::noTranslationObject(query);
  auto snapshot = r.read(reference, AXReadPlan::forKeys(keys, std::nullopt), {});
  response.elements = AccessibilityElementPayload::tree(
      options.nestedFormat() ? AXNodeSerializer::nestedRecursiveDescription(*snapshot, keys)
                             : AXNodeSerializer::flatRecursiveDescription(*snapshot, keys));
  response.screen = AccessibilityScreenInfo::fromBounds(snapshot->frame.width, snapshot->frame.height);
  return response;
}

AccessibilityUIAutomation::Found AccessibilityUIAutomation::element(const AccessibilityElementQuery& query,
                                                                    const AXKeySet& keys) {
  auto r = reader(std::nullopt);
  if (auto point = std::get_if<AccessibilityElementQuery::Point>(&query.value)) {
    auto reference = r.resolve({AXTranslationRoot::Point{point->x, point->y, 0}});
    if (!reference) throw AccessibilityError::noTranslationObject(query);
    auto snapshot = r.read(reference, AXReadPlan::forKeys(keys, AXReadPlan::Depth{0}), {});
    return {reference, AXNodeSerializer::nodeElement(*snapshot, keys)};
  }
  const auto& marker = std::get<AccessibilityElementQuery::Marker>(query.value);
  auto reference = r.resolve({AXTranslationRoot::Frontmost{0}});
  if (!reference) throw AccessibilityError::noTranslationObject(AccessibilityElementQuery::frontmost());
  auto searched = keys;
  searched.insert(serializationKey(marker.key));
  searched.insert(AXKeys::frame);
  searched.insert(AXKeys::frameDict);
  auto snapshot = r.read(reference, AXReadPlan::forKeys(searched, marker.depth ? AXReadPlan::Depth{marker.depth}
                                                                               : AXReadPlan::Depth{}),
                         {});
  // Each element's own reference travels with it through the walk.
  std::vector<std::pair<AccessibilityDocumentElement, std::shared_ptr<AXTranslationReference>>> flat;
  std::vector<const AXElementSnapshot*> stack{snapshot.get()};
  while (!stack.empty()) {
    auto s = stack.back();
    stack.pop_back();
    flat.emplace_back(AXNodeSerializer::nodeElement(*s, searched), s->handle);
    for (auto it = s->children.rbegin(); it != s->children.rend(); ++it) stack.push_back(it->get());
  }
  std::vector<AccessibilityDocumentElement> elements;
  for (const auto& [e, _] : flat) elements.push_back(e);
  auto match = AXTreeWalk::matchingElement(elements, marker.value, marker.key, marker.ignoresCase);
  if (!match)
    throw UIAutomationError::elementNotFound(backend(), std::string(QZSimulatorBridgeProtocol::rawValue(marker.key)),
                                             marker.value);
  for (const auto& [e, handle] : flat)
    if (e == *match) return {handle, e};
  return {nullptr, *match};
}

std::optional<AccessibilityElementsResponse> AccessibilityUIAutomation::hitTest(
    double x, double y, const AccessibilityRequestOptions& options) {
  return describe(AccessibilityElementQuery::point(x, y), options);
}

AXRect AccessibilityUIAutomation::frame(const AccessibilityElementQuery& query) {
  if (std::holds_alternative<AccessibilityElementQuery::Point>(query.value) ||
      std::holds_alternative<AccessibilityElementQuery::Marker>(query.value)) {
    auto rect = frameOf(element(query, {AXKeys::frame, AXKeys::frameDict}).element);
    if (rect.width > 0 && rect.height > 0) return rect;
    throw UIAutomationError::frameUnavailable(backend(), query);
  }
  auto r = reader(std::nullopt);
  AXTranslationRoot root{AXTranslationRoot::Frontmost{0}};
  if (auto application = std::get_if<AccessibilityElementQuery::Application>(&query.value))
    root.value = AXTranslationRoot::Application{application->pid};
  auto reference = r.resolve(root);
  if (!reference) throw UIAutomationError::frameUnavailable(backend(), query);
  auto snapshot = r.read(reference, AXReadPlan::forKeys({AXKeys::frame}, AXReadPlan::Depth{0}), {});
  if (snapshot->frame.width > 0 && snapshot->frame.height > 0) return snapshot->frame;
  throw UIAutomationError::frameUnavailable(backend(), query);
}

std::shared_ptr<AXWritableElement> AccessibilityUIAutomation::writable(const AccessibilityElementQuery& query) {
  if (!std::holds_alternative<AccessibilityElementQuery::Point>(query.value) &&
      !std::holds_alternative<AccessibilityElementQuery::Marker>(query.value))
    throw UIAutomationError::pointOrMarkerRequired(backend(), "A write");
  auto found = element(query, AXKeySets::defaultSet());
  auto platform = found.reference ? transport_->platformElement(found.reference) : nullptr;
  if (!platform) throw AccessibilityError::pressFailed();
  return platform;
}

void AccessibilityUIAutomation::tap(const AccessibilityElementQuery& query, const TapOptions& options) {
  if (options.assertion) {
    auto found = element(query, AXKeySets::defaultSet());
    AXWriteTargets::validate(backend(), options.assertion, found.element);
  }
  if (!writable(query)->axPerformPress()) throw AccessibilityError::pressFailed();
}

void AccessibilityUIAutomation::setValue(const std::string& value, const AccessibilityElementQuery& query) {
  writable(query)->axSetValue(value);
}

void AccessibilityUIAutomation::scroll(const AccessibilityElementQuery& query, AccessibilityScrollDirection direction) {
  writable(scrollTarget(query, backend()))->axScroll(direction);
}

void AccessibilityUIAutomation::wait(const AccessibilityElementQuery& query, double timeout, double pollInterval) {
  auto marker = std::get_if<AccessibilityElementQuery::Marker>(&query.value);
  if (!marker) throw UIAutomationError::markerRequired(backend(), "Waiting");
  if (!(pollInterval >= 0)) throw UIAutomationError::invalidPollInterval(backend(), pollInterval);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::min(timeout, 86400.0 * 365));
  for (;;) {
    try {
      element(query, {AXKeys::label});
      return;
    } catch (const UIAutomationError& e) {
      if (e.kind() != UIAutomationError::Kind::elementNotFound) throw;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw UIAutomationError::timedOut(backend(), std::string(QZSimulatorBridgeProtocol::rawValue(marker->key)),
                                        marker->value, timeout);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(pollInterval, 86400.0)));
  }
}

void AccessibilityUIAutomation::drag(const AccessibilityElementQuery& from, const AccessibilityElementQuery& to,
                                     const DragOptions& options) {
  auto start = frameOf(element(from, {AXKeys::frame, AXKeys::frameDict}).element);
  auto end = frameOf(element(to, {AXKeys::frame, AXKeys::frameDict}).element);
  if (!simulator_) throw UIAutomationError::operationUnsupported(backend(), "A drag without a simulator");
  sendHIDGesture(*simulator_, QZSimulatorControl::SimulatorHIDEvent::drag(
                                  start.x + start.width / 2, start.y + start.height / 2, end.x + end.width / 2,
                                  end.y + end.height / 2, options.delta, options.pressDuration, options.duration,
                                  options.releaseDuration));
}

std::unique_ptr<QuiescenceStream> AccessibilityUIAutomation::quiescence(const AccessibilityElementQuery&,
                                                                        const QuiescenceParameters&) {
  throw UIAutomationError::operationUnsupported(backend(), "Quiescence");
}

}  // namespace QZSimulatorAX
