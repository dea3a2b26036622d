// The per-connection reply cache: the reply sent for each request number, so
// a retried request gets its first answer again instead of running twice.
// Keyed by seq alone; bounded in entries and in bytes (the size of each
// reply as written), evicting the least recently used entry.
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
  static constexpr std::size_t kDefaultByteCapacity = 4 * 1024 * 1024;

  explicit ReplyCache(std::size_t capacity = kDefaultCapacity, std::size_t byte_capacity = kDefaultByteCapacity)
      : capacity_(capacity), byte_capacity_(byte_capacity) {}

  /// The reply stored for `seq`, which becomes the most recently used; none
  /// when there is none.
  const protocol::Control* find(std::uint64_t seq);

  /// Stores `reply` (`bytes` long as written) under `seq`, replacing an older
  /// entry, then evicts least recently used entries while either capacity is
  /// passed; the newest entry always stays.
  void store(std::uint64_t seq, protocol::Control reply, std::size_t bytes = 0);

  std::size_t size() const { return index_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::uint64_t seq;
    protocol::Control reply;
    std::size_t bytes;
  };
  std::size_t capacity_;
  std::size_t byte_capacity_;
  std::size_t bytes_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::uint64_t, std::list<Entry>::iterator> index_;
};

}  // namespace plaxon::daemon
