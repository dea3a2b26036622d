// The upload requests and "U" chunks as replies: each step runs its file
// calls on the blocking pool and yields the reply to queue. The caller
// (the dispatcher) has already checked the capability and, for a "temp:"
// upload, resolved the session to its scratch directory.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "files/upload.hpp"
#include "protocol/control.hpp"
#include "protocol/frame.hpp"

namespace plaxon::files {

class OpenRoots;

/// "upload_open"; `scratch_dir` is the session's scratch directory for a
/// "temp:" upload (created when missing), none for a project upload.
boost::asio::awaitable<protocol::Control> upload_open_reply(std::shared_ptr<UploadTable> table,
                                                            protocol::control::UploadOpen request,
                                                            std::optional<std::filesystem::path> scratch_dir);
boost::asio::awaitable<protocol::Control> upload_commit_reply(std::shared_ptr<UploadTable> table,
                                                              protocol::control::UploadCommit request);
boost::asio::awaitable<protocol::Control> upload_abort_reply(std::shared_ptr<UploadTable> table,
                                                             protocol::control::UploadAbort request);
/// One "U" frame: "upload_ack", or an error reply without `re`.
boost::asio::awaitable<protocol::Control> upload_chunk_reply(std::shared_ptr<UploadTable> table,
                                                             protocol::UploadChunk chunk);

}  // namespace plaxon::files
