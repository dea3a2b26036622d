// The dispatcher's arms for the workspace requests: "fs_list", "fs_read",
// "fs_match", "fs_search" and the git requests start a task of their own
// that answers later; the upload requests and "cancel" are answered here.
// Upload chunks ("U" frames) of the control channel also come here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/connection_state.hpp"
#include "protocol/control.hpp"

namespace plaxon::daemon {

// The dispatcher's rows reach these arms. "fs_list", "fs_read", "fs_match",
// "fs_search" and the git requests start a task that answers later.
boost::asio::awaitable<void> on_fs_list(Connection& c, protocol::control::FsList request);
boost::asio::awaitable<void> on_fs_read(Connection& c, protocol::control::FsRead request);
boost::asio::awaitable<void> on_fs_match(Connection& c, protocol::control::FsMatch request);
boost::asio::awaitable<void> on_fs_search(Connection& c, protocol::control::FsSearch request);
/// Any of the five git requests.
boost::asio::awaitable<void> on_git(Connection& c, protocol::Control request);
boost::asio::awaitable<void> on_cancel(Connection& c, protocol::control::Cancel request);
// The upload arms need the daemon's upload table.
boost::asio::awaitable<void> on_upload_open(Connection& c, protocol::control::UploadOpen request);
boost::asio::awaitable<void> on_upload_commit(Connection& c, protocol::control::UploadCommit request);
boost::asio::awaitable<void> on_upload_abort(Connection& c, protocol::control::UploadAbort request);

/// Handles one "U" frame; false when the connection must close.
boost::asio::awaitable<bool> handle_upload_chunk(const protocol::UploadChunk& chunk, Connection& c);

/// Notes a workspace root that this connection opened (reads are confined
/// to such roots).
void note_open_root(Connection& c, const std::string& fs_key);

}  // namespace plaxon::daemon
