#include "daemon/reply_cache.hpp"

namespace plaxon::daemon {

const protocol::Control* ReplyCache::find(std::uint64_t seq) {
  const auto it = index_.find(seq);
  if (it == index_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->second;
}

void ReplyCache::store(std::uint64_t seq, protocol::Control reply) {
  if (capacity_ == 0) return;
  if (const auto it = index_.find(seq); it != index_.end()) {
    it->second->second = std::move(reply);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.emplace_front(seq, std::move(reply));
  index_[seq] = order_.begin();
  if (index_.size() > capacity_) {
    index_.erase(order_.back().first);
    order_.pop_back();
  }
}

}  // namespace plaxon::daemon
