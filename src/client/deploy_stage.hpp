// Remote staging: the ".new" names the files are copied under, and the one
// shell line that swaps daemon, client and tailnet helper into place
// together, keeping each replaced file as ".prev" and undoing the daemon and
// client when a later swap fails. Its last act echoes the marker that says
// whether an older client was replaced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plaxon::client {

/// The file name a staged copy of `installed_path` gets in the same
/// directory: its base name followed by ".new".
std::string staged_name(std::string_view installed_path);

/// Swap of P.new over P, moving an existing P to P.prev and setting V.
std::string install_fragment(std::string_view path, std::string_view var);
/// Puts P back from P.prev when V is set, else removes P.
std::string undo_fragment(std::string_view path, std::string_view var);

/// What is staged and where it is installed (paths already quoted for the
/// remote shell). A client is only staged with its path; a helper only with
/// a staged client.
struct StagedSet {
  std::optional<std::string> daemon;
  std::optional<std::string> client;
  std::optional<std::string> helper;
};

/// The whole line with its trailing marker echo; empty when nothing is
/// staged.
std::string install_line(const StagedSet& staged);

/// Some output line carries both "plaxond-stage:" and "client_replaced=1".
bool stage_marker_says_replaced(std::string_view stdout_text);

}  // namespace plaxon::client
