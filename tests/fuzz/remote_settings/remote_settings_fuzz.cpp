// What a user or an installer writes for the WebSocket listener: the allowed
// origins ("wss.origin", PLAXOND_WSS_ORIGIN) and the pairing token file.
//
// Origins: the list equals a reference split (every non-empty trimmed piece
// between commas, each parsed on its own), one log line per piece refused;
// each origin kept has an allowed scheme and a host, and the list written
// back (the daemon persists it so) reads to the same list with no refusal.
// Token: the file's bytes read as the reference says (invalid UTF-8 and an
// empty token refused, else the trimmed text), a warning exactly when the
// token is not 32 base64url characters, and no line ever holds the token.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "../replay/fuzz_check.hpp"
#include "base/text.hpp"
#include "paths/environment.hpp"
#include "paths/paths.hpp"
#include "remote/origin.hpp"
#include "remote/pair_token.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

std::vector<std::string_view> pieces(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ',') continue;
    const auto piece = trim_unicode(text.substr(begin, i - begin));
    if (!piece.empty()) out.push_back(piece);
    begin = i + 1;
  }
  return out;
}

void origins(std::string_view text) {
  std::vector<std::string> lines;
  const auto list = remote::parse_origin_list(text, "fuzz", [&](std::string_view line) { lines.emplace_back(line); });
  std::vector<remote::Origin> expected;
  std::size_t refused = 0;
  for (auto piece : pieces(text)) {
    if (auto origin = remote::parse_origin(piece))
      expected.push_back(*origin);
    else
      ++refused;
  }
  check(list == expected, "the list is its pieces, each parsed on its own");
  check(lines.size() == refused, "one line per piece refused");
  for (const auto& line : lines) check(line.starts_with("plaxond: ignoring origin from fuzz: "), "the line's form");
  std::string written;
  for (const auto& o : list) {
    check(o.scheme == "http" || o.scheme == "https" || o.scheme == "ws" || o.scheme == "wss", "an allowed scheme");
    check(!o.host.empty(), "a host");
    for (char c : o.host) check(c < 'A' || c > 'Z', "the host in lower case");
    if (!written.empty()) written += ",";
    written += remote::format_origin(o);
  }
  std::size_t again_refused = 0;
  const auto again = remote::parse_origin_list(written, "fuzz", [&](std::string_view) { ++again_refused; });
  check(again_refused == 0 && again == list, "the written list reads back the same");
}

bool base64url(std::string_view token) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (token.size() != 32) return false;
  for (char c : token)
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  return true;
}

bool utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kLeast[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

struct StateDir {
  std::filesystem::path root;
  paths::Environment env;
  StateDir() {
    char pattern[] = "/tmp/remote-settings-fuzz-XXXXXX";
    root = ::mkdtemp(pattern);
    std::filesystem::create_directories(root / "state");
    std::filesystem::create_directories(root / "run");
    env = paths::Environment{{"HOME", root.string()},
                             {"XDG_STATE_HOME", (root / "state").string()},
                             {"XDG_RUNTIME_DIR", (root / "run").string()}};
  }
  ~StateDir() { std::filesystem::remove_all(root); }
};

void token(std::string_view content) {
  static StateDir dir;
  auto path = paths::pair_token_path(dir.env);
  check(path.has_value(), "the token's path");
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  std::vector<std::string> lines;
  auto read = remote::read_pair_token(dir.env, [&](std::string_view line) { lines.emplace_back(line); });
  const auto trimmed = trim_unicode(content);
  if (!utf8(content)) {
    check(!read.has_value() &&
              read.error().to_string() == fmt::format("reading {}: stream did not contain valid UTF-8", path->string()),
          "invalid UTF-8 is refused, and the error holds nothing of it");
  } else if (trimmed.empty()) {
    check(!read.has_value() && read.error().to_string() == fmt::format("empty pairing token in {}", path->string()),
          "an empty token is refused");
  } else {
    check(read.has_value() && read->has_value() && **read == trimmed, "the token is the trimmed text");
  }
  const bool warned = read && *read && !base64url(**read);
  check(lines.size() == (warned ? 1u : 0u), "a warning exactly for a token of another form");
  for (const auto& line : lines)
    check(line == fmt::format("plaxond: the pairing token in {} is not 32 base64url characters; using it as it is",
                              path->string()),
          "the warning names the file, never the token");
  if (read && *read) check(remote::well_formed_pair_token(**read) == base64url(**read), "the form test");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::text(data, size);
  if (size <= 4096) origins(text);
  token(text);
  return 0;
}
