// Trimming white space from both ends of a text: the ASCII white space of
// the C locale, or every Unicode white-space character (UTF-8). And the
// ".." test of a slash-separated path.
#pragma once

#include <string_view>

namespace plaxon {

/// `text` without space, tab, line feed, vertical tab, form feed and
/// carriage return at either end.
std::string_view trim_ascii(std::string_view text);

/// `text` without Unicode white space (White_Space property) at either end;
/// a malformed UTF-8 sequence stops the trimming at its place.
std::string_view trim_unicode(std::string_view text);

/// Whether one of the "/"-separated components of `path` is "..".
bool has_parent_component(std::string_view path);

}  // namespace plaxon
