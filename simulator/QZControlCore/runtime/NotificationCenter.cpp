/*
 * Stores handlers by token under one lock and delivers each post from a snapshot of the matching
 * ones.
 */
#include "QZControlCore/runtime/NotificationCenter.hpp"

#include <vector>

namespace QZControlCore {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center;
  return center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Handler handler) {
  std::lock_guard guard(lock_);
  Token token = next_++;
  observers_.emplace(token, Observer{std::move(name), std::make_shared<Handler>(std::move(handler))});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard guard(lock_);
  observers_.erase(token);
}

void NotificationCenter::post(const std::string& name, const std::any& object) {
  // Shared ownership keeps a copied handler alive if its observer is removed during the post, so
  // it may still run after removeObserver() returns. Handlers may add or remove observers
  // themselves, as the lock is free by then.
  std::vector<std::shared_ptr<Handler>> matching;
  {
    std::lock_guard guard(lock_);
    for (const auto& [token, observer] : observers_) {
      if (observer.name == name) matching.push_back(observer.handler);
    }
  }
  for (const auto& handler : matching) (*handler)(object);
}

}  // namespace QZControlCore
