/*
 * Finds the daemon program by trying places in a fixed order and returning the first hit.
 * ProgramPlace::current() reads from /proc how this process was started, and locate_daemon_binary
 * uses that to look next to the program before it turns to the app bundle, HOME and PATH. Place
 * and environment are passed in, so the search can run on other values than this process's own.
 */
#include "lifecycle/locate.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "lifecycle/app_bundle.hpp"
#include "platform/flavour.hpp"

namespace plaxon::lifecycle {
namespace fs = std::filesystem;
namespace {

constexpr const char* kDaemonName = "plaxond";

std::optional<fs::path> parent_of(const std::optional<fs::path>& path) {
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

}  // namespace

ProgramPlace ProgramPlace::current() {
  ProgramPlace place;
  const std::string all = read_file("/proc/self/cmdline").value_or(std::nullopt).value_or("");
  // Arguments in cmdline are separated by NUL bytes, so "plaxon\0status\0" gives "plaxon". An
  // unreadable or empty file leaves argv0 unset.
  if (const std::string first = all.substr(0, all.find('\0')); !first.empty()) place.argv0 = first;
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) place.exe = std::move(exe);
  return place;
}

bool is_executable(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

Result<fs::path> locate_daemon_binary(const ProgramPlace& place, const paths::Environment& env) {
  // Taken as given, with no is_executable check, so a wrong path shows up only when it is run.
  if (auto bin = env.get_nonempty("PLAXOND_BIN")) return fs::path(*bin);
  // Without a known program path the search ends here; HOME and PATH are not tried either.
  if (!place.exe) return fail(Error("the running program's path is unknown").context("resolving this executable"));
  const fs::path& exe = *place.exe;
  if (exe.filename() == kDaemonName) return exe;

  std::error_code ec;
  std::optional<fs::path> resolved;
  if (auto canonical = fs::canonical(exe, ec); !ec) resolved = canonical;

  // Beside the running program.
  std::optional<fs::path> invoked_dir;
  // A bare "plaxon" or "./plaxon" says nothing reliable about a directory, so only an absolute
  // argv0 counts. Its directory goes first and may differ from exe's when the program was started
  // through a symbolic link.
  if (place.argv0 && place.argv0->is_absolute()) invoked_dir = parent_of(place.argv0);
  for (const auto& dir : {invoked_dir, parent_of(place.exe), parent_of(resolved)})
    if (dir && is_executable(*dir / kDaemonName)) return *dir / kDaemonName;

  // macOS rules: ask the running desktop app, the daemon ships inside it.
  if (platform::macos()) {
    if (auto bundle = app_bundle_path(env)) {
      const fs::path inside = *bundle / "Contents/Resources" / kDaemonName;
      if (is_executable(inside)) return inside;
    }
  } else if (auto dir = parent_of(resolved); dir && dir->filename() == "Resources" &&
                                             dir->parent_path().filename() == "Contents" &&
                                             is_executable(*dir / kDaemonName))
    return *dir / kDaemonName;

  if (auto home = env.get("HOME")) {
    const fs::path local = fs::path(*home) / ".local/bin" / kDaemonName;
    if (is_executable(local)) return local;
  }

  if (auto path = env.get("PATH")) {
    std::size_t start = 0;
    for (;;) {
      const auto colon = path->find(':', start);
      // For "/a::/b" the turns give "/a" (start 0), "" (start 3, skipped below) and "/b" (start 4,
      // no colon left, so the loop ends).
      const fs::path dir = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // An empty or relative entry would make the current directory decide.
      if (dir.is_absolute() && is_executable(dir / kDaemonName)) return dir / kDaemonName;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return fail("no plaxond beside {} or in the running app", exe.string());
}

Result<fs::path> locate_daemon_binary() {
  return locate_daemon_binary(ProgramPlace::current(), paths::Environment::current());
}

}  // namespace plaxon::lifecycle
