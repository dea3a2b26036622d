// The walker, the ignore frames it keeps while it descends, the literal
// matcher, the line searcher and the match sink of content search.
#include "files/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include <utf8proc.h>

#include "base/utf8.hpp"
#include "files/git_query.hpp"
#include "files/ignore_set.hpp"
#include "files/workspace.hpp"

namespace plaxon::files {

namespace {

using protocol::SearchMatch;

constexpr std::size_t kContext = 2;
constexpr std::size_t kLead = 64;
constexpr std::size_t kBinaryProbe = 8000;
constexpr std::size_t kInitialBuffer = 64 * 1024;
constexpr std::size_t kMaxBuffer = 32 * 1024 * 1024;

const LogLine kQuiet = [](std::string_view) {};

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void touch_marker(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd >= 0) ::close(fd);
}

// The test hook: a directory whose "seconds" file delays every search.
bool test_stall(const std::atomic<bool>& cancel) {
  const char* dir = std::getenv("PLAXOND_TEST_SEARCH_STALL");
  if (dir == nullptr) return false;
  const fs::path d(dir);
  auto text = read_git_file(d / "seconds", true, kQuiet);
  if (!text) return false;
  std::string trimmed = *text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
  std::size_t start = 0;
  while (start < trimmed.size() && std::isspace(static_cast<unsigned char>(trimmed[start]))) ++start;
  trimmed.erase(0, start);
  char* end = nullptr;
  const double seconds = std::strtod(trimmed.c_str(), &end);
  if (trimmed.empty() || end == nullptr || *end != '\0' || !(seconds > 0)) return false;
  touch_marker(d / "started");
  const auto capped = std::min(seconds, 86400.0);
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
  while (std::chrono::steady_clock::now() < deadline) {
    if (cancel.load(std::memory_order_relaxed)) {
      touch_marker(d / "canceled");
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  touch_marker(d / "finished");
  return false;
}

void ascii_lower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// The state of one search, reused for every file.
struct Sink {
  std::string path;
  std::optional<std::size_t> pending;
  std::vector<SearchMatch> batch;
  std::deque<std::string> recent;
  std::string query;  // lower-cased when case_insensitive
  bool case_insensitive = false;
  const std::atomic<bool>* cancel = nullptr;
  const OnBatch* on_batch = nullptr;
  std::uint64_t limit = 0;
  std::uint64_t total = 0;
  bool limit_hit = false;
  bool canceled = false;
  std::string scratch;
  std::vector<char> buffer;  // the line buffer, kept across files
  std::string probe;         // the binary-test bytes, kept across files

  void flush() {
    if (batch.empty()) return;
    total += batch.size();
    pending.reset();
    (*on_batch)(std::exchange(batch, {}));
  }

  bool cancelled() {
    if (cancel->load(std::memory_order_relaxed)) canceled = true;
    return canceled;
  }

  bool line_matches(std::string_view bytes) {
    if (!case_insensitive) return ::memmem(bytes.data(), bytes.size(), query.data(), query.size()) != nullptr;
    scratch.assign(bytes);
    ascii_lower(scratch);
    return scratch.find(query) != std::string::npos;
  }

  // A matching line; false stops the file.
  bool on_match(std::uint64_t n, std::string_view bytes) {
    if (cancelled()) return false;
    SearchMatch m;
    std::string line = line_text(bytes);
    std::string hay = line;
    if (case_insensitive) ascii_lower(hay);
    std::vector<std::pair<std::size_t, std::size_t>> found;
    for (std::size_t from = 0; from <= hay.size();) {
      std::size_t at = hay.find(query, from);
      if (at == std::string::npos) break;
      found.emplace_back(at, at + query.size());
      from = std::max(at + 1, at + query.size());
    }
    std::size_t lead = 0;
    if (!found.empty() && found.front().first > kLead) lead = found.front().first - kLead;
    std::size_t text_offset = 0;
    if (line.size() > kMaxMatchText) {
      std::size_t start = lead;
      while (start > 0 && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
      std::size_t end = std::min(start + kMaxMatchText, line.size());
      while (end > start && end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) --end;
      m.text = line.substr(start, end - start);
      text_offset = start;
    } else {
      m.text = std::move(line);
    }
    m.text_offset = text_offset;
    for (auto [s, e] : found)
      if (s >= text_offset && e <= text_offset + m.text.size())
        m.spans.push_back({static_cast<std::uint32_t>(s - text_offset), static_cast<std::uint32_t>(e - text_offset)});
    m.before.assign(recent.begin(), recent.end());
    recent.clear();
    m.path = path;
    m.line = n;
    batch.push_back(std::move(m));
    pending = batch.size() - 1;
    if (total + batch.size() >= limit) {
      limit_hit = true;
      return false;
    }
    if (batch.size() >= kSearchBatch) flush();
    return true;
  }

  bool on_context(std::string_view bytes) {
    if (cancelled()) return false;
    std::string l = line_text(bytes);
    if (pending) {
      auto& after = batch[*pending].after;
      if (after.size() >= kContext)
        pending.reset();
      else
        after.push_back(l);
    }
    recent.push_back(std::move(l));
    if (recent.size() > kContext) recent.pop_front();
    return true;
  }

  void on_break() {
    recent.clear();
    pending.reset();
  }
};

// Splits lines and decides which are reported as context.
class LineSearcher {
 public:
  explicit LineSearcher(Sink& sink) : sink_(sink) {}

  // One line (with its "\n" when it has one); false stops the file.
  bool line(std::string_view bytes) {
    ++n_;
    if (sink_.line_matches(strip(bytes))) {
      const std::uint64_t first = std::max<std::uint64_t>(last_ + 1, n_ > kContext ? n_ - kContext : 1);
      bool broke = false;
      for (const auto& [num, text] : prev_) {
        if (num < first) continue;
        if (!broke && last_ != 0 && num > last_ + 1) sink_.on_break();
        broke = true;
        if (!sink_.on_context(text)) return false;
        last_ = num;
      }
      if (last_ != 0 && n_ > last_ + 1) sink_.on_break();
      prev_.clear();
      if (!sink_.on_match(n_, bytes)) return false;
      last_ = n_;
      after_ = kContext;
      return true;
    }
    if (after_ > 0) {
      --after_;
      if (!sink_.on_context(bytes)) return false;
      last_ = n_;
      return true;
    }
    prev_.emplace_back(n_, std::string(bytes));
    if (prev_.size() > kContext) prev_.pop_front();
    return true;
  }

 private:
  static std::string_view strip(std::string_view b) {
    if (b.ends_with('\n')) b.remove_suffix(1);
    if (b.ends_with('\r')) b.remove_suffix(1);
    return b;
  }
  Sink& sink_;
  std::uint64_t n_ = 0;
  std::uint64_t last_ = 0;
  std::size_t after_ = 0;
  std::deque<std::pair<std::uint64_t, std::string>> prev_;
};

bool feed_lines(LineSearcher& searcher, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    if (!searcher.line(text.substr(start, end - start))) return false;
    start = end;
  }
  return true;
}

std::string utf16_to_utf8(std::string_view bytes, bool little) {
  std::string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto unit = [&](std::size_t k) -> std::uint32_t {
      const auto a = static_cast<unsigned char>(bytes[k]), b = static_cast<unsigned char>(bytes[k + 1]);
      return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    std::uint32_t cp = unit(i);
    if (cp >= 0xD800 && cp < 0xDC00 && i + 3 < bytes.size()) {
      std::uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

// Runs the line searcher over the open file from its start. `probe` holds
// the first bytes read for the binary test; when it holds the whole file
// (`whole`), the file is not read again.
void search_file(int fd, std::string_view probe, bool whole, Sink& sink) {
  LineSearcher searcher(sink);
  const bool utf16le = probe.starts_with("\xFF\xFE");
  const bool utf16be = probe.starts_with("\xFE\xFF");
  if (utf16le || utf16be) {
    std::string all(probe);
    char chunk[65536];
    while (!whole) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) break;
      all.append(chunk, static_cast<std::size_t>(n));
      if (all.size() > kMaxBuffer) return;
    }
    feed_lines(searcher, utf16_to_utf8(std::string_view(all).substr(2), utf16le));
    return;
  }
  if (whole) {
    if (probe.starts_with("\xEF\xBB\xBF")) probe.remove_prefix(3);
    feed_lines(searcher, probe);
    return;
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return;
  // One buffer serves every file; it grows only for a line that does not
  // fit, up to kMaxBuffer.
  std::vector<char>& buf = sink.buffer;
  if (buf.size() < kInitialBuffer) buf.resize(kInitialBuffer);
  std::size_t len = 0;
  bool first = true;
  for (;;) {
    if (len == buf.size()) {
      if (buf.size() >= kMaxBuffer) return;  // a line that does not fit
      buf.resize(std::min(buf.size() * 2, kMaxBuffer));
    }
    ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    len += static_cast<std::size_t>(n);
    if (first && (len >= 3 || n == 0)) {
      first = false;
      if (len >= 3 && std::memcmp(buf.data(), "\xEF\xBB\xBF", 3) == 0) {
        std::memmove(buf.data(), buf.data() + 3, len - 3);
        len -= 3;
      }
    }
    if (n == 0) {
      feed_lines(searcher, std::string_view(buf.data(), len));
      return;
    }
    const void* last = ::memrchr(buf.data(), '\n', len);
    if (last == nullptr) continue;
    const std::size_t upto = static_cast<std::size_t>(static_cast<const char*>(last) - buf.data()) + 1;
    if (!feed_lines(searcher, std::string_view(buf.data(), upto))) return;
    std::memmove(buf.data(), buf.data() + upto, len - upto);
    len -= upto;
  }
}

// One level of ignore rules met on the way down.
struct Frame {
  fs::path dir;
  std::optional<IgnoreRules> gitignore;
  std::optional<IgnoreRules> exclude;  // a repository's info/exclude
};

bool has_entry(const fs::path& dir, const char* name) {
  struct stat st {};
  return ::lstat((dir / name).c_str(), &st) == 0;
}

std::optional<IgnoreRules> exclude_of(const fs::path& repo) {
  auto git_dir = git_dir_of(repo, kQuiet);
  if (!git_dir) return std::nullopt;
  return load_ignore_file(false, repo, *git_dir / "info/exclude", true, kQuiet);
}

class Walker {
 public:
  Walker(const fs::path& root, Sink& sink) : root_(root), sink_(sink) {}

  void set_global(std::optional<IgnoreRules> global) { global_ = std::move(global); }

  void run() {
    // Rules above the root, from the top of its repository down.
    std::optional<fs::path> top;
    for (fs::path d = root_;; d = d.parent_path()) {
      if (has_entry(d, ".git") || has_entry(d, ".jj")) {
        top = d;
        break;
      }
      if (d == d.parent_path()) break;
    }
    in_repo_ = top.has_value();
    if (top) {
      std::vector<fs::path> chain;
      for (fs::path d = root_.parent_path(); path_inside(*top, d) && d != root_; d = d.parent_path()) {
        chain.push_back(d);
        if (d == *top || d == d.parent_path()) break;
      }
      std::reverse(chain.begin(), chain.end());
      for (const auto& d : chain) {
        Frame f{d, load_ignore_file(false, d, d / ".gitignore", false, kQuiet), std::nullopt};
        if (d == *top) f.exclude = exclude_of(d);
        frames_.push_back(std::move(f));
      }
    }
    walk_dir(root_);
  }

 private:
  bool ignored(const fs::path& path, bool is_dir) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (!it->gitignore) continue;
      auto answer = it->gitignore->match(path, is_dir);
      if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
    }
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (!it->exclude) continue;
      auto answer = it->exclude->match(path, is_dir);
      if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
    }
    if (global_) {
      auto answer = global_->match(path, is_dir);
      if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
    }
    return false;
  }

  // False stops the walk.
  bool walk_dir(const fs::path& dir) {
    const bool was_in_repo = in_repo_;
    const bool is_repo = has_entry(dir, ".git") || has_entry(dir, ".jj");
    if (is_repo) in_repo_ = true;
    Frame frame{dir, std::nullopt, std::nullopt};
    if (in_repo_) frame.gitignore = load_ignore_file(false, dir, dir / ".gitignore", false, kQuiet);
    if (is_repo) frame.exclude = exclude_of(dir);
    frames_.push_back(std::move(frame));
    const bool go_on = walk_entries(dir);
    frames_.pop_back();
    in_repo_ = was_in_repo;
    return go_on;
  }

  bool walk_entries(const fs::path& dir) {
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return true;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* d = ::readdir(stream)) {
      std::string_view name = d->d_name;
      if (name == "." || name == ".." || name == ".git") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(stream), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
      }
      entries.emplace_back(std::string(name), type);
    }
    ::closedir(stream);
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, type] : entries) {
      if (sink_.cancelled()) return false;
      const fs::path path = dir / name;
      if (type == DT_DIR) {
        if (ignored(path, true)) continue;
        if (!walk_dir(path)) return false;
        continue;
      }
      if (type != DT_REG) continue;
      if (ignored(path, false)) continue;
      if (!search_one(path)) return false;
    }
    return true;
  }

  bool search_one(const fs::path& path) {
    std::string rel = path.lexically_relative(root_).generic_string();
    if (rel.empty() || rel.starts_with("..") || !utf8::valid(rel)) return true;
    // Non-blocking, no final symlink, and regular once open: a fifo or a
    // device swapped in after the walk saw a file is never read.
    int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (raw < 0) return true;
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    std::string& probe = sink_.probe;
    probe.resize(kBinaryProbe);
    std::size_t got = 0;
    while (got < kBinaryProbe) {
      ssize_t n = ::read(fd.fd, probe.data() + got, kBinaryProbe - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return true;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (std::memchr(probe.data(), '\0', got) != nullptr) return true;
    sink_.path = std::move(rel);
    sink_.recent.clear();
    sink_.pending.reset();
    search_file(fd.fd, std::string_view(probe.data(), got), got < kBinaryProbe, sink_);
    return !sink_.limit_hit && !sink_.canceled;
  }

  fs::path root_;
  Sink& sink_;
  std::vector<Frame> frames_;
  std::optional<IgnoreRules> global_;
  bool in_repo_ = false;
};

std::optional<IgnoreRules> global_excludes(const fs::path& root) {
  if (!git_query(root, {"rev-parse", "--git-dir"})) return std::nullopt;
  std::optional<fs::path> file;
  if (auto configured = git_query(root, {"config", "--path", "--get", "core.excludesFile"})) {
    if (configured->empty()) return std::nullopt;
    file = fs::path(*configured);
  } else if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
    file = fs::path(xdg) / "git/ignore";
  } else if (const char* home = std::getenv("HOME"); home != nullptr) {
    file = fs::path(home) / ".config/git/ignore";
  }
  if (!file) return std::nullopt;
  return load_ignore_file(false, root, root / *file, true, kQuiet);
}

}  // namespace

