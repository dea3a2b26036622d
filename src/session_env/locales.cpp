// Installed locales (see locales.hpp). `locale -a` runs once per process
// through proc::spawn, on the calling thread.
#include "session_env/locales.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <utf8proc.h>

#include "base/text.hpp"
#include "paths/environment.hpp"
#include "proc/spawn.hpp"
#include "session_env/utf8.hpp"

namespace plaxon::session_env {
namespace {

// Captures the child's standard output through a pipe and reads it to the end. A failed pipe or
// spawn gives an empty string, which ends up as an empty set and makes locale_usable() accept
// every name.
std::string run_locale_list() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  proc::UniqueFd read_end(fds[0]);
  proc::UniqueFd write_end(fds[1]);
  proc::SpawnOptions options;
  options.program = "locale";
  options.argv = {"locale", "-a"};
  const auto own = paths::Environment::current();
  for (const auto& [name, value] : own.entries()) options.env.push_back(name + "=" + value);
  options.fds = {{write_end.get(), 1}};
  auto child = proc::spawn(options);
  // The parent's copy of the write end must be closed before reading, or the loop below would
  // never see end of file.
  write_end.reset();
  if (!child) return {};
  std::string out;
  char buf[4096];
  // Drains the pipe before waiting for the child, since a child blocked on a full pipe would never
  // exit.
  for (;;) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  (void)proc::wait_blocking(child->pid);
  return out;
}

}  // namespace

std::string normalize_locale(std::string_view name) {
  const std::string text = utf8::lossy(name);
  std::string out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  // The text went through utf8::lossy(), so each step decodes at least one byte and the loop ends.
  // "C.UTF-8" and "C.utf8" both become "c.utf8".
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    p += n;
    left -= n;
    if (cp == '-' || cp == '_') continue;
    utf8proc_uint8_t encoded[4];
    const auto len = utf8proc_encode_char(utf8proc_tolower(cp), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(len));
  }
  return out;
}

LocaleSet parse_locale_list(std::string_view output) {
  const std::string text = utf8::lossy(output);
  LocaleSet set;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim_ascii(rest.substr(0, nl));
    // A last line without a newline still counts: "C\n\nPOSIX" yields "c" and "posix".
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    set.insert(normalize_locale(line));
  }
  return set;
}

const LocaleSet& installed_locales() {
  // Concurrent first callers wait for the one run; later calls reuse its result, even an empty
  // one.
  static std::once_flag once;
  static LocaleSet set;
  std::call_once(once, [] { set = parse_locale_list(run_locale_list()); });
  return set;
}

bool locale_usable(std::string_view name, const LocaleSet& installed) {
  return installed.empty() || installed.contains(normalize_locale(name));
}

}  // namespace plaxon::session_env
