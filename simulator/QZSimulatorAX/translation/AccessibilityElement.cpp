/*
 * Reads and operates one accessibility element through a request registered with the dispatcher.
 * Reads pass through read() or the request's run(), unserialized and under the request's
 * cancellation; writes pass through act(), which prepares the platform element on the work queue.
 * The public operations first check that the element is open. The registration is identified by
 * the request's token and has one owner at a time: close() removes it, while a successful
 * findElement() leaves it in place for the element it returns.
 */
#include "QZSimulatorAX/translation/AccessibilityElement.hpp"

#include <algorithm>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorBridgeProtocol/Words.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorAX {

AccessibilityElement::AccessibilityElement(std::shared_ptr<AXTranslationReference> handle,
                                           std::shared_ptr<AXTranslationRequest> request,
                                           std::shared_ptr<AXTranslationDispatcher> dispatcher,
                                           std::weak_ptr<QZSimulatorControl::Simulator> simulator,
                                           std::optional<AXRect> rootBounds)
    : handle_(std::move(handle)),
      request_(std::move(request)),
      dispatcher_(std::move(dispatcher)),
      simulator_(std::move(simulator)),
      rootBounds_(rootBounds) {}

// After a successful findElement() the closed flag is already set, so destroying the searched
// element does not remove the registration the found one depends on.
AccessibilityElement::~AccessibilityElement() { close(); }

void AccessibilityElement::close() {
  if (closed_) return;
  closed_ = true;
  if (dispatcher_ && request_) dispatcher_->removeRequest(request_->token);
}

void AccessibilityElement::requireOpen(const char* operation) const {
  if (closed_) throw AccessibilityError::closedElement(operation);
}

// Does not check for a closed element itself; callers run requireOpen() first.
AXElementSnapshotPtr AccessibilityElement::read(const AXReadPlan& plan, std::stop_token cancel) {
  return dispatcher_->performUnserialized(
      request_->cancellation, [&] { return request_->rawReader().read(handle_, plan, {}); }, cancel);
}

// Runs the body against the platform element made for the reference. The request's token is set on
// the reference before that element is made and on the element before the body runs, so a new
// write operation should go through here.
template <class Body>
auto AccessibilityElement::act(Body&& body) {
  auto work = [&] {
    handle_->setBridgeDelegateToken(request_->token);
    auto platform = request_->platformElement(handle_);
    // No platform element means the body never runs, so nothing has been written when this is
    // thrown.
    if (!platform) throw AccessibilityError::noTranslationObject(std::nullopt);
    platform->axSetBridgeDelegateToken(request_->token);
    return body(*platform);
  };
  return dispatcher_->perform(work, AXTranslationDispatcher::axpWorkQueue(), nullptr);
}

AccessibilityElementsResponse AccessibilityElement::serialize(const AccessibilityRequestOptions& options,
                                                              std::stop_token cancel) {
  requireOpen("serialize");
  // The observer is stored on the shared request, so it stays in effect after this call, also for
  // other elements using the same request.
  if (options.stallObserver) request_->stallObserver = options.stallObserver;
  // The flag tells the run whether this element came from a marker search, since only such an
  // element has root bounds.
  return dispatcher_->performUnserialized(
      request_->cancellation, [&] { return request_->run(handle_, options, rootBounds_.has_value()); }, cancel);
}

std::string AccessibilityElement::stringValue(AXSearchableKey key, std::stop_token cancel) {
  requireOpen("read from");
  auto snapshot = read(AXReadPlan::searching(key, AXReadPlan::Depth{0}), cancel);
  auto text = snapshot->searchableValue(key);
  // Only an absent text is an error; an empty one is returned as it is.
  if (!text) throw AccessibilityError::noStringValue(std::string(QZSimulatorBridgeProtocol::rawValue(key)));
  return *text;
}

AXRect AccessibilityElement::frame(std::stop_token cancel) {
  requireOpen("read the frame of");
  return read(AXReadPlan{{}, AXReadPlan::Depth{0}}, cancel)->frame;
}

