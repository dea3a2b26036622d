/*
 * Joins, quotes, escapes, measures and trims text for the client's commands, and reads standard
 * input whole. The functions share no state. pad_right relies on display_width, which counts
 * terminal columns rather than bytes, and shown_text repairs its input first because its escaping
 * depends on valid UTF-8.
 */
#include "client/text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/core.h>
#include <utf8proc.h>

namespace plaxon::client {

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::string shell_quote(std::string_view word) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-./:=@_").find(c) != std::string_view::npos;
  };
  // An empty word is not plain: it has to come out as '' or the shell would drop the argument.
  bool plain = !word.empty();
  for (char c : word) plain = plain && safe(c);
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting opened again: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string shown_text(std::string_view text) {
  const std::string valid = utf8::lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(valid[++i]));  // C1 control
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F)
      out += fmt::format("\\x{:02x}", c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p, left, &cp);
    // A byte that starts no valid sequence counts as one column and is stepped over, so the loop
    // still moves on.
    if (n <= 0) {
      ++width;
      ++p;
      --left;
      continue;
    }
    width += static_cast<std::size_t>(std::max(0, utf8proc_charwidth(cp)));
    p += n;
    left -= n;
  }
  return width;
}

std::string pad_right(std::string_view text, std::size_t width) {
  const auto w = display_width(text);
  // Text already wider than `width` is not cut; the test keeps the unsigned subtraction from
  // wrapping.
  return std::string(text) + std::string(w < width ? width - w : 0, ' ');
}

std::optional<std::string> absolute_dir(const std::optional<std::string>& dir) {
  if (!dir || dir->empty() || dir->front() == '/') return dir;
  std::error_code ec;
  auto path = std::filesystem::absolute(*dir, ec);
  if (ec) return dir;
  return path.lexically_normal().string();
}

std::string last_output_line(std::string_view text) {
  std::string_view last;
  std::size_t start = 0;
  // After a final newline `start` equals the size; that last piece is empty and leaves `last`
  // alone, so "a\nb\n" gives "b".
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    const auto line =
        trim_ascii(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) last = line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return last.empty() ? "no output" : std::string(last);
}

std::string read_standard_input() {
  std::string text;
  char buffer[8192];
  for (;;) {
    const auto n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace plaxon::client
