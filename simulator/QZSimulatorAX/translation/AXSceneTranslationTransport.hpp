// The stand-in of the host translator and the device's accessibility
// request call on the simulated platform: requests are answered from the
// device's accessibility scenes when its apps publish any (AXDeviceScene.hpp),
// else from the tree file the stand-in guest serves
// ($HOME/fake-venmoor-tree.json of the device), each node a translation
// object of the scene's process numbered in depth-first order. Answers
// arrive on a thread of their own, so a late one is accounted as an
// abandoned request. Faults: each line of the device's
// "translator-withhold" file names a request kind ("application",
// "frontmost", "hit_test", "multiple_attribute") or "all"
// whose requests are never answered.
#pragma once

#include <memory>
#include <string>

#include "QZSimulatorAX/translation/AXTranslation.hpp"

namespace QZSimulatorAX {

class AXSceneTranslationTransport final : public AXTranslationTransport {
 public:
  /// `dataPath` is the device's data directory.
  AXSceneTranslationTransport(std::string dataPath, AXTranslationTransportKind kind)
      : dataPath_(std::move(dataPath)), kind_(kind) {}
  AXTranslationTransportKind kind() const override { return kind_; }
  std::optional<AXPTranslatorResponse> send(const AXPTranslatorRequest& request, double timeout) override;
  std::int64_t abandonedRequests() const override { return abandoned_.outstanding(); }
  /// A writable element over the device's scene (AXDeviceScene.hpp).
  std::shared_ptr<AXWritableElement> platformElement(
      const std::shared_ptr<AXTranslationReference>& translation) override;

  /// The answer the scene gives; nothing when a fault withholds it.
  std::optional<AXPTranslatorResponse> answer(const AXPTranslatorRequest& request) const;
  static std::optional<AXPTranslatorResponse> answer(const std::string& dataPath, const AXPTranslatorRequest& request);

 private:
  std::string dataPath_;
  AXTranslationTransportKind kind_;
  AXAbandonedRequests abandoned_;
};

}  // namespace QZSimulatorAX
