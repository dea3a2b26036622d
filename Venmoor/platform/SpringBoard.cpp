/*
 * Keeps the simulated lock screen's state and its knobs in one JSON store, read afresh on every
 * call, so an edit of the file counts from the next call. Lock and unlock share one path: each may
 * raise on the caller's thread, then leaves the change to a detached thread. A status read right
 * after a request can therefore still show the old state.
 */
#include "Venmoor/platform/SpringBoard.hpp"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "Venmoor/platform/DarwinNotify.hpp"
#include "Venmoor/platform/ServiceStore.hpp"

namespace VenmoorPlatform::SpringBoard {

namespace {

const char* storeFile = "lockscreen.json";

// On unless the store holds a literal false: an unreadable store, an absent key or a non-boolean
// such as 0 gives true.
bool knob(const char* name) {
  auto store = readStore(storeFile).value_or(nlohmann::json::object());
  auto found = store.find(name);
  return found == store.end() || !found->is_boolean() || found->get<bool>();
}

// SpringBoard changes the state on its own thread a moment after the
// request, then announces it.
void change(bool locked, std::function<void()> completion) {
  std::thread([locked, completion = std::move(completion)] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (knob("applies")) {
      // Stored before the post, so that an observer woken by it can read the new state.
      updateStore(storeFile, [&](nlohmann::json& store) { store["locked"] = locked; });
      notifyPost(lockStateNotification);
    }
    if (completion) completion();
  }).detach();
}

}  // namespace

bool serverPortAvailable() { return knob("serverPort"); }

std::optional<LockStatus> lockStatus() {
  auto store = readStore(storeFile);
  if (!store) return std::nullopt;
  auto flag = [&](const char* name) -> std::optional<bool> {
    auto found = store->find(name);
    // An absent key means false, but a value of another type voids the whole status.
    if (found == store->end()) return false;
    if (!found->is_boolean()) return std::nullopt;
    return found->get<bool>();
  };
  auto locked = flag("locked"), passcode = flag("passcode");
  if (!locked || !passcode) return std::nullopt;
  return LockStatus{*locked, *passcode};
}

void lockDevice(std::function<void()> completion) {
  raiseWhenAsked(storeFile, "lockDeviceAnimated:withCompletion:");
  // The lock still happens; change() skips an empty completion.
  if (!knob("lockCompletes")) completion = nullptr;
  change(true, std::move(completion));
}

void invalidateLockScreenService() { raiseWhenAsked(storeFile, "invalidate"); }

void unlockDevice() {
  raiseWhenAsked(storeFile, "unlockDevice");
  change(false, nullptr);
}

}  // namespace VenmoorPlatform::SpringBoard
