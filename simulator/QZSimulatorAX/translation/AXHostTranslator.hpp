// The host's accessibility translator as the simulated platform offers it:
// one shared instance whose bridge-token delegate is the process's
// translation dispatcher. A translation object's token names the read it
// belongs to; the translator reaches the simulator only through that
// read: its requests through the delegate's callback for the token, its
// platform elements through the read's transport.
#pragma once

#include <memory>
#include <mutex>

#include "QZSimulatorAX/translation/AXTranslationRequest.hpp"

namespace QZSimulatorAX {

class AXHostTranslator final : public AXPTranslator {
 public:
  static std::shared_ptr<AXHostTranslator> sharedInstance();

  /// Held weakly.
  void setBridgeTokenDelegate(const std::shared_ptr<AXTranslationDispatcher>& delegate);
  std::shared_ptr<AXTranslationDispatcher> bridgeTokenDelegate() const;

  /// Nothing when the object's token names no registered read, or its
  /// transport cannot make one.
  std::shared_ptr<AXWritableElement> macPlatformElementFromTranslation(
      const std::shared_ptr<AXTranslationReference>& translation) override;

 private:
  mutable std::mutex lock_;
  std::weak_ptr<AXTranslationDispatcher> delegate_;
};

}  // namespace QZSimulatorAX
