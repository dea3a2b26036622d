// UTF-8 checks shared by every module: validity (no overlong forms, no
// surrogates, nothing above U+10FFFF) and lossy decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plaxon::utf8 {

/// Length of the valid sequence that starts at text[i], or 0 when invalid.
std::size_t sequence_length(std::string_view text, std::size_t i);

bool valid(std::string_view text);

/// `text` with each byte that starts no valid sequence replaced by U+FFFD.
std::string lossy(std::string_view text);

}  // namespace plaxon::utf8
