// Ignore rules as a rule file gives them, matched against a path the input
// names. The input is "flags NUL rule lines NUL path": bit 0 of the flags
// byte makes matching case-insensitive, bit 1 makes the path a directory.
// Checks: the matcher agrees with a plain backtracking reference (memoised,
// for short patterns and texts); the last matching line decides, so the
// rules together answer as their last line that answers alone; a path under
// the root answers the same given absolute or relative. Time: matching is
// linear in pattern × text, so the fuzzer's hang limit holds for long
// inputs (the path is also matched repeated to 4096 bytes). The same bytes
// also go through the config reader behind core.ignorecase.
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "base/utf8.hpp"
#include "files/ignore_rules.hpp"
#include "files/ignore_set.hpp"

namespace {

using namespace plaxon;
using files::IgnoreAnswer;
using files::IgnoreRules;
using fuzz::check;

// The matcher's rules written the obvious way: a star tries every split.
// Every call works on suffixes of the same pattern and text, so their
// lengths key the memo.
class Reference {
 public:
  Reference(std::string_view p, std::string_view t, bool ci) : ci_(ci) { result_ = wild(p, t); }
  bool result() const { return result_; }

 private:
  char fold(char c) const { return ci_ ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c; }

  // The class at p[i] ('['); end past its ']', npos when unclosed.
  bool in_class(std::string_view p, std::size_t i, char c, std::size_t& end) const {
    ++i;
    bool negate = false;
    if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
      negate = true;
      ++i;
    }
    bool matched = false;
    for (bool first = true; i < p.size() && (p[i] != ']' || first); ++i) {
      first = false;
      char lo = p[i];
      if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
      char hi = lo;
      if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
        hi = p[i + 2];
        if (hi == '\\' && i + 3 < p.size()) {
          hi = p[i + 3];
          ++i;
        }
        i += 2;
      }
      const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      for (char x : ci_ ? std::vector<char>{c, up, fold(c)} : std::vector<char>{c})
        if (lo <= x && x <= hi) matched = true;
    }
    if (i >= p.size()) {
      end = std::string_view::npos;
      return false;
    }
    end = i + 1;
    return matched != negate;
  }

  bool wild(std::string_view p, std::string_view t) {
    const auto key = std::make_pair(p.size(), t.size());
    if (auto it = memo_.find(key); it != memo_.end()) return it->second;
    const bool r = uncached(p, t);
    memo_[key] = r;
    return r;
  }

  bool uncached(std::string_view p, std::string_view t) {
    if (p.empty()) return t.empty();
    if (p[0] == '*') {
      std::size_t stars = 1;
      while (stars < p.size() && p[stars] == '*') ++stars;
      // Whether this run starts a path level is known from the caller:
      // wild() is entered at the pattern's start or right after a '/'
      // or a star run's end, which the caller tracks as `level_`.
      if (stars == 2 && level_ && (p.size() == 2 || p[2] == '/')) {
        if (p.size() == 2) return true;
        for (std::size_t k = 0;;) {
          if (enter(p.substr(3), t.substr(k), true)) return true;
          const std::size_t slash = t.find('/', k);
          if (slash == std::string_view::npos) return false;
          k = slash + 1;
        }
      }
      for (std::size_t k = 0; k <= t.size(); ++k) {
        if (enter(p.substr(stars), t.substr(k), false)) return true;
        if (k < t.size() && t[k] == '/') return false;
      }
      return false;
    }
    if (t.empty()) return false;
    std::size_t used = 1;
    if (p[0] == '?') {
      if (t[0] == '/') return false;
    } else if (p[0] == '[') {
      std::size_t end = 0;
      if (t[0] == '/' || !in_class(p, 0, t[0], end)) return false;
      used = end;
    } else {
      char lit = p[0];
      if (lit == '\\' && p.size() > 1) {
        lit = p[1];
        used = 2;
      }
      if (fold(lit) != fold(t[0])) return false;
    }
    return enter(p.substr(used), t.substr(1), p[used - 1] == '/');
  }

  // wild() on a suffix, knowing whether the character before it is '/'.
  bool enter(std::string_view p, std::string_view t, bool after_slash) {
    const bool saved = level_;
    level_ = after_slash;
    const bool r = wild(p, t);
    level_ = saved;
    return r;
  }

  bool ci_;
  bool level_ = true;
  bool result_ = false;
  std::map<std::pair<std::size_t, std::size_t>, bool> memo_;
};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

void rules(std::string_view text, std::string_view path, bool ci, bool is_dir) {
  IgnoreRules all("/r", ci);
  std::optional<IgnoreAnswer> last;  // the answer of the last line that answers alone
  const bool short_path = path.size() <= 64;
  for (std::string_view line : lines_of(text)) {
    if (!utf8::valid(line)) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool added = all.add_line(line).has_value();
    IgnoreRules one("/r", ci);
    check(one.add_line(line).has_value() == added, "a line is taken or refused on its own");
    if (one.size() == 0) continue;
    if (auto a = one.match_relative(path, is_dir); a != IgnoreAnswer::none) last = a;
    if (short_path && line.size() <= 64) {
      check(files::glob_match(line, path, ci) == Reference(line, path, ci).result(), "glob agrees with the reference");
      const auto base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
      check(files::glob_match(line, base, ci) == Reference(line, base, ci).result(), "glob agrees on the base name");
    }
  }
  const auto answer = all.match_relative(path, is_dir);
  check(answer == last.value_or(IgnoreAnswer::none), "the last matching line decides");
  if (!path.empty() && !path.starts_with('/'))
    check(all.match_path("/r/" + std::string(path), is_dir) == answer, "absolute and relative paths agree");
  std::string long_path;
  while (!path.empty() && long_path.size() < 4096) long_path += path;
  (void)all.match_relative(long_path, is_dir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  const auto config = files::core_config_value(input, "ignorecase");
  if (config && *config) check(utf8::valid(**config), "config values are UTF-8");
  if (input.empty()) return 0;
  const auto flags = static_cast<unsigned char>(input[0]);
  auto rest = input.substr(1);
  std::string_view text = rest, path;
  if (auto nul = rest.find('\0'); nul != std::string_view::npos) {
    text = rest.substr(0, nul);
    path = rest.substr(nul + 1);
  }
  rules(text, path, flags & 1, flags & 2);
  return 0;
}
