// Small text helpers shared by manifest validation, the catalogue and the
// machine probe. Lower-casing is ASCII only: every word compared is ASCII.
#pragma once

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plaxon::agent {

std::string lower_ascii(std::string_view text);
inline bool is_valid_utf8(std::string_view text) { return utf8::valid(text); }
/// Non-empty; first character a letter of any script or "_", the rest
/// letters, digits or "_".
bool is_field_name(std::string_view text);
/// Non-empty and free of white space, control characters (below 32 and
/// 127 to 159), double quotes, "<" and ">".
bool is_clean_address(std::string_view text);
/// Every "'" replaced by "'\\''", for a word inside single quotes.
std::string escape_single_quotes(std::string_view text);

}  // namespace plaxon::agent
