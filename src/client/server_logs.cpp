// `server logs`: the daemon's log file read directly (the daemon is never
// contacted). The path is the daemon's own choice (paths::log_path), so both
// name the same file. Following polls the size every 300 ms.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "client/server_verbs.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {
namespace {

constexpr std::chrono::milliseconds kPoll{300};

// Returns everything from `offset` to the end of the file as it is at the time of the read.
// Streams need not set errno, so EIO stands in when it is 0. When there is nothing to read, the
// failbit lands on `bytes` and not on `in`, so an empty log gives an empty string, not an error.
Result<std::string> read_from(const std::filesystem::path& path, std::uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail_errno(errno ? errno : EIO);
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return fail("seeking {}", path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return fail_errno(errno ? errno : EIO);
  return bytes.str();
}

Status follow(const std::filesystem::path& path, std::uint64_t position) {
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    struct stat st {};
    // A failed stat is waited out, not reported: following goes on once a file is back at that
    // path.
    if (::stat(path.c_str(), &st) != 0) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // A file shorter than what was read has been truncated or replaced. With position 1000 and
    // size 200, reading restarts at 0 and prints all 200 bytes.
    if (size < position) position = 0;
    if (size == position) continue;
    PLAXON_TRY_ASSIGN(const auto text, read_from(path, position));
    // The lossy copy equals the input only when nothing had to be replaced, so this comparison is
    // the validity test.
    if (utf8::lossy(text) != text) return fail("reading {}: stream did not contain valid UTF-8", path.string());
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) return fail_errno(errno);
    position += text.size();  // bytes appended after the stat are not read twice
  }
}

}  // namespace

std::vector<std::string> last_lines(std::string_view text, std::uint64_t count) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // Needed for termination: npos + 1 wraps to 0, so remove_prefix would drop nothing and the
    // loop would repeat the final line forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  if (count != 0 && lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

Status run_server_logs(const ServerLogs& args) {
  const auto path = paths::log_path();
  if (args.path) {
    fmt::print("{}\n", path.string());
    return {};
  }
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    fmt::print(
        "no log yet at {}\nThe daemon writes one only when its stderr goes to /dev/null, the way the app and "
        "launchd start it. Run in a terminal, or with its output piped or redirected, it prints there instead.\n",
        path.string());
    return {};
  }
  auto text = read_from(path, 0);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", path.string())));
  for (const auto& line : last_lines(utf8::lossy(*text), args.lines)) fmt::print("{}\n", line);
  std::fflush(stdout);
  if (!args.follow) return {};
  // The start position is the raw byte count. The lossy text printed above can differ in length,
  // since a replacement character takes three bytes.
  return follow(path, text->size());
}

}  // namespace plaxon::client