std::unique_ptr<AccessibilityElement> AccessibilityElement::findElement(const std::string& value, AXSearchableKey key,
                                                                        std::uint64_t depth, bool ignoresCase,
                                                                        bool matchExactly, std::stop_token cancel) {
  requireOpen("search");
  // The snapshot owns the nodes that the match points into, so it has to outlive the use of the
  // match below.
  auto snapshot = read(AXReadPlan::searching(key, AXReadPlan::Depth{depth}), cancel);
  AccessibilitySearchDiagnostics diagnostics;
  auto match = preferredMatch(value, key, *snapshot, ignoresCase, matchExactly, diagnostics);
  // A matching node without a handle counts as not found, because no element could be built from
  // it.
  if (!match || !match->handle) {
    close();
    throw AccessibilityError::elementNotFound(std::string(QZSimulatorBridgeProtocol::rawValue(key)), value, depth);
  }
  // Checked before ownership moves: if the simulator is gone, this element is still open and its
  // own close() ends the registration.
  auto simulator = simulator_.lock();
  if (!simulator) throw QZSimulatorControl::WeakTargetError::simulator();
  // The flag below is set only after construction succeeds. Were it set earlier and construction
  // threw, no element would be left to remove the registration.
  auto found =
      std::make_unique<AccessibilityElement>(match->handle, request_, dispatcher_, simulator_, snapshot->frame);
  // The registration now belongs to the found element.
  closed_ = true;
  return found;
}

void AccessibilityElement::tap() {
  requireOpen("tap");
  act([](AXWritableElement& platform) {
    auto names = platform.axActionNames();
    // The action is looked up first so that an element offering no press is reported with the
    // actions it does have, apart from a press that was tried and failed.
    if (std::find(names.begin(), names.end(), "AXPress") == names.end())
      throw AccessibilityError::pressUnsupported(QZControlCore::CollectionInformation::oneLineDescription(names));
    if (!platform.axPerformPress()) throw AccessibilityError::pressFailed();
  });
}

void AccessibilityElement::performCustomAction(const std::string& name) {
  requireOpen("perform a custom action on");
  act([&](AXWritableElement& platform) {
    auto names = platform.axCustomActionNames();
    // The name has to match exactly one action. Two actions both called "Delete" give a count of 2
    // and fail as ambiguous, with neither performed.
    auto count = std::count(names.begin(), names.end(), name);
    if (count == 0)
      throw AccessibilityError::customActionUnsupported(
          name, QZControlCore::CollectionInformation::oneLineDescription(names));
    if (count > 1) throw AccessibilityError::customActionAmbiguous(name, count);
    if (!platform.axPerformCustomAction(name)) throw AccessibilityError::customActionFailed(name);
  });
}

void AccessibilityElement::scroll(AccessibilityScrollDirection direction) {
  requireOpen("scroll");
  act([&](AXWritableElement& platform) { platform.axScroll(direction); });
}

void AccessibilityElement::setValue(const std::string& value) {
  requireOpen("set value on");
  act([&](AXWritableElement& platform) { platform.axSetValue(value); });
}

const AXElementSnapshot* AccessibilityElement::preferredMatch(const std::string& value, AXSearchableKey key,
                                                              const AXElementSnapshot& root, bool ignoresCase,
                                                              bool matchExactly,
                                                              AccessibilitySearchDiagnostics& diagnostics) {
  auto record = [&](const std::string& text) {
    // Tested before adding, so a list that is exactly full is not yet truncated; the next text
    // sets the flag and is dropped.
    if (diagnostics.unmatchedValues.size() >= AccessibilitySearchDiagnostics::maximumValues) {
      diagnostics.truncated = true;
      return;
    }
    auto [kept, cut] = prefixCharacters(text, AccessibilitySearchDiagnostics::maximumCharacters);
    if (cut) diagnostics.truncated = true;
    diagnostics.unmatchedValues.push_back(std::move(kept));
  };
  auto equal = [&](const std::string& text) { return ignoresCase ? equalsIgnoringCase(text, value) : text == value; };
  const AXElementSnapshot* fallback = nullptr;
  std::vector<const AXElementSnapshot*> stack{&root};
  while (!stack.empty()) {
    const auto* node = stack.back();
    stack.pop_back();
    // Pushed in reverse so that the first child is popped first, which keeps document order. This
    // must come before the text check, or the descendants of a node without text would be skipped.
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
      if (*it) stack.push_back(it->get());
    auto text = node->searchableValue(key);
    if (!text) continue;
    if (matchExactly) {
      if (equal(*text)) return node;
      record(*text);
    } else if (value.empty()) {
      // An empty value matches the first node that has any text for the key, possibly the root
      // itself.
      return node;
    } else if (ignoresCase ? containsIgnoringCase(*text, value) : text->find(value) != std::string::npos) {
      // A containing text is only remembered while the walk goes on looking for an equal one. For
      // "OK" among "OK, done", "Cancel" and "OK", the third wins; without it the result would be
      // "OK, done".
      if (equal(*text)) return node;
      if (!fallback) fallback = node;
    } else if (!fallback) {
      // Once a fallback is held the search can no longer fail, so later misses are not recorded.
      record(*text);
    }
  }
  return fallback;
}

}  // namespace QZSimulatorAX
