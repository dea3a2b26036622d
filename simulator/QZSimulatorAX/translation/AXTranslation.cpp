/*
 * Implements the two layers of waiting around a translator request, along with custom actions and
 * the token of a translation object. AXAbandonedRequests bounds a wait by time and counts answers
 * still owed, while AXReadCancellation runs a blocking send on another thread so that its caller
 * can be woken early. Both share their wait state with the answering side through shared pointers,
 * so a late answer still finds live memory.
 */
#include "QZSimulatorAX/translation/AXTranslation.hpp"

#include <algorithm>
#include <thread>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZSimulatorAX {

bool invokeAccessibilityCustomAction(const AXPlatformCustomAction& action) {
  if (action.handler) return action.handler();
  if (!action.hasTarget || !action.selector || !action.targetResponds || !action.classHasMethod) return false;
  // The encoding as the runtime copies it: at most 16 bytes, up to a zero byte.
  auto returns = action.returnType.substr(0, 16);
  returns = returns.substr(0, returns.find('\0'));
  bool passesAction = false;
  // Receiver and selector are the first two entries, so a size of 3 means one real argument.
  if (action.argumentTypes.size() == 3) {
    if (action.argumentTypes[2] != "@") return false;
    passesAction = true;
  } else if (action.argumentTypes.size() != 2) {
    return false;
  }
  if (returns == "B" || returns == "c") return action.call && action.call(passesAction);
  if (returns == "v") {
    if (action.call) action.call(passesAction);
    return true;
  }
  return false;
}

using QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestType;

std::string_view rawValue(AXTranslationTransportKind kind) {
  return kind == AXTranslationTransportKind::bridge ? "bridge" : "coresimulator";
}

std::optional<std::string> AXTranslationObject::bridgeDelegateToken() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void AXTranslationObject::setBridgeDelegateToken(std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string requestKindName(BridgeAXTranslatorRequestType type) {
  return QZSimulatorBridgeProtocol::BridgeAXTranslatorRequestTypes::kindName(static_cast<long long>(type));
}

// One mutex guards the count and the slots of all waits on it, so a time-out and a late completion
// cannot interleave.
struct AXAbandonedState {
  mutable std::mutex mutex;
  std::int64_t outstanding = 0;
};

std::shared_ptr<AXAbandonedState> AXAbandonedRequests::makeState() { return std::make_shared<AXAbandonedState>(); }

std::int64_t AXAbandonedRequests::outstanding() const {
  std::lock_guard lock(state_->mutex);
  return state_->outstanding;
}

std::optional<AXPTranslatorResponse> AXAbandonedRequests::wait(double within,
                                                               const std::function<void(Complete)>& start) {
  struct Slot {
    std::condition_variable signal;
    // The outer optional tells that the completion ran; the inner one is its answer, which may
    // itself be nothing.
    std::optional<std::optional<AXPTranslatorResponse>> answer;
    bool abandoned = false;
  };
  auto slot = std::make_shared<Slot>();
  auto state = state_;
  // Started before the lock is taken, so a completion called directly inside `start` does not
  // deadlock.
  start([slot, state](std::optional<AXPTranslatorResponse> answer) {
    std::lock_guard lock(state->mutex);
    slot->answer = std::move(answer);
    if (slot->abandoned) --state->outstanding;
    slot->signal.notify_all();
  });
  std::unique_lock lock(state->mutex);
  // A negative time-out becomes 0, and the cap of one year keeps huge values from overflowing the
  // clock arithmetic.
  auto limit = std::chrono::duration<double>(std::clamp(within, 0.0, 86400.0 * 365));
  if (slot->signal.wait_for(lock, limit, [&] { return slot->answer.has_value(); })) return *slot->answer;
  // Still under the lock, so a later completion sees the flag and takes the count back down: two
  // time-outs give 2, one late answer leaves 1.
  slot->abandoned = true;
  ++state->outstanding;
  return std::nullopt;
}

void AXReadCancellation::cancel() {
  std::vector<std::shared_ptr<Waiter>> taken;
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // Taking the list out lets the waiters be locked after `mutex_` is released; the two kinds of
    // lock are never held together.
    taken.swap(waiting_);
  }
  for (const auto& waiter : taken) {
    std::lock_guard lock(waiter->mutex);
    waiter->signalled = true;
    waiter->signal.notify_all();
  }
}

std::optional<AXPTranslatorResponse> AXReadCancellation::wait(
    const std::function<std::optional<AXPTranslatorResponse>()>& send) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that registers the waiter, so a cancel cannot slip in between
    // and leave it unwoken.
    if (cancelled_) throw QZControlCore::CancellationError();
    waiting_.push_back(waiter);
  }
  // A cancelled wait returns while this thread is still sending, so whatever `send` refers to must
  // outlive the call.
  std::thread([waiter, send] {
    std::optional<AXPTranslatorResponse> answer;
    try {
      answer = send();
    } catch (...) {}
    std::lock_guard lock(waiter->mutex);
    waiter->answer = std::move(answer);
    waiter->signalled = true;
    waiter->signal.notify_all();
  }).detach();
  std::unique_lock lock(waiter->mutex);
  // The send's own time-out bounds the wait.
  waiter->signal.wait(lock, [&] { return waiter->signalled; });
  auto answer = waiter->answer;
  lock.unlock();
  {
    std::lock_guard guard(mutex_);
    std::erase(waiting_, waiter);
    // Checked again because an answer and a cancel can arrive together; the cancel wins.
    if (cancelled_) throw QZControlCore::CancellationError();
  }
  return answer;
}

}  // namespace QZSimulatorAX
