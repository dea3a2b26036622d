/*
 * Keeps a lock-guarded map from token to request, so that a callback given only a token can find
 * the transport, client type and time limit of its read. rootHandle enters the request first and
 * resolves its root second, so a lookup made during resolving already succeeds. After success the
 * entry, and with it the request, stays alive until removeRequest is called.
 */
#include <chrono>

#include "QZSimulatorAX/element/AccessibilityError.hpp"
#include "QZSimulatorAX/translation/AXTranslationRequest.hpp"

namespace QZSimulatorAX {

const QZControlCore::QueuePtr& AXTranslationDispatcher::axpWorkQueue() {
  static const auto queue =
      QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.accessibility_translator.work");
  return queue;
}

void AXTranslationDispatcher::registerRequest(const std::shared_ptr<AXTranslationRequest>& request) {
  std::lock_guard guard(lock_);
  tokenToRequest_[request->token] = request;
}

void AXTranslationDispatcher::removeRequest(const std::string& token) {
  std::lock_guard guard(lock_);
  tokenToRequest_.erase(token);
}

std::shared_ptr<AXTranslationRequest> AXTranslationDispatcher::request(const std::string& token) const {
  std::lock_guard guard(lock_);
  auto found = tokenToRequest_.find(token);
  return found == tokenToRequest_.end() ? nullptr : found->second;
}

std::shared_ptr<AXTranslationReference> AXTranslationDispatcher::rootHandle(
    const std::shared_ptr<AXTranslationRequest>& request, std::stop_token cancel) {
  // Null once the translator is gone; platformElement then returns nothing.
  request->translator = translator_.lock();
  registerRequest(request);
  try {
    return performUnserialized(
        request->cancellation,
        [&] {
          auto start = std::chrono::steady_clock::now();
          auto root = request->resolveRoot();
          if (!root) throw AccessibilityError::noTranslationObject(request->query());
          // Set only when a root was found, since the throw above skips it.
          request->collector->translationDuration =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          root->setBridgeDelegateToken(request->token);
          return root;
        },
        cancel);
  } catch (...) {
    removeRequest(request->token);
    throw;
  }
}

AXPTranslationTokenDelegateHelper::BridgeCallback
AXTranslationDispatcher::accessibilityTranslationDelegateBridgeCallbackWithToken(const std::string& token) {
  // The closure copies what it needs from the request, so it still works after the token is
  // removed. An unknown token gets a closure that answers with an empty response.
  auto known = request(token);
  if (!known) return [](const std::optional<AXPTranslatorRequest>&) { return AXPTranslatorResponse{}; };
  return [clientType = known->clientType, transport = known->transport, timeout = known->timing.elementTimeout,
          collector = known->collector](const std::optional<AXPTranslatorRequest>& asked) {
    if (!asked || !transport) return AXPTranslatorResponse{};
    auto sent = *asked;
    sent.clientType = clientType;
    // Sampled before sending, so a timeout of this very request doesn't mark it as queued behind
    // an abandoned one.
    bool behind = transport->abandonedRequests() > 0;
    auto start = std::chrono::steady_clock::now();
    auto response = transport->send(sent, timeout);
    // Recorded for unanswered requests too, so their waiting time counts.
    if (collector)
      collector->recordRequest(static_cast<std::uint64_t>(sent.type),
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), behind);
    return response.value_or(AXPTranslatorResponse{});
  };
}

AXRect AXTranslationDispatcher::accessibilityTranslationConvertPlatformFrameToSystem(const AXRect& frame,
                                                                                     const std::string&) {
  return frame;
}

std::shared_ptr<AXTranslationReference> AXTranslationDispatcher::accessibilityTranslationRootParentWithToken(
    const std::string&) {
  return nullptr;
}

}  // namespace QZSimulatorAX
