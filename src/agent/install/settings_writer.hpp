// The layout in which agents' JSON settings files are written back: two
// spaces of indentation per level, " : " between key and value, keys in a
// natural collation (a2 before a10, letter case deciding last), floats as
// %.17g would print them, and no line feed after the outermost value. An
// unchanged document therefore gives unchanged bytes.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace plaxon::agent {

/// Appends `value` to `out`, nested at `indent` spaces (0 for a document).
void write_json_value(const json::Value& value, std::size_t indent, std::string& out);
std::string write_json_document(const json::Value& value);

/// Negative, zero or positive as `a` sorts before, with or after `b`.
int compare_json_keys(std::string_view a, std::string_view b);

}  // namespace plaxon::agent
