// The path rules of paths.hpp.
#include "paths/paths.hpp"

#include <sys/stat.h>

#include <utf8proc.h>

#include "base/text.hpp"
#include "paths/fsutil.hpp"
#include "paths/state_base.hpp"
#include "platform/flavour.hpp"

namespace plaxon::paths {

// Decodes one code point at a time, so a single bad character rejects the whole text instead of
// being dropped. Blank input gives an empty string, not none, and channel_suffix() has to test for
// both.
std::optional<std::string> channel_name(std::string_view text, bool lower) {
  std::string out;
  const auto trimmed = trim_ascii(text);
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(trimmed.data());
  auto left = static_cast<utf8proc_ssize_t>(trimmed.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    // The loop runs only with bytes left, so a result of zero or less means malformed UTF-8.
    if (n <= 0) return std::nullopt;
    p += n;
    left -= n;
    // The hyphen is punctuation to Unicode and the switch would refuse it, hence the test
    // beforehand. Combining marks are refused too: "é" passes as one code point but not as "e"
    // plus an accent.
    if (cp != '-') {
      switch (utf8proc_category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
          break;
        default:
          return std::nullopt;
      }
    }
    utf8proc_uint8_t buf[4];
    // Lower-casing maps one code point to one code point, so four bytes hold any result.
    const auto len = utf8proc_encode_char(lower ? utf8proc_tolower(cp) : cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
  }
  return out;
}

std::string channel_suffix(const Environment& env) {
  const auto raw = env.get("PLAXON_CHANNEL");
  if (!raw) return "";
  // The macOS build lower-cases the name, as the desktop app does for its
  // agent label and directories; the Linux build keeps it as written.
  const auto name = channel_name(*raw, platform::macos());
  // The comparison follows the lower-casing: "Release" means the default channel under the macOS
  // rules but gives "-Release" under the Linux ones. Likewise " Beta-2 " becomes "-beta-2" or
  // "-Beta-2".
  if (!name || name->empty() || *name == "release") return "";
  return fmt::format("-{}", *name);
}

bool socket_path_override(const Environment& env) { return env.get_nonempty("PLAXOND_SOCK").has_value(); }

fs::path socket_path(const Environment& env) {
  if (auto sock = env.get_nonempty("PLAXOND_SOCK")) return fs::path(*sock);
  return runtime_dir(env) / kSocketFile;
}

fs::path runtime_dir(const Environment& env, uid_t uid) {
  const auto suffix = channel_suffix(env);
  if (auto xdg = env.get("XDG_RUNTIME_DIR")) return fs::path(*xdg) / fmt::format("plaxond{}", suffix);
  const fs::path tmp = env.get("TMPDIR").value_or("/tmp");
  // The uid keeps users apart in a shared directory: uid 1000 on channel "beta" without TMPDIR
  // gets /tmp/plaxond-1000-beta.
  return tmp / fmt::format("plaxond-{}{}", uid, suffix);
}

fs::path socket_dir(const Environment& env) {
  auto parent = socket_path(env).parent_path();
  // A bare name such as "my.sock" has an empty parent, which would not name a directory that can
  // be created or checked.
  return parent.empty() ? fs::path(".") : parent;
}

fs::path state_dir_location(const Environment& env) {
  const auto home = env.get("HOME");
  if (socket_path_override(env) || !home) return socket_dir(env);
  return state_base(env, *home) / fmt::format("plaxon{}", channel_suffix(env));
}

Result<fs::path> state_dir(const Environment& env) {
  auto dir = state_dir_location(env);
  // Repeats the test of state_dir_location(), and the two must stay alike: when it holds, dir is
  // the socket's directory, which ensure_runtime_dir() creates and this function leaves alone.
  if (socket_path_override(env) || !env.contains("HOME")) return dir;
  std::error_code ec;
  // A failed lookup counts as not existing, so make_dirs() runs and its error is the one reported.
  if (fs::exists(dir, ec)) return dir;
  if (auto st = make_dirs(dir, 0700); !st)
    return fail(std::move(st.error()).context(fmt::format("creating state dir {}", dir.string())));
  return dir;
}

Result<fs::path> state_file(std::string_view name, const Environment& env) {
  PLAXON_TRY_ASSIGN(auto dir, state_dir(env));
  return dir / name;
}

Result<fs::path> host_id_path(const Environment& env) { return state_file(kHostIdFile, env); }
Result<fs::path> pair_token_path(const Environment& env) { return state_file(kPairTokenFile, env); }
Result<fs::path> wss_origin_path(const Environment& env) { return state_file(kWssOriginFile, env); }

fs::path log_path(const Environment& env) {
  if (auto log = env.get_nonempty("PLAXOND_LOG")) return fs::path(*log);
  const auto home = env.get("HOME");
  // The same fallback as for the state directory, so an overridden socket keeps its log beside it.
  if (socket_path_override(env) || !home) return socket_dir(env) / kLogFile;
  return log_base(env, *home) / fmt::format("plaxon{}", channel_suffix(env)) / kLogFile;
}

Result<fs::path> ensure_runtime_dir(const Environment& env, uid_t uid) {
  const bool overridden = socket_path_override(env);
  // Here `uid` picks the fallback directory, while socket_path() uses the default, the process's
  // own uid. The two agree on that fallback only when the caller passes that same uid.
  const fs::path dir = overridden ? socket_dir(env) : runtime_dir(env, uid);
  if (auto st = make_dirs(dir, 0700); !st)
    return fail(std::move(st.error()).context(fmt::format("creating runtime dir {}", dir.string())));
  // A directory the user named is theirs to choose; ours must be private,
  // since the fallback lies in a directory that every user can write to.
  if (!overridden) PLAXON_TRY(check_owned_dir(dir, uid, false));
  return dir;
}

}  // namespace plaxon::paths
