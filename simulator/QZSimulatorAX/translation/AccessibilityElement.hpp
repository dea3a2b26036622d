// One accessibility element of a simulator seen through the host's
// translator: the translator's reference to it, the read request that found
// it (shared by every element found below the same root) and the process's
// dispatcher holding that request's registration. Reads go to the request's
// raw reader; writes go, one at a time on the dispatcher's work queue, to
// the platform element the translator makes for the reference. A marker
// search hands the registration on to the element it finds; close() (or
// releasing an open element) ends it. A closed element refuses everything
// with closedElement.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QZSimulatorAX/element/AccessibilityElementsResponse.hpp"
#include "QZSimulatorAX/element/AccessibilityReadOutcome.hpp"
#include "QZSimulatorAX/element/AccessibilityRequestOptions.hpp"
#include "QZSimulatorAX/translation/AXTranslationRequest.hpp"

namespace QZSimulatorControl {
class Simulator;
}

namespace QZSimulatorAX {

class AccessibilityElement {
 public:
  /// An open element; `rootBounds` is set for a marker match (the frame of
  /// the element its search started from).
  AccessibilityElement(std::shared_ptr<AXTranslationReference> handle, std::shared_ptr<AXTranslationRequest> request,
                       std::shared_ptr<AXTranslationDispatcher> dispatcher,
                       std::weak_ptr<QZSimulatorControl::Simulator> simulator,
                       std::optional<AXRect> rootBounds = std::nullopt);
  /// Releasing an open element closes it.
  ~AccessibilityElement();
  AccessibilityElement(const AccessibilityElement&) = delete;
  AccessibilityElement& operator=(const AccessibilityElement&) = delete;

  const std::shared_ptr<AXTranslationReference>& handle() const { return handle_; }
  const std::shared_ptr<AXTranslationRequest>& request() const { return request_; }
  bool isClosed() const { return closed_; }
  const std::optional<AXRect>& rootBounds() const { return rootBounds_; }

  /// Ends the request's registration; closing again does nothing.
  void close();

  /// The element read and serialised to the options; a stall observer in
  /// the options replaces the request's.
  AccessibilityElementsResponse serialize(const AccessibilityRequestOptions& options, std::stop_token cancel = {});
  /// The element's text for the key; noStringValue when it has none.
  std::string stringValue(AXSearchableKey key, std::stop_token cancel = {});
  /// In screen points.
  AXRect frame(std::stop_token cancel = {});
  /// The preferred element with the value below this one, to the depth. The
  /// found element takes over the registration and this one is closed; when
  /// nothing is found this one is closed and elementNotFound thrown.
  std::unique_ptr<AccessibilityElement> findElement(const std::string& value, AXSearchableKey key, std::uint64_t depth,
                                                    bool ignoresCase, bool matchExactly, std::stop_token cancel = {});

  void tap();
  void performCustomAction(const std::string& name);
  void scroll(AccessibilityScrollDirection direction);
  void setValue(const std::string& value);

  /// Depth-first, pre-order: an equal text wins over an earlier containing
  /// one; among containing texts the first. Unmatched texts go to the
  /// diagnostics (at most 50, each cut to 200 characters).
  static const AXElementSnapshot* preferredMatch(const std::string& value, AXSearchableKey key,
                                                 const AXElementSnapshot& root, bool ignoresCase, bool matchExactly,
                                                 AccessibilitySearchDiagnostics& diagnostics);

 private:
  void requireOpen(const char* operation) const;
  AXElementSnapshotPtr read(const AXReadPlan& plan, std::stop_token cancel);
  template <class Body>
  auto act(Body&& body);

  std::shared_ptr<AXTranslationReference> handle_;
  std::shared_ptr<AXTranslationRequest> request_;
  std::shared_ptr<AXTranslationDispatcher> dispatcher_;
  std::weak_ptr<QZSimulatorControl::Simulator> simulator_;
  bool closed_ = false;
  std::optional<AXRect> rootBounds_;
};

}  // namespace QZSimulatorAX
