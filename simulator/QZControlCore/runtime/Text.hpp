// Byte buffers and the small text helpers every file of the library shares:
// seconds in messages, errno texts, path components, UTF-8 decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QZControlCore {

/// A chunk of bytes.
using Data = std::vector<std::uint8_t>;

Data dataFrom(std::string_view text);
std::string stringFrom(const Data& data);

/// Seconds as the shortest decimal that reads back as the same double, with
/// at least one fractional digit: 5 -> "5.0", 0.25 -> "0.25".
std::string formatSeconds(double seconds);

/// The system's text for an errno value.
std::string systemErrorText(int code);

/// The text after the last "/" (the whole text when there is none).
std::string lastPathComponent(std::string_view path);

/// Whether the bytes are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);
/// UTF-8 text when the bytes are well-formed, else nothing.
std::optional<std::string> decodeUtf8(std::string_view bytes);
/// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string decodeUtf8Lossy(std::string_view bytes);

/// The platform's Boolean reading of a text: true when, after optional white
/// space, a sign and zeros, the first character is Y, y, T, t or 1 to 9.
bool readsAsTrue(std::string_view text);

/// The Boolean reading of an environment variable; false when absent.
bool environmentFlag(const char* name);

/// Trims the platform's newline characters (U+000A to U+000D, U+0085,
/// U+2028, U+2029) from both ends of UTF-8 text.
std::string trimNewlines(std::string_view text);
/// Trims white space and newlines from both ends of UTF-8 text.
std::string trimWhitespaceAndNewlines(std::string_view text);

}  // namespace QZControlCore
