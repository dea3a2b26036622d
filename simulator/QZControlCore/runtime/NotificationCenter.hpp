// An in-process notification centre: observers register a handler for a
// notification name; a post calls every matching handler synchronously on
// the posting thread, outside the centre's lock.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace QZControlCore {

class NotificationCenter {
 public:
  using Token = std::uint64_t;
  using Handler = std::function<void(const std::any& object)>;

  /// The process's default centre.
  static NotificationCenter& defaultCenter();

  Token addObserver(std::string name, Handler handler);
  /// Removing an unknown or already removed token does nothing.
  void removeObserver(Token token);
  void post(const std::string& name, const std::any& object);

 private:
  struct Observer {
    std::string name;
    std::shared_ptr<Handler> handler;
  };
  std::mutex lock_;
  std::map<Token, Observer> observers_;
  Token next_ = 1;
};

}  // namespace QZControlCore
