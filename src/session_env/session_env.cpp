// The session environment (see session_env.hpp).
#include "session_env/session_env.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/core.h>

#include "session_env/utf8.hpp"

namespace plaxon::session_env {
namespace {

/// An ordered NAME=value map: set replaces in place or appends.
class OrderedEnv {
 public:
  explicit OrderedEnv(const paths::Environment& env) : entries_(env.entries()) {}

  void set(std::string_view name, std::string value) {
    // Replacing in place keeps the variable's position; a new name goes to the end.
    auto it = find(name);
    if (it != entries_.end())
      it->second = std::move(value);
    else
      entries_.emplace_back(std::string(name), std::move(value));
  }
  void remove(std::string_view name) {
    std::erase_if(entries_, [&](const auto& e) { return e.first == name; });
  }
  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, value] : entries_) out.push_back(name + "=" + value);
    return out;
  }

 private:
  std::vector<paths::Environment::Entry>::iterator find(std::string_view name) {
    return std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == name; });
  }
  std::vector<paths::Environment::Entry> entries_;
};

bool scrubbed(std::string_view name) {
  // A name that is not valid UTF-8 is never matched, so such a variable stays in the child's
  // environment.
  if (!valid_utf8(name)) return false;
  if (std::find(kScrubNames.begin(), kScrubNames.end(), name) != kScrubNames.end()) return true;
  return std::any_of(kScrubPrefixes.begin(), kScrubPrefixes.end(), [&](auto p) { return name.starts_with(p); });
}

/// The creation's pairs followed by the session's own ones (steps that later
/// entries override earlier ones).
EnvPairs session_pairs(const SessionEnvRequest& r) {
  // Order matters here: PATH is worked out from the pairs gathered so far, so a PATH in spec_env
  // is the one extended. With PATH "/usr/bin" and bin_dir "/x/bin", the pair appended last is
  // "/x/bin:/usr/bin", and it wins over the earlier one.
  EnvPairs pairs = r.spec_env;
  pairs.emplace_back("PLAXOND_SESSION_ID", r.session_id);
  if (r.socket_path) pairs.emplace_back("PLAXOND_SOCK", utf8::lossy(*r.socket_path));
  if (r.bin_dir)
    if (auto path = path_with_bin_dir(env_value(pairs, "PATH", r.daemon_env), *r.bin_dir))
      pairs.emplace_back("PATH", std::move(*path));
  return pairs;
}

void apply_locale(OrderedEnv& env, const EnvPairs& pairs, const paths::Environment& daemon,
                  const LocaleSet& installed) {
  // The first variable with a non-empty value decides alone. If LC_ALL names a missing locale, a
  // usable LANG does not help, because LC_ALL would override it in the child; the fallbacks are
  // tried instead.
  for (auto name : kLocaleVariables) {
    const auto value = env_value(pairs, name, daemon);
    if (!value || value->empty()) continue;
    if (locale_usable(*value, installed)) return;
    break;
  }
  for (auto fallback : kFallbackLocales) {
    if (!locale_usable(fallback, installed)) continue;
    // LC_ALL outranks both variables set below, so leaving it would defeat the fallback. When no
    // fallback is usable, the environment stays as it was.
    env.remove("LC_ALL");
    env.set("LANG", std::string(fallback));
    env.set("LC_CTYPE", std::string(fallback));
    return;
  }
}

}  // namespace

std::vector<std::string> scrub_env(const paths::Environment& daemon_env) {
  std::vector<std::string> names;
  for (const auto& [name, value] : daemon_env.entries())
    if (scrubbed(name)) names.push_back(name);
  return names;
}

std::optional<std::string> env_value(const EnvPairs& pairs, std::string_view name,
                                     const paths::Environment& daemon_env) {
  // Searches backwards so that the last pair of a name wins, matching the result of applying the
  // pairs in order with set(). An empty value in a pair still counts and hides the daemon's value.
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (it->first == name) return it->second;
  auto own = daemon_env.get(name);
  if (own && valid_utf8(*own)) return own;
  return std::nullopt;
}

namespace {

// Optional sign, digits with an optional fraction (at least one digit), and
// an optional exponent; nothing else, so no white space and no hexadecimal.
bool decimal_number(std::string_view text) {
  std::size_t at = 0;
  auto digits = [&] {
    const std::size_t from = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at - from;
  };
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  std::size_t mantissa = digits();
  if (at < text.size() && text[at] == '.') {
    ++at;
    mantissa += digits();
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." and "+" do not.
  if (mantissa == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
    if (digits() == 0) return false;
  }
  return at == text.size();
}

}  // namespace

double env_positive_f64(std::string_view name, double fallback, const paths::Environment& env) {
  const auto raw = env.get(name);
  // The syntax check comes first because std::stod alone would also take leading white space,
  // hexadecimal, "inf" and "nan".
  if (!raw || !decimal_number(*raw)) return fallback;
  try {
    std::size_t used = 0;
    const double value = std::stod(*raw, &used);
    // std::stod follows the C locale's decimal point and may stop early at "."; comparing the
    // length used turns that into the fallback instead of a truncated number. A value out of
    // range, such as "1e999", throws and also ends in the fallback.
    if (used == raw->size() && std::isfinite(value) && value > 0) return value;
  } catch (const std::exception&) {}
  return fallback;
}

bool is_zsh_program(std::string_view program) {
  std::string name = std::filesystem::path(program).filename().string();
  // Login shells are commonly started with a leading dash, so "-zsh" counts as "zsh". A name made
  // only of dashes becomes empty and does not match.
  name.erase(0, name.find_first_not_of('-'));
  return name == "zsh";
}

std::optional<std::string> path_with_bin_dir(const std::optional<std::string>& current, std::string_view bin_dir) {
  if (!current) return std::nullopt;
  // Joining with an empty PATH would leave a trailing empty component, which lookups commonly
  // treat as the current directory.
  if (current->empty()) return std::string(bin_dir);
  std::string_view rest = *current;
  for (;;) {
    const auto colon = rest.find(':');
    // Compares whole components, so "/opt/bin2" does not count as "/opt/bin".
    if (rest.substr(0, colon) == bin_dir) return std::nullopt;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fmt::format("{}:{}", bin_dir, *current);
}

std::vector<std::string> build_session_env(const SessionEnvRequest& r, const LocaleSet& installed) {
  OrderedEnv env(r.daemon_env);
  // Scrubbing happens before the pairs are applied, so a creation can still pass a scrubbed name
  // such as NO_COLOR on purpose.
  for (const auto& name : scrub_env(r.daemon_env)) env.remove(name);
  if (!r.daemon_env.contains("TERM")) env.set("TERM", "xterm-256color");
  env.set("PLAXOND_SESSION", "1");
  const EnvPairs pairs = session_pairs(r);
  for (const auto& [name, value] : pairs) env.set(name, value);
  // Runs after the pairs are in place, since it may have to remove or replace locale variables
  // they set.
  apply_locale(env, pairs, r.daemon_env, installed);
  if (r.zsh_dir && is_zsh_program(r.program)) {
    // The user's own ZDOTDIR is saved under another name before the next line overwrites it;
    // without one, this step adds no saved value.
    if (auto user_zdotdir = env_value(pairs, "ZDOTDIR", r.daemon_env)) env.set("PLAXOND_ZSH_ZDOTDIR", *user_zdotdir);
    env.set("ZDOTDIR", *r.zsh_dir);
  }
  return env.strings();
}

}  // namespace plaxon::session_env
