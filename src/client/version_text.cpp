/*
 * Reads version numbers out of text and gets a program's version by running it. binary_version
 * tries the words of the output one by one with parse_version, which leaves each number to the
 * strict decimal().
 */
#include "client/version_text.hpp"

#include <charconv>

#include "client/capture.hpp"
#include "client/text.hpp"

namespace plaxon::client {
namespace {

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  // Reports a number beyond 64 bits as an error instead of wrapping it.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim_ascii(text);
  Version v;
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    // An empty build part, as in "1.2.3+", is refused by decimal().
    auto build = decimal(text.substr(plus + 1));
    if (!build) return std::nullopt;
    v.build = *build;
    text = text.substr(0, plus);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = decimal(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return v;
}

BinaryVersion binary_version(const std::filesystem::path& program) {
  auto run = capture_command({program.string(), "--version"}, std::chrono::seconds(5));
  if (!run || !run->status || run->status->code != 0) return {};
  const std::string out = utf8::lossy(run->out);
  std::size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    std::size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
    if (j > i) {
      const std::string word = out.substr(i, j - i);
      // Keeps the word as printed beside its parsed form.
      if (auto v = parse_version(word)) return BinaryVersion{word, v};
    }
    i = j;
  }
  return {};
}

}  // namespace plaxon::client
