// Shared session files (see files.hpp).
#include "session/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "log/log.hpp"
#include "paths/fsutil.hpp"
#include "paths/paths.hpp"
#include "paths/product.hpp"
#include "session/program.hpp"

namespace plaxon::session {

namespace fs = std::filesystem;

// Finds the directories that sessions keep files in and prepares what belongs there: a link to the
// product binary, a zsh startup file and scratch directories. session_files_dir chooses the base
// for the last two, taking the socket's directory if private_enough accepts it and a directory
// under the state directory otherwise. The two setup functions return nothing when they fail, so
// callers must cope without the path.
bool private_enough(const fs::path& dir) {
  // lstat does not follow links, so a symlink fails the directory test below even when it points
  // to a suitable directory.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // Reading by others is allowed, writing is not: mode 0755 passes, 0775 fails on the group write
  // bit.
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<fs::path> session_files_dir() {
  const fs::path beside_socket = paths::socket_dir();
  if (private_enough(beside_socket)) return beside_socket;
  PLAXON_TRY_ASSIGN(fs::path state, paths::state_dir());
  fs::path dir = state / "session-files";
  PLAXON_TRY(paths::ensure_private_dir(dir));
  return dir;
}

std::optional<std::string> session_bin_dir() {
  static std::atomic<unsigned> counter{0};
  const auto target = paths::locate_product_binaries("");
  if (!target) return std::nullopt;
  auto state = paths::state_dir();
  if (!state) return std::nullopt;
  const fs::path dir = *state / "bin";
  if (auto made = paths::make_dirs(dir, 0700); !made) {
    log::print("plaxond: could not create {}: {}\n", dir.string(), made.error().to_string());
    return std::nullopt;
  }
  const fs::path link = dir / "plaxon";
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec)) && fs::read_symlink(link, ec) == *target && !ec) return dir.string();
  // The process id and counter keep concurrent calls from sharing a temporary name. Renaming over
  // the old link swaps it in one step, so a session looking up the command never finds it absent.
  const fs::path temp = dir / fmt::format("plaxon.{}.{}", ::getpid(), counter++);
  fs::remove(temp, ec);
  fs::create_symlink(*target, temp, ec);
  if (!ec) {
    fs::rename(temp, link, ec);
    if (ec) fs::remove(temp);
  }
  if (ec) {
    log::print("plaxond: could not point {}/plaxon at {}: {}\n", dir.string(), target->string(), ec.message());
    return std::nullopt;
  }
  return dir.string();
}

std::optional<std::string> prepare_zsh_integration() {
  auto base = session_files_dir();
  if (!base) {
    log::print("plaxond: shell integration disabled, no state dir: {}\n", base.error().to_string());
    return std::nullopt;
  }
  const fs::path zdir = *base / "shell-integration" / "zsh";
  const fs::path file = zdir / ".zshenv";
  // A file that already has the current script is left alone; a missing or outdated one is written
  // again.
  if (const auto text = read_file(file); text && *text && **text == zsh_integration_script()) return zdir.string();
  Status written = paths::make_dirs(zdir, 0700);
  if (written) written = paths::write_file_atomic(file, zsh_integration_script(), 0644);
  if (!written) {
    log::print("plaxond: shell integration disabled, cannot write {}: {}\n", zdir.string(),
               written.error().to_string());
    return std::nullopt;
  }
  return zdir.string();
}

void remove_scratch_dir(const std::string& id) {
  auto base = session_files_dir();
  // An empty id names no session, so nothing is removed. Removal errors are ignored, as is a
  // directory that was never made.
  if (!base || id.empty()) return;
  std::error_code ec;
  fs::remove_all(*base / "scratch" / ("session-" + id), ec);
}

}  // namespace plaxon::session
