/*
 * Serves a connection's file, search, git and upload requests by passing them to the files and git
 * code. Listing, reading, matching, searching and git work is spawned as separate tasks that reply
 * through callbacks built by replies_of(), while uploads and cancels are answered before their
 * handler returns. The connection shares its set of opened roots with the file tasks, and its
 * search registry links a running search to a later cancel. Handlers copy the request's seq before
 * moving the request away, since replies and shortage refusals still need it.
 */
#include "daemon/workspace_requests.hpp"

#include <exception>
#include <new>

#include <fmt/core.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/task_end.hpp"
#include "base/shortage.hpp"
#include "daemon/dispatcher.hpp"
#include "files/fs_watch.hpp"
#include "files/requests.hpp"
#include "files/search_request.hpp"
#include "files/upload_requests.hpp"
#include "git/requests.hpp"
#include "paths/paths.hpp"
#include "subscriptions/resource.hpp"
#include "subscriptions/resource_key.hpp"

namespace plaxon::daemon {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

files::Replies replies_of(Connection& c) {
  files::Replies r;
  // The callbacks capture copies of the senders and not the connection, so a task can call them
  // without holding a reference to it.
  OutboundSender queue = c.queue;
  async::Sender<InboxItem> inbox = c.inbox_sender;
  r.control = [queue](Control reply) { return queue.send(std::move(reply)); };
  r.event = [queue](protocol::Event event) { return queue.send(std::move(event)); };
  r.chunk = [queue](protocol::FileChunk chunk) { return queue.send(std::move(chunk)); };
  // Lets a task see that its work has no taker: one closed end, queue or inbox, is enough.
  r.open = [queue, inbox] { return queue.is_open() && inbox.is_open(); };
  return r;
}

std::shared_ptr<files::OpenRoots> roots_of(Connection& c) {
  // Made on first use. Tasks get the same shared object, so a root noted by note_open_root() later
  // also reaches a task already running.
  if (!c.open_roots) c.open_roots = std::make_shared<files::OpenRoots>();
  return c.open_roots;
}

// The current seq of the root's file-system resource, 0 without one.
std::uint64_t listing_seq(Connection& c, const std::string& root) {
  if (!c.daemon.resources) return 0;
  auto key = subscriptions::resolve_watch_root(root);
  if (!key) return 0;
  auto entry = c.daemon.resources->find(key->fs_key);
  if (!entry || entry->kind != subscriptions::ResourceKind::fs) return 0;
  // The seq belongs to state that the resource's own mutex guards; finding the entry does not take
  // that lock here.
  std::lock_guard lock(entry->resource->mutex);
  return entry->resource->state.seq;
}

std::shared_ptr<files::FileIndex> index_for(Connection& c, const std::string& root) {
  // Without a resource table, a resolvable root or an index, the match runs with what may be a
  // null index.
  if (!c.daemon.resources) return nullptr;
  auto key = subscriptions::resolve_watch_root(root);
  if (!key) return nullptr;
  return files::find_fs_index(*c.daemon.resources, key->root);
}

}  // namespace

void note_open_root(Connection& c, const std::string& fs_key) {
  // Keys of other kinds of resource are ignored; for file-system keys, the rest after the prefix
  // is the root's path.
  if (!fs_key.starts_with(subscriptions::kFsPrefix)) return;
  roots_of(c)->add(std::filesystem::path(fs_key.substr(subscriptions::kFsPrefix.size())));
}

asio::awaitable<void> on_fs_list(Connection& c, ctl::FsList request) {
  // Read before the listing task starts, so the number does not run ahead of the listing it is
  // sent with.
  const std::uint64_t number = listing_seq(c, request.root);
  auto executor = co_await asio::this_coro::executor;
  const auto seq = request.seq;
  asio::co_spawn(executor, files::fs_list_body(std::move(request), number, replies_of(c), roots_of(c)),
                 RefuseShortage{c.queue, seq, "a workspace request"});
}

asio::awaitable<void> on_fs_read(Connection& c, ctl::FsRead request) {
  auto executor = co_await asio::this_coro::executor;
  const auto seq = request.seq;
  asio::co_spawn(executor, files::fs_read_body(std::move(request), replies_of(c), roots_of(c)),
                 RefuseShortage{c.queue, seq, "a workspace request"});
}

asio::awaitable<void> on_fs_match(Connection& c, ctl::FsMatch request) {
  // Looked up while request.root is still intact; the request is moved into the task below.
  auto index = index_for(c, request.root);
  auto executor = co_await asio::this_coro::executor;
  const auto seq = request.seq;
  asio::co_spawn(executor, files::fs_match_body(std::move(request), std::move(index), replies_of(c), roots_of(c)),
                 RefuseShortage{c.queue, seq, "a workspace request"});
}

