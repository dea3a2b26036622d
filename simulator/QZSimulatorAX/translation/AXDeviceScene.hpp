// The translator's view of a device's accessibility scenes (the files the
// device's apps publish under data/simplat/ax). Requests are answered by the
// device's own translator service (platform/ax/AXTranslatorService.hpp),
// archived there and back as over the service's connection, so both paths
// give the same answers; an app whose scene says it is not responding
// leaves its requests unanswered.
//
// AXScenePlatformElement is the writable platform element of one scene
// element: its action words are its actions ("press" AXPress, "scroll-up"
// AXScrollUpByPage, …), words "custom:NAME" its custom actions (performed
// by the platform's rules for the binding the scene gives them), and every
// write runs the scene's action under the scene lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorAX/translation/AXTranslation.hpp"

namespace QZSimulatorAX {

namespace AXDeviceScene {
/// True when the device has published at least one scene.
bool present(const std::string& dataPath);
/// The answer from the scenes; nothing when the request goes unanswered.
std::optional<AXPTranslatorResponse> answer(const std::string& dataPath, const AXPTranslatorRequest& request);
/// The writable element of a scene element; nothing when the scene no
/// longer has it.
std::shared_ptr<AXWritableElement> platformElement(const std::string& dataPath, std::int32_t pid,
                                                   std::uint64_t objectID);
}  // namespace AXDeviceScene

class AXScenePlatformElement final : public AXWritableElement {
 public:
  AXScenePlatformElement(std::string dataPath, std::int32_t pid, std::uint64_t objectID)
      : dataPath_(std::move(dataPath)), pid_(pid), objectID_(objectID) {}

  std::vector<std::string> axCustomActionNames() override;
  std::vector<std::string> axActionNames() override;
  void axSetBridgeDelegateToken(const std::optional<std::string>& token) override { token_ = token; }
  bool axPerformPress() override;
  bool axPerformCustomAction(const std::string& name) override;
  void axScroll(AccessibilityScrollDirection direction) override;
  void axSetValue(const std::optional<std::string>& value) override;

  const std::optional<std::string>& bridgeDelegateToken() const { return token_; }

 private:
  std::vector<std::string> actionWords() const;
  std::string dataPath_;
  std::int32_t pid_;
  std::uint64_t objectID_;
  std::optional<std::string> token_;
};

}  // namespace QZSimulatorAX
