#include "files/ignore_rules.hpp"

#include <cctype>
#include <cstring>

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

// The pattern as steps, read as the matcher reads it: a run of two stars
// that fills a whole path level is "dirs" ("**/": zero or more whole
// directories) or "rest" (a final "**": everything below); any other run of
// stars is one "*". A "[" without its "]" can never match, so nothing after
// it counts.
std::vector<GlobStep> compile(std::string_view p, bool ci) {
  std::vector<GlobStep> steps;
  std::size_t pi = 0;
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      if (pi + 1 < p.size() && p[pi + 1] == '*') {
        const bool at_start = pi == 0 || p[pi - 1] == '/';
        const std::size_t after = pi + 2;
        if (at_start && after == p.size()) {
          steps.push_back({GlobStep::rest});
          return steps;
        }
        if (at_start && p[after] == '/') {
          steps.push_back({GlobStep::dirs});
          pi = after + 1;
          continue;
        }
      }
      while (pi < p.size() && p[pi] == '*') ++pi;
      steps.push_back({GlobStep::star});
      continue;
    }
    if (pc == '?') {
      steps.push_back({GlobStep::one});
      ++pi;
      continue;
    }
    if (pc == '[') {
      std::size_t end = 0;
      match_class(p, pi, 'a', false, end);
      if (end == std::string_view::npos) {
        steps.push_back({GlobStep::never});
        return steps;
      }
      steps.push_back({GlobStep::bracket, 0, static_cast<std::uint32_t>(pi)});
      pi = end;
      continue;
    }
    char lit = pc;
    if (pc == '\\' && pi + 1 < p.size()) lit = p[++pi];
    steps.push_back({GlobStep::literal, fold(lit, ci)});
    ++pi;
  }
  return steps;
}

// Runs the steps over the text as a set of positions reached: position i
// means steps [0, i) have matched the text read so far. A "dirs" step has a
// second position, inside a directory it is passing over. Each character
// costs one pass over the steps, so a match takes steps × text at most.
bool run(const std::vector<GlobStep>& steps, std::string_view p, std::string_view t, bool ci) {
  const std::size_t n = steps.size();
  // at[i]: at step i; in[i]: inside a directory that the "dirs" step i spans.
  thread_local std::vector<unsigned char> buffer;
  buffer.assign(4 * (n + 1), 0);
  unsigned char* at = buffer.data();
  unsigned char* in = at + (n + 1);
  unsigned char* next_at = in + (n + 1);
  unsigned char* next_in = next_at + (n + 1);
  // Positions reachable without reading: a star, "dirs" and "rest" may
  // match nothing.
  auto close = [&](unsigned char* a) {
    for (std::size_t i = 0; i < n; ++i)
      if (a[i] &&
          (steps[i].kind == GlobStep::star || steps[i].kind == GlobStep::dirs || steps[i].kind == GlobStep::rest))
        a[i + 1] = 1;
  };
  at[0] = 1;
  close(at);
  for (const char raw : t) {
    const char c = fold(raw, ci);
    std::memset(next_at, 0, 2 * (n + 1));
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
      const GlobStep& s = steps[i];
      if (s.kind == GlobStep::dirs && (at[i] || in[i])) {
        (raw == '/' ? next_at : next_in)[i] = 1;
        any = true;
        continue;
      }
      if (!at[i]) continue;
      bool step = false;
      switch (s.kind) {
        case GlobStep::literal:
          step = s.c == c;
          break;
        case GlobStep::one:
          step = raw != '/';
          break;
        case GlobStep::bracket: {
          std::size_t end = 0;
          step = raw != '/' && match_class(p, s.at, raw, ci, end);
          break;
        }
        case GlobStep::star:
        case GlobStep::rest:
          if (s.kind == GlobStep::rest || raw != '/') {
            next_at[i] = 1;
            any = true;
          }
          break;
        case GlobStep::dirs:
        case GlobStep::never:
          break;
      }
      if (step) {
        next_at[i + 1] = 1;
        any = true;
      }
    }
    if (!any) return false;
    std::swap(at, next_at);
    std::swap(in, next_in);
    close(at);
  }
  return at[n] != 0;
}

bool wild(std::string_view p, std::string_view t, bool ci) { return run(compile(p, ci), p, t, ci); }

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
  rule.steps = compile(text, case_insensitive_);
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
    const bool hit = run(it->steps, it->pattern, it->anchored ? rel : base, case_insensitive_);
    if (hit) return it->negated ? IgnoreAnswer::whitelisted : IgnoreAnswer::ignored;
  }
  return IgnoreAnswer::none;
}

}  // namespace plaxon::files
