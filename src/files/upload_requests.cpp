/*
 * Turns upload messages into calls on the shared UploadTable and its results into control replies.
 * The four coroutines follow one pattern: the request moves into a job for run_blocking, since the
 * table locks a mutex and touches the disk, and the job itself builds the reply, refusals
 * included. A job that could not deliver a reply is answered through fault instead.
 */
#include "files/upload_requests.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "files/blocking.hpp"
#include "files/workspace.hpp"

namespace plaxon::files {

namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::Control;
using protocol::ErrorCode;

namespace {

Control error(std::optional<std::uint64_t> re, ErrorCode code, const std::string& message) {
  return protocol::make_error_reply(re, code, message, false);
}

Control fault(std::optional<std::uint64_t> re, const std::string& what) {
  return protocol::make_error_reply(re, ErrorCode::internal, what, true);
}

// Creates `dir` and its missing parents, each new one 0700 whatever the umask.
Status ensure_private_dir(const fs::path& dir) {
  // Grows one component at a time: /a/b/c tries /a, /a/b and /a/b/c in turn.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // Only a directory made just now has its mode set; one that existed keeps its own.
      if (::chmod(current.c_str(), 0700) != 0) return fail(os_error(errno));
    } else if (errno != EEXIST) {
      // EEXIST is accepted for a plain file as well, so the check after the loop decides whether
      // dir really is a directory.
      return fail(os_error(errno));
    }
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
  return {};
}

}  // namespace

asio::awaitable<Control> upload_open_reply(std::shared_ptr<UploadTable> table, ctl::UploadOpen request,
                                           std::optional<fs::path> scratch_dir) {
  // Copied out because request is moved into the job, while a fault reply after the wait still
  // needs the number.
  const auto re = request.seq;
  auto work = run_blocking<Control>([table, re, request = std::move(request), scratch_dir] {
    fs::path dest, root;
    bool temp = false;
    // The presence of scratch_dir alone selects a temp upload; request.root is not looked at then.
    if (scratch_dir) {
      temp = true;
      // Drops the "temp:" prefix, so "temp:a.txt" gives "a.txt". substr throws for a dest shorter
      // than five characters, so scratch_dir must come with a prefixed dest.
      std::string_view name = std::string_view(request.dest).substr(5);
      if (auto ok = check_temp_name(name); !ok) return error(re, ErrorCode::denied, ok.error().to_string());
      if (auto made = ensure_private_dir(*scratch_dir); !made)
        return error(re, ErrorCode::internal,
                     made.error().context(fmt::format("creating scratch dir {}", scratch_dir->string())).to_string());
      dest = *scratch_dir / std::string(name);
    } else {
      auto checked = project_upload_dest(request.root.value_or(""), request.dest);
      if (!checked) return error(re, ErrorCode::denied, checked.error().to_string());
      dest = std::move(*checked);
      // Gets the root in validated form for the table. Should this second validation fail, the
      // empty path means that a link at dest lends no mode bits.
      root = validate_workspace_root(request.root.value_or("")).value_or(fs::path());
    }
    auto opened = table->open(dest, request.size, request.sha256, request.mode, temp, root);
    if (!opened) return error(re, ErrorCode::denied, opened.error().to_string());
    return Control(ctl::UploadOpened{opened->upload_id, opened->offset, re});
  });
  auto result = co_await std::move(work);
  if (!result) co_return fault(re, result.error());
  co_return std::move(*result);
}

asio::awaitable<Control> upload_commit_reply(std::shared_ptr<UploadTable> table, ctl::UploadCommit request) {
  const auto re = request.seq;
  auto work = run_blocking<Control>([table, re, request = std::move(request)] {
    auto committed = table->commit(request.upload_id, request.if_unmodified_since);
    // Only a destination that changed or vanished gives conflict; a bad digest, an unknown id or a
    // system error gives denied.
    if (!committed)
      return error(re, committed.error().conflict ? ErrorCode::conflict : ErrorCode::denied,
                   committed.error().error.to_string());
    return Control(ctl::UploadCommitted{committed->path, committed->mtime, re});
  });
  auto result = co_await std::move(work);
  if (!result) co_return fault(re, result.error());
  co_return std::move(*result);
}

asio::awaitable<Control> upload_abort_reply(std::shared_ptr<UploadTable> table, ctl::UploadAbort request) {
  const auto re = request.seq;
  auto work = run_blocking<Control>([table, re, request = std::move(request)] {
    // abort reports nothing, so the reply is Ok for an unknown id too.
    table->abort(request.upload_id);
    return Control(ctl::Ok{re});
  });
  auto result = co_await std::move(work);
  if (!result) co_return fault(re, result.error());
  co_return std::move(*result);
}

// Chunks carry no request number here, so errors go out without one and an ack is matched by
// upload id and the new total of received bytes.
asio::awaitable<Control> upload_chunk_reply(std::shared_ptr<UploadTable> table, protocol::UploadChunk chunk) {
  auto work = run_blocking<Control>([table, chunk = std::move(chunk)] {
    // Only a view: the bytes belong to the chunk held by the job, which outlives the call to the
    // table.
    std::string_view data(reinterpret_cast<const char*>(chunk.data.data()), chunk.data.size());
    auto offset = table->chunk(chunk.upload_id, chunk.offset, data);
    if (!offset) return error(std::nullopt, ErrorCode::denied, offset.error().to_string());
    return Control(ctl::UploadAck{chunk.upload_id, *offset});
  });
  auto result = co_await std::move(work);
  if (!result) co_return fault(std::nullopt, result.error());
  co_return std::move(*result);
}

}  // namespace plaxon::files
