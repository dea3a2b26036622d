// Asking the running desktop app where it is installed (macOS rules): the
// daemon ships inside the app bundle.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "paths/environment.hpp"

namespace plaxon::lifecycle {

inline constexpr const char* kDesktopAppBundleId = "dev.plaxon.app";

/// The app's bundle identifier, with "." and the channel name off the
/// default channel.
std::string desktop_app_bundle_id(const paths::Environment& env = paths::Environment::current());

/// The path of the first `"LSBundlePath"="…"` line of `lsappinfo` output;
/// none when the first such line lacks its closing quote or there is none.
std::optional<std::string> parse_bundle_path(std::string_view output);

/// `lsappinfo info -only bundlepath {id}` (looked up in PATH), parsed; none
/// when it cannot run or names nothing.
std::optional<std::filesystem::path> app_bundle_path(const paths::Environment& env = paths::Environment::current());

}  // namespace plaxon::lifecycle
