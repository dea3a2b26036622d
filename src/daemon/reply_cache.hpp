// The per-connection reply cache: the reply sent for each request number, so
// a retried request gets its first answer again instead of running twice.
// Keyed by seq alone; bounded, evicting the least recently used entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>

#include "protocol/control.hpp"

namespace plaxon::daemon {

class ReplyCache {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit ReplyCache(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  /// The reply stored for `seq`, which becomes the most recently used; none
  /// when there is none.
  const protocol::Control* find(std::uint64_t seq);

  /// Stores `reply` under `seq`, replacing an older entry and evicting the
  /// least recently used one beyond the capacity.
  void store(std::uint64_t seq, protocol::Control reply);

  std::size_t size() const { return index_.size(); }

 private:
  using Entry = std::pair<std::uint64_t, protocol::Control>;
  std::size_t capacity_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace plaxon::daemon
