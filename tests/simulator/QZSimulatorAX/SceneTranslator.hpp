// The translator stand-in of the element tests: the transport's platform
// element for a translation object, unless a test puts its own in place.
#pragma once

#include <memory>

#include "QZSimulatorAX/translation/AXTranslationRequest.hpp"

namespace QZSimulatorAX::testing {

class SceneTranslator final : public AXPTranslator {
 public:
  explicit SceneTranslator(std::shared_ptr<AXTranslationTransport> transport) : transport_(std::move(transport)) {}
  std::shared_ptr<AXWritableElement> replacement;
  std::shared_ptr<AXWritableElement> macPlatformElementFromTranslation(
      const std::shared_ptr<AXTranslationReference>& translation) override {
    return replacement ? replacement : transport_->platformElement(translation);
  }

 private:
  std::shared_ptr<AXTranslationTransport> transport_;
};

}  // namespace QZSimulatorAX::testing
