#include "files/blocking.hpp"

#include "async/lanes.hpp"

namespace plaxon::files {

boost::asio::io_context& blocking_pool() {
  // Searches hold at most 8 threads; the rest serve listings, reads,
  // matches and index slices.
  static async::ThreadPool pool(kBlockingThreads);
  return pool.context();
}

}  // namespace plaxon::files
