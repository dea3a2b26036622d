// The bodies of "fs_list", "fs_read" and "fs_match": each runs its blocking
// work on the blocking pool and answers on the connection's queue; a read
// also sends its bytes as "F" chunks after the "fs_file" reply. OpenRoots
// is the set of workspace roots a connection has opened, which reads are
// confined to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "files/file_index.hpp"
#include "files/replies.hpp"
#include "protocol/control_requests.hpp"

namespace plaxon::files {

class OpenRoots {
 public:
  void add(const std::filesystem::path& canonical_root);
  std::vector<std::filesystem::path> list() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> roots_;
};

/// Splits read data into "F" chunks of at most 65,519 bytes (one empty
/// chunk for no data) and sends them until the queue refuses one.
void send_file_chunks(const Replies& replies, std::uint64_t seq, std::uint64_t start, std::string_view data);

boost::asio::awaitable<void> fs_list_body(protocol::control::FsList request, std::uint64_t listing_seq, Replies replies,
                                          std::shared_ptr<OpenRoots> roots);
boost::asio::awaitable<void> fs_read_body(protocol::control::FsRead request, Replies replies,
                                          std::shared_ptr<OpenRoots> roots);
/// `index` is the watched root's index, or null when the root has no watch.
boost::asio::awaitable<void> fs_match_body(protocol::control::FsMatch request, std::shared_ptr<FileIndex> index,
                                           Replies replies, std::shared_ptr<OpenRoots> roots);

}  // namespace plaxon::files
