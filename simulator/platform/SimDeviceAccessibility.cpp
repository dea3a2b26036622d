/*
 * Answers an archived accessibility request, JSON text, from a detached thread and hands the reply
 * to the completion on the caller's queue.
 */
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/CoreSimulator.hpp"
#include "platform/ax/AXTranslatorService.hpp"

namespace simplat {

void SimDevice::sendAccessibilityRequestAsync(const std::string& archivedRequest, QueuePtr queue,
                                              std::function<void(std::optional<std::string>)> completion) const {
  // Read before the thread starts, so the thread needs no reference to the device.
  auto dataPath = this->dataPath();
  auto booted = state() == DeviceState::booted;
  // The service answers on a thread of its own, then hands the answer over.
  std::thread([dataPath, booted, archivedRequest, queue, completion] {
    std::optional<std::string> answer;
    if (booted) {
      auto request = nlohmann::json::parse(archivedRequest, nullptr, false);
      if (request.is_object()) {
        auto answered = ax::TranslatorService(dataPath).answer(request);
        // Without an answer the completion never runs; a device not booted gets nullopt.
        if (!answered) return;
        answer = answered->dump();
      }
    }
    queue->async([completion, answer] { completion(answer); });
  }).detach();
}

}  // namespace simplat