asio::awaitable<void> on_fs_search(Connection& c, ctl::FsSearch request) {
  // Made by the first search, so on_cancel() must allow for a connection that has none.
  if (!c.searches) c.searches = std::make_shared<subscriptions::CancelRegistry>();
  auto token = std::make_shared<files::CancelToken>();
  auto signal = files::make_cancel_signal(token);
  subscriptions::CancelRegistry::Signal held;
  // A numbered search is entered before its task is spawned, so a cancel that follows finds it.
  // One without a number cannot be named by a cancel, so its signal goes along with the task
  // instead.
  if (request.seq)
    c.searches->enter(*request.seq, std::move(signal));
  else
    held = std::move(signal);
  auto executor = co_await asio::this_coro::executor;
  const auto seq = request.seq;
  asio::co_spawn(executor,
                 files::run_search(std::move(request), std::move(token), std::move(held), replies_of(c), c.searches,
                                   c.daemon.searches, roots_of(c)),
                 RefuseShortage{c.queue, seq, "a workspace request"});
}

asio::awaitable<void> on_git(Connection& c, Control request) {
  auto executor = co_await asio::this_coro::executor;
  // The request may be any of several kinds, so its seq is read through the common helper before
  // the move.
  const auto seq = protocol::request_seq(request);
  asio::co_spawn(executor, git::git_request_body(std::move(request), replies_of(c)),
                 RefuseShortage{c.queue, seq, "a workspace request"});
}

asio::awaitable<void> on_cancel(Connection& c, ctl::Cancel request) {
  // The reply is Ok whether or not a search with that number was still running, so a cancel that
  // comes too late is no error.
  if (c.searches) c.searches->cancel(request.request);
  send_control_reply(c, request.seq, Control(ctl::Ok{request.seq}));
  co_return;
}

asio::awaitable<void> on_upload_open(Connection& c, ctl::UploadOpen request) {
  const auto seq = request.seq;
  std::optional<std::filesystem::path> scratch;
  // A "temp:" destination goes to a scratch directory of a live session; other destinations need a
  // workspace root.
  if (request.dest.starts_with("temp:")) {
    if (!request.session) {
      send_control_reply(
          c, seq, protocol::make_error_reply(seq, ErrorCode::denied, "a temp: upload must name its session", false));
      co_return;
    }
    auto handle = c.daemon.services.registry->resolve_now(*request.session);
    if (!handle) {
      send_control_reply(c, seq,
                         protocol::make_error_reply(seq, ErrorCode::no_such_session,
                                                    fmt::format("no such session: {}", *request.session), false));
      co_return;
    }
    // Built from the resolved id, not the name in the request: for a session whose id is 7 the
    // last part is session-7, however the client named it.
    scratch =
        paths::socket_dir(paths::Environment::current()) / paths::kScratchDir / fmt::format("session-{}", handle->id);
  } else if (!request.root) {
    send_control_reply(
        c, seq,
        protocol::make_error_reply(seq, ErrorCode::denied, "a project upload must name its workspace root", false));
    co_return;
  }
  // An empty scratch tells the opener that this is a project upload.
  auto opening = files::upload_open_reply(c.daemon.uploads, std::move(request), std::move(scratch));
  send_control_reply(c, seq, co_await std::move(opening));
}

asio::awaitable<void> on_upload_commit(Connection& c, ctl::UploadCommit request) {
  const auto seq = request.seq;
  auto committing = files::upload_commit_reply(c.daemon.uploads, std::move(request));
  send_control_reply(c, seq, co_await std::move(committing));
}

asio::awaitable<void> on_upload_abort(Connection& c, ctl::UploadAbort request) {
  const auto seq = request.seq;
  auto aborting = files::upload_abort_reply(c.daemon.uploads, std::move(request));
  send_control_reply(c, seq, co_await std::move(aborting));
}

// Both the chunk and the connection are references used across the await, so the caller must keep
// them alive until this returns.
asio::awaitable<bool> handle_upload_chunk(const protocol::UploadChunk& chunk, Connection& c) {
  // A missing upload table is answered like a capability that was not granted: the connection is
  // ended with an error, and false tells the caller to close.
  if (!c.client.granted("upload") || !c.daemon.uploads) {
    c.end_with_error("the upload capability was not negotiated", ErrorCode::denied);
    co_return false;
  }
  auto writing = files::upload_chunk_reply(c.daemon.uploads, chunk);
  // The write is awaited here and not spawned, so the chunk's reply is queued before the caller
  // goes on.
  c.queue.send(co_await std::move(writing));
  co_return true;
}

}  // namespace plaxon::daemon
