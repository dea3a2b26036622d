// Small text helpers shared by the client's verbs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plaxon::client {

/// The words joined by single spaces.
std::string join_words(const std::vector<std::string>& words);

/// The word ready for a POSIX shell: unchanged when it is not empty and made
/// only of letters, digits and "-./:=@_", else in single quotes with each
/// single quote written as '\''.
std::string shell_quote(std::string_view word);

/// Text from a program or a user, safe to print in a listing: control
/// characters (C0, DEL, C1) written as "\\e", "\\n", "\\r", "\\t" or
/// "\\xNN" / "\\u{NN}", backslashes doubled, bad UTF-8 as U+FFFD.
std::string shown_text(std::string_view text);

/// Columns the UTF-8 text takes on a terminal (wide characters count 2,
/// combining marks 0).
std::size_t display_width(std::string_view text);

/// The text padded with spaces on the right (left-aligned) to at least
/// `width` columns.
std::string pad_right(std::string_view text, std::size_t width);

/// A directory the user typed, made absolute against this process's
/// working directory; unchanged when absolute or when that fails.
std::optional<std::string> absolute_dir(const std::optional<std::string>& dir);

/// The last line that is not blank, trimmed; "no output" when there is none.
std::string last_output_line(std::string_view text);

/// Everything left on standard input, up to its end or a read error.
std::string read_standard_input();

}  // namespace plaxon::client
