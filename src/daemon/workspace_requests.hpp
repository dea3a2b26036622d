// The dispatcher's arms for the workspace requests: "fs_list", "fs_read",
// "fs_match", "fs_search" and the git requests start a task of their own
// that answers later; the upload requests and "cancel" are answered here.
// Upload chunks ("U" frames) of the control channel also come here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "daemon/connection_state.hpp"
#include "protocol/control.hpp"

namespace plaxon::daemon {

/// True when `request` was a workspace request and has been handled.
boost::asio::awaitable<bool> dispatch_workspace(protocol::Control& request, Connection& c);

/// Handles one "U" frame; false when the connection must close.
boost::asio::awaitable<bool> handle_upload_chunk(const protocol::UploadChunk& chunk, Connection& c);

/// Notes a workspace root that this connection opened (reads are confined
/// to such roots).
void note_open_root(Connection& c, const std::string& fs_key);

}  // namespace plaxon::daemon
