/*
 * Builds the app's bundle identifier for the current channel, asks lsappinfo about it and picks
 * the bundle path out of the output.
 */
#include "lifecycle/app_bundle.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "paths/paths.hpp"
#include "proc/run_capture.hpp"

namespace plaxon::lifecycle {

std::string desktop_app_bundle_id(const paths::Environment& env) {
  const auto suffix = paths::channel_suffix(env);
  // The suffix's dash becomes a dot: "-beta" gives "dev.plaxon.app.beta".
  if (suffix.starts_with('-')) return fmt::format("{}.{}", kDesktopAppBundleId, suffix.substr(1));
  return kDesktopAppBundleId;
}

std::optional<std::string> parse_bundle_path(std::string_view output) {
  constexpr std::string_view key = "\"LSBundlePath\"=\"";
  while (!output.empty()) {
    const auto end = output.find('\n');
    // Without a further newline, end is npos and substr takes the rest, so an unterminated last
    // line is read too.
    std::string_view line = output.substr(0, end);
    if (line.starts_with(key)) {
      line.remove_prefix(key.size());
      // The key includes the opening quote, so only the closing one is left to check and strip.
      if (!line.ends_with('"')) return std::nullopt;
      line.remove_suffix(1);
      return std::string(line);
    }
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_bundle_path(const paths::Environment& env) {
  auto run = proc::run_capture({"lsappinfo", "info", "-only", "bundlepath", desktop_app_bundle_id(env)}, env);
  if (!run) return std::nullopt;
  auto path = parse_bundle_path(utf8::lossy(run->out));
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

}  // namespace plaxon::lifecycle
