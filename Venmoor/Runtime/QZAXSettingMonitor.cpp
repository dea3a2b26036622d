// Device setting change notifications over the guest's Darwin notify calls:
// each setting's change is posted under the name its library variable
// holds, and a monitor calls its handler (on a queue of its own, so no run
// loop has to run for it) for every later post until it is invalidated.
#include <mutex>

#include "Venmoor/Runtime/QZAXRuntime.hpp"
#include "Venmoor/platform/DarwinNotify.hpp"

namespace VenmoorRuntime {

std::string QZAXSettingNotificationName(unsigned setting) {
  switch (setting) {
    case 0:
      return "com.apple.accessibility.reduce.motion.status";
    case 1:
      return "com.apple.accessibility.enhance.background.contrast.status";
    case 2:
      return "com.apple.accessibility.button.shapes.status";
    default:
      return "com.apple.accessibility.darken.system.colors.status";
  }
}

void QZAXPostSettingChange(unsigned setting) { VenmoorPlatform::notifyPost(QZAXSettingNotificationName(setting)); }

namespace {

class DarwinSettingMonitor : public QZAXDeviceSettingMonitor {
 public:
  DarwinSettingMonitor(const std::vector<std::string>& names, std::function<void()> handler)
      : state_(std::make_shared<State>()), queue_("QZAXDarwinSettingMonitor") {
    state_->handler = std::move(handler);
    for (const auto& name : names) {
      int token = 0;
      std::weak_ptr<State> weak = state_;
      if (VenmoorPlatform::notifyRegisterDispatch(name, &token, &queue_, [weak](int) {
            auto state = weak.lock();
            if (!state) return;
            std::function<void()> handler;
            {
              std::lock_guard guard(state->lock);
              handler = state->handler;
            }
            if (handler) handler();
          }) == VenmoorPlatform::NOTIFY_STATUS_OK)
        tokens_.push_back(token);
    }
  }
  ~DarwinSettingMonitor() override { invalidate(); }

  void invalidate() override {
    for (int token : tokens_) VenmoorPlatform::notifyCancel(token);
    tokens_.clear();
    std::lock_guard guard(state_->lock);
    state_->handler = nullptr;
  }

 private:
  struct State {
    std::mutex lock;
    std::function<void()> handler;
  };
  std::shared_ptr<State> state_;
  VenmoorPlatform::SerialQueue queue_;
  std::vector<int> tokens_;
};

}  // namespace

std::shared_ptr<QZAXDeviceSettingMonitor> QZAXMakeDarwinSettingMonitor(std::vector<std::string> names,
                                                                       std::function<void()> handler) {
  return std::make_shared<DarwinSettingMonitor>(names, std::move(handler));
}

}  // namespace VenmoorRuntime
