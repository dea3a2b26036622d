// The rows of the `version` table and the remote daemons that the desktop
// app has seen ("devices.json" in the app's directory).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace plaxon::client {

struct VersionRow {
  std::string name;
  std::string version;
  std::string proto;  ///< empty: none
  std::string note;   ///< empty: none
};

void push_version_row(std::vector<VersionRow>& table, std::string name, std::string version, std::string proto,
                      std::string note);

/// Seconds since the epoch of "YYYY-MM-DDTHH:MM:SSZ"; none for any other
/// text or an impossible date.
std::optional<std::int64_t> parse_observed_at(std::string_view text);

/// "(as of last connect, just now|{}m ago|{}h ago|{}d ago)", or "(as of an
/// earlier connect)" when the moment is not readable.
std::string age_note(const json::Value* observed_at, std::int64_t now);

/// One row per device with an "ssh:" route, in file order.
std::vector<VersionRow> load_remote_versions(const json::Value& devices, std::int64_t now);

/// The text table: "{:<14} {:<22} {:<9} {}" per row, trailing blanks removed.
std::string version_rows_text(const std::vector<VersionRow>& rows);

}  // namespace plaxon::client
