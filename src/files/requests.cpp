/*
 * Answers workspace requests to list, read and match files. Each body moves its request into a job
 * for run_blocking, awaits the outcome and sends the reply through Replies. The bodies share an
 * OpenRoots: successful listings and matches with a valid root add to it, and reads are allowed
 * only inside what it holds.
 */
#include "files/requests.hpp"

#include <algorithm>

#include "files/blocking.hpp"
#include "files/fuzzy.hpp"
#include "files/listing.hpp"
#include "files/workspace.hpp"
#include "protocol/payload.hpp"

namespace plaxon::files {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

Control denied(std::optional<std::uint64_t> re, const Error& error) {
  return protocol::make_error_reply(re, ErrorCode::denied, error.to_string(), false);
}
Control internal(std::optional<std::uint64_t> re, const std::string& what) {
  return protocol::make_error_reply(re, ErrorCode::internal, what, true);
}

}  // namespace

void OpenRoots::add(const std::filesystem::path& root) {
  std::lock_guard lock(mutex_);
  // Repeated requests for one root leave a single entry, so the list grows with distinct roots and
  // not with requests.
  if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
}

std::vector<std::filesystem::path> OpenRoots::list() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the file access that follows runs without the lock.
  return roots_;
}

void send_file_chunks(const Replies& replies, std::uint64_t seq, std::uint64_t start, std::string_view data) {
  std::size_t p = 0;
  // The body runs at least once, so an empty range still sends one empty chunk marked last.
  do {
    const std::size_t n = std::min(protocol::kMaxFileChunkData, data.size() - p);
    protocol::FileChunk chunk;
    chunk.seq = seq;
    chunk.offset = start + p;
    // With a chunk limit of 4, 10 bytes go out as 4, 4 and 2, and the third is last because 8 + 4
    // >= 10. Exactly 8 bytes end with the second chunk, with no empty one after it.
    chunk.last = p + protocol::kMaxFileChunkData >= data.size();
    chunk.data.assign(data.begin() + static_cast<std::ptrdiff_t>(p), data.begin() + static_cast<std::ptrdiff_t>(p + n));
    if (!replies.chunk(std::move(chunk)) || p + n >= data.size()) return;
    p += n;
  } while (true);
}

asio::awaitable<void> fs_list_body(ctl::FsList request, std::uint64_t listing_seq, Replies replies,
                                   std::shared_ptr<OpenRoots> roots) {
  // Taken before request is moved into the job, since every reply needs it.
  const auto re = request.seq;
  auto work = run_blocking<Result<std::vector<protocol::PathListing>>>([request = std::move(request), roots] {
    auto listed = list_paths(request.root, request.paths, request.after);
    if (listed) {
      // Runs only after a successful listing, and adds the validated path because read_file_range
      // compares canonical paths.
      if (auto root = validate_workspace_root(request.root)) roots->add(*root);
    }
    return listed;
  });
  auto result = co_await std::move(work);
  // The outer result fails when the job itself did, the inner one when the listing was refused.
  if (!result) co_return (void) replies.control(internal(re, result.error()));
  if (!*result) co_return (void) replies.control(denied(re, result->error()));
  replies.control(Control(ctl::FsListed{listing_seq, std::move(**result), re}));
}

asio::awaitable<void> fs_read_body(ctl::FsRead request, Replies replies, std::shared_ptr<OpenRoots> roots) {
  const auto re = request.seq;
  auto work = run_blocking<Result<FileRange>>([request = std::move(request), roots] {
    return read_file_range(request.path, request.offset, request.length, roots->list());
  });
  auto result = co_await std::move(work);
  if (!result) co_return (void) replies.control(internal(re, result.error()));
  if (!*result) co_return (void) replies.control(denied(re, result->error()));
  FileRange& range = **result;
  ctl::FsFile reply;
  reply.size = range.size;
  reply.offset = range.offset;
  reply.length = range.data.size();
  reply.truncated = range.truncated;
  reply.mtime = range.mtime;
  reply.re = re;
  // The description goes first, and if it is refused the connection has gone and no chunks are
  // sent.
  if (!replies.control(Control(std::move(reply)))) co_return;
  send_file_chunks(replies, re.value_or(0), range.offset, range.data);
}

asio::awaitable<void> fs_match_body(ctl::FsMatch request, std::shared_ptr<FileIndex> index, Replies replies,
                                    std::shared_ptr<OpenRoots> roots) {
  const auto re = request.seq;
  auto work = run_blocking<MatchResult>([request = std::move(request), index, roots] {
    // The root is added even when there is no index yet, so files under it can be read already. An
    // invalid root is just not added and causes no error reply.
    if (auto root = validate_workspace_root(request.root)) roots->add(*root);
    if (!index) return MatchResult{};
    return match_files(request.query, request.limit, *index);
  });
  auto result = co_await std::move(work);
  if (!result) co_return (void) replies.control(internal(re, result.error()));
  replies.control(Control(ctl::FsMatched{std::move(result->paths), result->coverage, re}));
}

}  // namespace plaxon::files