std::string line_text(std::string_view bytes) {
  if (bytes.ends_with("\r\n"))
    bytes.remove_suffix(2);
  else if (bytes.ends_with('\n'))
    bytes.remove_suffix(1);
  return utf8::lossy(bytes);
}

bool query_is_lower(std::string_view query) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(query.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(query.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return true;
    if (utf8proc_tolower(cp) != cp) return false;
    p += n;
    left -= n;
  }
  return true;
}

SearchSummary search_workspace(const fs::path& root, const std::string& query, std::uint64_t limit,
                               const std::atomic<bool>& cancel, const OnBatch& on_batch) {
  if (test_stall(cancel)) return SearchSummary{0, false, true};
  if (query.empty() || limit == 0 || query.find_first_of("\r\n") != std::string::npos) return {};
  Sink sink;
  sink.case_insensitive = query_is_lower(query);
  sink.query = query;
  if (sink.case_insensitive) ascii_lower(sink.query);
  sink.cancel = &cancel;
  sink.on_batch = &on_batch;
  sink.limit = limit;
  Walker walker(root, sink);
  walker.set_global(global_excludes(root));
  walker.run();
  if (!sink.canceled) sink.flush();
  return SearchSummary{sink.total, sink.limit_hit, sink.canceled};
}

}  // namespace plaxon::files
