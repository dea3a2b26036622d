// Reading numbers from and writing bytes to the guest's command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace VenmoorSupport {

/// The leading decimal integer of `text` (spaces skipped, an optional sign,
/// saturating at the 32-bit limits; 0 when the text does not begin with a
/// number).
std::int32_t leadingInteger(const std::string& text);

/// True when the text, after white space, a sign and zeros, begins with
/// Y, y, T, t or a digit 1 to 9.
bool textBoolean(const std::string& text);

/// Writes all of `bytes` to standard output, retrying interrupted writes;
/// false on a failed or short write.
bool writeStandardOutput(const void* bytes, std::size_t size);

}  // namespace VenmoorSupport
