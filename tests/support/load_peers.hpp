// Peers that load the daemon's reading of large requests, for the
// end-to-end tests: connections sending 16 MiB requests at full speed, and
// bytes written at a slow link's pace.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon_fixture.hpp"
#include "sockets.hpp"

namespace plaxon::e2e {

/// The bytes of a "list" request frame whose JSON is `size` bytes (a large
/// unknown member makes up the rest), with `seq`.
std::string padded_list_frame(std::uint64_t seq, std::size_t size);

using test::send_all;

/// Clients that each send 16 MiB "list" requests one after another, each
/// once the last was answered, until they go: large frames wait for room
/// to be read all along.
class FullSpeedSenders {
 public:
  FullSpeedSenders(std::vector<Client> clients);
  ~FullSpeedSenders();
  /// Requests answered so far, all clients together.
  std::size_t answered() const { return answered_.load(); }

 private:
  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> answered_{0};
  std::vector<std::thread> threads_;
};

/// Writes `bytes` to `fd` at `rate` bytes a second, `piece` bytes at a time
/// (the last piece may be shorter); false when a write fails.
bool write_paced(int fd, std::string_view bytes, std::size_t rate, std::size_t piece);

}  // namespace plaxon::e2e
