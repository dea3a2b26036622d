/*
 * Finds the writable element of a translation object by following its bridge token from the
 * delegate to the registered request and on to that request's transport.
 */
#include "QZSimulatorAX/translation/AXHostTranslator.hpp"

namespace QZSimulatorAX {

std::shared_ptr<AXHostTranslator> AXHostTranslator::sharedInstance() {
  static const auto shared = std::make_shared<AXHostTranslator>();
  return shared;
}

void AXHostTranslator::setBridgeTokenDelegate(const std::shared_ptr<AXTranslationDispatcher>& delegate) {
  std::lock_guard guard(lock_);
  delegate_ = delegate;
}

std::shared_ptr<AXTranslationDispatcher> AXHostTranslator::bridgeTokenDelegate() const {
  std::lock_guard guard(lock_);
  return delegate_.lock();
}

std::shared_ptr<AXWritableElement> AXHostTranslator::macPlatformElementFromTranslation(
    const std::shared_ptr<AXTranslationReference>& translation) {
  // The delegate comes back as an owning pointer with lock_ already released, so it stays alive
  // through the lookups below without blocking setBridgeTokenDelegate().
  auto delegate = bridgeTokenDelegate();
  auto token = translation ? translation->bridgeDelegateToken() : std::nullopt;
  auto request = delegate && token ? delegate->request(*token) : nullptr;
  if (!request || !request->transport) return nullptr;
  return request->transport->platformElement(translation);
}

}  // namespace QZSimulatorAX
