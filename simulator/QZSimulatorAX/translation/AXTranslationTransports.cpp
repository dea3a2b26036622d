#include "QZSimulatorAX/translation/AXTranslationTransports.hpp"

#include "QZSimulatorAX/translation/AXTranslationWire.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/ax/AXScene.hpp"

namespace QZSimulatorAX {

using QZSimulatorControl::SimulatorXPCChannel;

namespace {

constexpr std::string_view customPrefix = "custom:";

/// A scene element's writes: its action words are its actions ("press"
/// AXPress, "scroll-up" AXScrollUpByPage, …, "custom:NAME" a custom action),
/// run under the scene lock.
class ScenePlatformElement final : public AXWritableElement {
 public:
  ScenePlatformElement(std::string dataPath, std::int32_t pid, std::uint64_t objectID)
      : scenes_(std::move(dataPath)), pid_(pid), objectID_(objectID) {}

  std::vector<std::string> axCustomActionNames() override {
    std::vector<std::string> names;
    for (const auto& word : words())
      if (word.starts_with(customPrefix)) names.push_back(word.substr(customPrefix.size()));
    return names;
  }
  std::vector<std::string> axActionNames() override {
    std::vector<std::string> names;
    for (const auto& word : words())
      for (const auto& [scene, platform] : standardActions())
        if (word == scene) names.push_back(platform);
    return names;
  }
  void axSetBridgeDelegateToken(const std::optional<std::string>&) override {}
  bool axPerformPress() override { return scenes_.perform(pid_, objectID_, "press"); }
  bool axPerformCustomAction(const std::string& name) override {
    return scenes_.perform(pid_, objectID_, std::string(customPrefix) + name);
  }
  void axScroll(AccessibilityScrollDirection direction) override {
    scenes_.perform(pid_, objectID_, standardActions()[1 + static_cast<int>(direction)].first);
  }
  void axSetValue(const std::optional<std::string>& value) override {
    scenes_.setValue(pid_, objectID_, value ? nlohmann::json(*value) : nlohmann::json(nullptr));
  }

 private:
  /// Press, then the scroll actions in the order of AccessibilityScrollDirection.
  static const std::vector<std::pair<std::string, std::string>>& standardActions() {
    static const std::vector<std::pair<std::string, std::string>> table{
        {"press", "AXPress"},
        {"scroll-up", "AXScrollUpByPage"},
        {"scroll-down", "AXScrollDownByPage"},
        {"scroll-left", "AXScrollLeftByPage"},
        {"scroll-right", "AXScrollRightByPage"},
        {"scroll-to-visible", "AXScrollToVisible"},
    };
    return table;
  }
  std::vector<std::string> words() const {
    auto scene = scenes_.read(pid_);
    const auto* element = scene ? simplat::ax::find(scene->root, objectID_) : nullptr;
    std::vector<std::string> out;
    if (element)
      for (const auto& [word, effects] : element->actions) out.push_back(word);
    return out;
  }

