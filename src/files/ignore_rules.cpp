#include "files/ignore_rules.hpp"

#include <cctype>

namespace plaxon::files {

namespace {

char fold(char c, bool ci) { return ci ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c; }

// One bracket class at pattern[p] ('['); sets `end` past the ']' and returns
// whether `c` is in it. False with end = npos when the class is unclosed.
bool match_class(std::string_view pattern, std::size_t p, char c, bool ci, std::size_t& end) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^')) {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool first = true;
  const char fc = fold(c, ci);
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    char lo = pattern[i];
    if (lo == '\\' && i + 1 < pattern.size()) lo = pattern[++i];
    char hi = lo;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      hi = pattern[i + 2];
      if (hi == '\\' && i + 3 < pattern.size()) {
        hi = pattern[i + 3];
        ++i;
      }
      i += 2;
    }
    if (ci) {
      for (char x : {c, static_cast<char>(std::toupper(static_cast<unsigned char>(c))), fc})
        if (lo <= x && x <= hi) matched = true;
    } else if (lo <= c && c <= hi) {
      matched = true;
    }
    ++i;
  }
  if (i >= pattern.size()) {
    end = std::string_view::npos;
    return false;
  }
  end = i + 1;
  return matched != negate;
}

bool wild(std::string_view p, std::string_view t, bool ci) {
  std::size_t pi = 0, ti = 0;
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      const bool dbl = pi + 1 < p.size() && p[pi + 1] == '*';
      if (dbl) {
        const bool at_start = pi == 0 || p[pi - 1] == '/';
        std::size_t after = pi + 2;
        const bool at_end = after == p.size() || p[after] == '/';
        if (at_start && at_end) {
          if (after == p.size()) return true;  // "/**": everything below
          // "**/": zero or more whole directories.
          std::string_view rest = p.substr(after + 1);
          for (std::size_t k = ti;;) {
            if (wild(rest, t.substr(k), ci)) return true;
            std::size_t slash = t.find('/', k);
            if (slash == std::string_view::npos) return false;
            k = slash + 1;
          }
        }
        while (pi < p.size() && p[pi] == '*') ++pi;
      } else {
        ++pi;
      }
      std::string_view rest = p.substr(pi);
      for (std::size_t k = ti; k <= t.size(); ++k) {
        if (wild(rest, t.substr(k), ci)) return true;
        if (k < t.size() && t[k] == '/') return false;
      }
      return false;
    }
    if (ti >= t.size()) return false;
    if (pc == '?') {
      if (t[ti] == '/') return false;
      ++pi;
      ++ti;
      continue;
    }
    if (pc == '[') {
      std::size_t end = 0;
      if (t[ti] == '/') return false;
      bool in = match_class(p, pi, t[ti], ci, end);
      if (end == std::string_view::npos) return false;
      if (!in) return false;
      pi = end;
      ++ti;
      continue;
    }
    char lit = pc;
    if (pc == '\\' && pi + 1 < p.size()) lit = p[++pi];
    if (fold(lit, ci) != fold(t[ti], ci)) return false;
    ++pi;
    ++ti;
  }
  return ti == t.size();
}

bool unclosed_class(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
      continue;
    }
    if (p[i] == '[') {
      std::size_t end = 0;
      match_class(p, i, 'a', false, end);
      if (end == std::string_view::npos) return true;
      i = end - 1;
    }
  }
  return false;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool case_insensitive) {
  return wild(pattern, text, case_insensitive);
}

Status IgnoreRules::add_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return {};
  std::string text(line);
  // Trailing spaces go unless escaped.
  while (!text.empty() && text.back() == ' ') {
    std::size_t backslashes = 0;
    for (std::size_t i = text.size() - 1; i > 0 && text[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) break;
    text.pop_back();
  }
  if (text.empty()) return {};
  Rule rule;
  if (text.front() == '!') {
    rule.negated = true;
    text.erase(0, 1);
  } else if (text.size() >= 2 && text[0] == '\\' && (text[1] == '!' || text[1] == '#')) {
    text.erase(0, 1);
  }
  if (!text.empty() && text.back() == '/') {
    rule.dir_only = true;
    text.pop_back();
  }
  if (text.empty()) return {};
  if (unclosed_class(text)) return fail("unclosed character class in pattern: {}", std::string(line));
  const std::size_t slash = text.find('/');
  rule.anchored = slash != std::string::npos;
  if (!text.empty() && text.front() == '/') text.erase(0, 1);
  if (text.empty()) return {};
  rule.pattern = std::move(text);
  rules_.push_back(std::move(rule));
  return {};
}

IgnoreAnswer IgnoreRules::match(const std::filesystem::path& path, bool is_dir) const {
  return match_path(path.native(), is_dir);
}

IgnoreAnswer IgnoreRules::match_path(std::string_view p, bool is_dir) const {
  if (!p.starts_with('/')) return match_relative(p, is_dir);
  const std::string& r = root_.native();
  std::string_view rel;
  if (r == "/") {
    rel = p.substr(1);
  } else {
    if (p.size() <= r.size() || p.compare(0, r.size(), r) != 0 || p[r.size()] != '/') return IgnoreAnswer::none;
    rel = p.substr(r.size() + 1);
  }
  return match_relative(rel, is_dir);
}

IgnoreAnswer IgnoreRules::match_relative(std::string_view rel, bool is_dir) const {
  if (rel.empty()) return IgnoreAnswer::none;
  std::string_view base = rel;
  if (auto slash = rel.rfind('/'); slash != std::string_view::npos) base = rel.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit =
        it->anchored ? wild(it->pattern, rel, case_insensitive_) : wild(it->pattern, base, case_insensitive_);
    if (hit) return it->negated ? IgnoreAnswer::whitelisted : IgnoreAnswer::ignored;
  }
  return IgnoreAnswer::none;
}

}  // namespace plaxon::files
