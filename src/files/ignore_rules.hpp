// Git-style ignore rules rooted at one directory: the gitignore pattern
// language (comments, "!" negation, anchoring by "/", directory-only rules,
// "*", "?", "[...]" and "**"), where the last matching rule decides. Braces
// have no meaning, as in git. Rule files and their precedence: ignore_set.hpp
// for listings, search.cpp for content search.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace plaxon::files {

enum class IgnoreAnswer { none, ignored, whitelisted };

/// Whether `text` matches the glob `pattern` with gitignore's wildmatch
/// rules ("*" and "?" stop at "/", "**" between separators spans them).
/// Takes time proportional to the pattern's length times the text's.
bool glob_match(std::string_view pattern, std::string_view text, bool case_insensitive);

/// One step of a compiled glob (ignore_rules.cpp).
struct GlobStep {
  enum Kind : unsigned char { literal, one, bracket, star, dirs, rest, never };
  Kind kind = literal;
  char c = 0;            // literal: the character, folded when matching ignores case
  std::uint32_t at = 0;  // bracket: the offset of its "[" in the pattern
};

class IgnoreRules {
 public:
  IgnoreRules(std::filesystem::path root, bool case_insensitive)
      : root_(std::move(root)), case_insensitive_(case_insensitive) {}

  /// Adds one line of a rule file; blank lines and comments add nothing.
  /// Fails with a text for a malformed pattern (an unclosed "[").
  Status add_line(std::string_view line);
  std::size_t size() const { return rules_.size(); }
  const std::filesystem::path& root() const { return root_; }

  /// The answer of the last rule that matches `path` (absolute, or relative
  /// to the root); none for a path outside the root.
  IgnoreAnswer match(const std::filesystem::path& path, bool is_dir) const;
  /// The same for a path given as its text.
  IgnoreAnswer match_path(std::string_view path, bool is_dir) const;
  /// The same for a path already made relative to the root ("a/b").
  IgnoreAnswer match_relative(std::string_view relative, bool is_dir) const;

 private:
  struct Rule {
    std::string pattern;
    std::vector<GlobStep> steps;  // the pattern compiled
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // contains a "/": matched against the whole path
  };
  std::filesystem::path root_;
  bool case_insensitive_ = false;
  std::vector<Rule> rules_;
};

}  // namespace plaxon::files
