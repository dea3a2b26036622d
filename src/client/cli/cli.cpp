#include "client/cli/cli.hpp"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "client/cli/help.hpp"
#include "client/cli/read_records.hpp"
#include "client/cli/tree.hpp"
#include "client/cli/verb_rows.hpp"

namespace plaxon::client {
namespace {

// Code points of a UTF-8 text; a byte that starts no valid sequence counts
// as one character of its own.
std::vector<std::uint32_t> code_points(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    std::uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

// The one verb whose tree a parse of `argv` can meet: the first word after
// the root's host options when it names a verb, or none ("") when that word
// is -V/--version, which ends the parse. Nothing when the parse may need the
// whole tree (help, no verb, an alias, an unknown word, a bad host option).
std::optional<std::string_view> only_verb(std::span<const std::string> argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& w = argv[i];
    if (w == "-H" || w == "--host") {
      if (++i == argv.size() || argv[i].starts_with('-')) return std::nullopt;
      continue;
    }
    if (w.starts_with("--host=") || (w.starts_with("-H") && w.size() > 2 && w[2] != '-' && w[2] != '=')) continue;
    if (w == "-V" || w == "--version") return std::string_view();
    if (w.starts_with('-')) return std::nullopt;
    for (const VerbRow& row : verb_rows())
      if (row.word == w) return row.word;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::expected<Cli, ParseExit> parse_cli(std::span<const std::string> argv, std::optional<std::string> version) {
  // Building every verb's tree costs each start; most lines need one.
  CommandDef root = build_root_command(std::move(version), only_verb(argv));
  auto matches = parse_matches(root, argv);
  if (!matches) return std::unexpected(std::move(matches.error()));
  Cli cli;
  if (auto it = matches->args.find("host"); it != matches->args.end()) cli.host = it->second.values.back();
  if (!matches->sub && !matches->has_external) return cli;
  auto verb = parse_command_line(*matches);
  if (!verb) return std::unexpected(usage_error(verb.error(), render_usage(root, program_name(argv))));
  cli.command = std::move(*verb);
  return cli;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  auto x = code_points(a), y = code_points(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

ParseExit suggest_unknown_verb(std::string_view program, std::string_view word) {
  CommandDef root = build_root_command();
  std::optional<std::pair<std::size_t, std::string>> best;
  for (const auto& verb : root.subcommands) {
    if (verb.hidden) continue;
    std::size_t d = edit_distance(word, verb.name);
    std::size_t bound = std::max<std::size_t>(1, code_points(verb.name).size() / 3);
    if (d > bound) continue;
    std::pair<std::size_t, std::string> candidate{d, verb.name};
    if (!best || candidate < *best) best = candidate;
  }
  std::vector<std::string> tips;
  if (best) tips.push_back(fmt::format("a similar subcommand exists: '{}'", best->second));
  return usage_error(fmt::format("unrecognized subcommand '{}'", word), render_usage(root, program), tips);
}

}  // namespace plaxon::client
