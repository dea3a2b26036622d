/*
 * A list keeps the replies in order of use and a map leads from each seq to its list entry, so
 * neither lookup nor eviction searches the list.
 */
#include "daemon/reply_cache.hpp"

namespace plaxon::daemon {

const protocol::Control* ReplyCache::find(std::uint64_t seq) {
  const auto it = index_.find(seq);
  if (it == index_.end()) return nullptr;
  // Splicing moves the node itself, so the iterator in the index stays valid.
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->reply;
}

void ReplyCache::store(std::uint64_t seq, protocol::Control reply, std::size_t bytes) {
  if (capacity_ == 0) return;
  if (const auto it = index_.find(seq); it != index_.end()) {
    bytes_ -= it->second->bytes;
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.push_front(Entry{seq, std::move(reply), bytes});
  index_[seq] = order_.begin();
  bytes_ += bytes;
  while (index_.size() > 1 && (index_.size() > capacity_ || bytes_ > byte_capacity_)) {
    bytes_ -= order_.back().bytes;
    index_.erase(order_.back().seq);
    order_.pop_back();
  }
}

}  // namespace plaxon::daemon