  simplat::ax::SceneDirectory scenes_;
  std::int32_t pid_;
  std::uint64_t objectID_;
};

std::shared_ptr<AXWritableElement> scenePlatformElement(const std::string& dataPath,
                                                        const std::shared_ptr<AXTranslationReference>& translation) {
  if (!translation) return nullptr;
  auto scene = simplat::ax::SceneDirectory(dataPath).read(translation->pid());
  if (!scene || !simplat::ax::find(scene->root, translation->objectID())) return nullptr;
  return std::make_shared<ScenePlatformElement>(dataPath, translation->pid(), translation->objectID());
}

}  // namespace

CoreSimulatorAXTranslationTransport::CoreSimulatorAXTranslationTransport(std::shared_ptr<simplat::SimDevice> device)
    : device_(std::move(device)),
      completionQueue_(
          QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.accessibility_translator.callback")) {}

std::optional<AXPTranslatorResponse> CoreSimulatorAXTranslationTransport::send(const AXPTranslatorRequest& request,
                                                                               double timeout) {
  auto archived = AXTranslationWire::archive(request);
  return abandoned_.wait(timeout, [&](AXAbandonedRequests::Complete complete) {
    device_->sendAccessibilityRequestAsync(archived, completionQueue_,
                                           [complete](std::optional<std::string> response) {
                                             complete(response ? AXTranslationWire::unarchiveResponse(*response)
                                                               : std::nullopt);
                                           });
  });
}

std::shared_ptr<AXWritableElement> CoreSimulatorAXTranslationTransport::platformElement(
    const std::shared_ptr<AXTranslationReference>& translation) {
  return scenePlatformElement(device_->dataPath(), translation);
}

std::shared_ptr<CoreSimulatorBridgeAXTranslationTransport> CoreSimulatorBridgeAXTranslationTransport::make(
    QZSimulatorControl::SimulatorXPCConnector connector, std::string dataPath) {
  return std::shared_ptr<CoreSimulatorBridgeAXTranslationTransport>(
      new CoreSimulatorBridgeAXTranslationTransport(std::move(connector), std::move(dataPath)));
}

std::shared_ptr<AXWritableElement> CoreSimulatorBridgeAXTranslationTransport::platformElement(
    const std::shared_ptr<AXTranslationReference>& translation) {
  return scenePlatformElement(dataPath_, translation);
}

CoreSimulatorBridgeAXTranslationTransport::CoreSimulatorBridgeAXTranslationTransport(
    QZSimulatorControl::SimulatorXPCConnector connector, std::string dataPath)
    : connector_(std::move(connector)),
      dataPath_(std::move(dataPath)),
      queue_(QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.accessibility_translator.bridge")) {}

std::shared_ptr<SimulatorXPCChannel> CoreSimulatorBridgeAXTranslationTransport::connectedChannel() {
  std::lock_guard lock(lock_);
  if (channel_) return channel_;
  auto channel = SimulatorXPCChannel::make(connector_.connect(accessibilityServiceName), queue_);
  std::weak_ptr<CoreSimulatorBridgeAXTranslationTransport> weakSelf = shared_from_this();
  std::weak_ptr<SimulatorXPCChannel> weakChannel = channel;
  channel->activate([weakSelf, weakChannel](const QZSimulatorControl::SimulatorXPCEvent& event) {
    if (event.kind != QZSimulatorControl::SimulatorXPCEvent::Kind::invalidated) return;
    auto self = weakSelf.lock();
    auto held = weakChannel.lock();
    if (self && held) self->discard(held);
  });
  channel_ = channel;
  return channel;
}

void CoreSimulatorBridgeAXTranslationTransport::discard(const std::shared_ptr<SimulatorXPCChannel>& channel) {
  std::lock_guard lock(lock_);
  if (channel_ == channel) channel_.reset();
}

std::optional<AXPTranslatorResponse> CoreSimulatorBridgeAXTranslationTransport::send(
    const AXPTranslatorRequest& request, double timeout) {
  auto message = AXTranslationWire::message(request);
  std::shared_ptr<SimulatorXPCChannel> channel;
  try {
    channel = connectedChannel();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::weak_ptr<CoreSimulatorBridgeAXTranslationTransport> weakSelf = shared_from_this();
  return abandoned_.wait(timeout, [&](AXAbandonedRequests::Complete complete) {
    channel->request(message, [weakSelf, channel, complete](SimulatorXPCChannel::Reply reply) {
      if (!reply) {
        // The next send connects again.
        if (auto self = weakSelf.lock()) self->discard(channel);
        complete(std::nullopt);
        return;
      }
      auto data = AXTranslationWire::payload(*reply, "AXPTranslatorResponse", "translatorResponse");
      complete(data ? AXTranslationWire::unarchiveResponse(std::string(data->begin(), data->end())) : std::nullopt);
    });
  });
}

}  // namespace QZSimulatorAX
