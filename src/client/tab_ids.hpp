// Tab ids and tab links. A session whose name is a UUID text is also named
// by "tab_" and 26 lower-case Crockford base-32 characters (the ULID text of
// its 128-bit value), and by a link "<client name>:tab_…". This file also
// holds the rule that matches a TAB argument against the daemon's sessions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/session_records.hpp"

namespace plaxon::client {

/// The tab id of a UUID text; none when the text is not one.
std::optional<std::string> format_tab_id(std::string_view text);
/// The tab id of a name, or the name itself.
std::string display_tab_id(std::string_view name);
/// The text after a leading "tab_" (any case), ASCII letters lower-cased.
std::optional<std::string> strip_tab_prefix(std::string_view text);
/// A byte's value in the tab-id alphabet (A-Z read as a-z).
std::optional<std::uint8_t> tab_char_value(char byte);
/// A tab id or prefix without "tab_", lower-cased: 8 to 26 characters, the
/// first '0' to '7'.
std::optional<std::string> parse_tab_id(std::string_view text);
/// Looks like a link of any channel: "plaxon[-a-z]*:tab_…" without spaces.
bool is_tab_link(std::string_view text);
/// The "tab_…" part of a link of `scheme` (query cut off), unchanged.
std::optional<std::string> tab_id_from_link(std::string_view text, std::string_view scheme);
std::string tab_link(std::string_view scheme, std::string_view tab_id);

namespace tab_match {
struct Found {
  protocol::SessionInfo session;
};
struct NoMatch {};
struct Failed {
  std::string message;
};
}  // namespace tab_match
using TabMatch = std::variant<tab_match::Found, tab_match::NoMatch, tab_match::Failed>;

/// Matches a TAB argument (link, tab id or prefix, session id or id prefix,
/// name) against the sessions in the daemon's order.
TabMatch match_tab_target(const std::vector<protocol::SessionInfo>& sessions, std::string_view target,
                          std::string_view scheme);

/// Texts that begin the id or name of every session match_tab_target could
/// find for `target`: a "list" narrowed by them loses none of those.
std::vector<std::string> tab_target_prefixes(std::string_view target, std::string_view scheme);

}  // namespace plaxon::client
