#include "files/blocking.hpp"

namespace plaxon::files {

boost::asio::thread_pool& blocking_pool() {
  // Searches hold at most 8 threads; the rest serve listings, reads,
  // matches and index slices.
  static boost::asio::thread_pool pool(kBlockingThreads);
  return pool;
}

}  // namespace plaxon::files
