// Small text helpers shared by the client's verbs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plaxon::client {

/// Bytes read as UTF-8, each invalid sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return utf8::lossy(bytes); }

/// The words joined by single spaces.
std::string join_words(const std::vector<std::string>& words);

/// The word ready for a POSIX shell: unchanged when it is not empty and made
/// only of letters, digits and "-./:=@_", else in single quotes with each
/// single quote written as '\''.
std::string shell_quote(std::string_view word);

/// The last line that is not blank, trimmed; "no output" when there is none.
std::string last_output_line(std::string_view text);

}  // namespace plaxon::client
