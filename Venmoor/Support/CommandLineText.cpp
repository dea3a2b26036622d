/*
 * Parses the front of a text as a boolean or a saturated 32-bit integer, ignoring whatever follows
 * it, and loops over write until a whole buffer is out; the three functions share no state.
 */
#include "Venmoor/Support/CommandLineText.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

namespace VenmoorSupport {

bool textBoolean(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  // Zeros alone, or nothing at all, are false; "007" stops at the 7 and is true.
  if (i == text.size()) return false;
  char c = text[i];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int32_t leadingInteger(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    // Tested after each digit, so value stays far inside long long. The text -2147483648 also
    // leaves here and still gives the exact INT_MIN.
    if (value > INT_MAX) return negative ? INT_MIN : INT_MAX;
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

bool writeStandardOutput(const void* bytes, std::size_t size) {
  auto data = static_cast<const char*>(bytes);
  std::size_t done = 0;
  // One write may take fewer bytes than asked, so each pass resumes at done.
  while (done < size) {
    auto n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace VenmoorSupport
