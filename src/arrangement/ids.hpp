// View ids: a kind ("project", "group", "pane", "split", "seed"), a colon
// and 12 lowercase hexadecimal digits of a random 48-bit number, unique
// within the view.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/view_records.hpp"

namespace plaxon::arrangement {

/// A fresh random 48-bit number.
std::uint64_t random_48();
/// kind + ":" + the number as 12 lowercase hexadecimal digits.
std::string format_view_id(std::string_view kind, std::uint64_t number);
/// Whether any project, group, pane or split id of the view equals `id`.
bool view_has_id(const protocol::View& view, std::string_view id);
/// A fresh id of `kind` that no project, group, pane or split has.
std::string new_view_id(const protocol::View& view, std::string_view kind);

}  // namespace plaxon::arrangement
