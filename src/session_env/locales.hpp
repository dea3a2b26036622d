// Installed locales as `locale -a` lists them, and the usability test of a
// locale name against them.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace plaxon::session_env {

using LocaleSet = std::unordered_set<std::string>;

/// Locale variables consulted, in order, and the fallbacks, in order.
inline constexpr std::string_view kLocaleVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
inline constexpr std::string_view kFallbackLocales[] = {"C.UTF-8", "C.utf8", "en_US.UTF-8"};

/// Lower case, every "-" and "_" removed: "en_US.UTF-8" -> "enus.utf8".
std::string normalize_locale(std::string_view name);

/// The normalised, non-empty, trimmed lines of `locale -a` output.
LocaleSet parse_locale_list(std::string_view output);

/// The set of installed locales, from running `locale -a` once per process;
/// empty when the program cannot be run.
const LocaleSet& installed_locales();

/// True when `installed` is empty (every name is accepted), else when it holds
/// the normalised name.
bool locale_usable(std::string_view name, const LocaleSet& installed);
inline bool locale_usable(std::string_view name) { return locale_usable(name, installed_locales()); }

}  // namespace plaxon::session_env
