// The walker, the ignore frames it keeps while it descends, the literal
// matcher, the line searcher and the match sink of content search.
#include "files/search.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <utf8proc.h>

#include "base/processors.hpp"
#include "base/thread_start.hpp"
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
  std::vector<char> buffer;                           // the line buffer, kept across files
  std::string probe;                                  // the binary-test bytes, kept across files
  std::chrono::steady_clock::time_point batch_since;  // the unsent batch's first match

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
    if (batch.size() == 1) batch_since = std::chrono::steady_clock::now();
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

// A file the walk yields: its path, and where in it the path relative to
// the root starts.
struct WalkedFile {
  std::string path;
  std::size_t rel_at = 0;
};
// Takes the files walked since the last call, in walk order (and empties
// the vector); false stops the walk.
using OnFiles = std::function<bool(std::vector<WalkedFile>& files)>;

// Files handed over at once: the scanners are woken once for them.
constexpr std::size_t kWalkBatch = 64;

class Walker {
 public:
  Walker(const fs::path& root, const std::atomic<bool>& stop, const std::atomic<bool>& cancel, OnFiles on_files)
      : root_(root), stop_(stop), cancel_(cancel), on_files_(std::move(on_files)) {
    prefix_ = root_.string();
    if (!prefix_.ends_with('/')) prefix_ += '/';
  }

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
    if (walk_dir(root_.native(), true)) hand_over();
  }

 private:
  using Entries = std::vector<std::pair<std::string, unsigned char>>;

  bool ignored(std::string_view path, bool is_dir) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (!it->gitignore) continue;
      auto answer = it->gitignore->match_path(path, is_dir);
      if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
    }
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (!it->exclude) continue;
      auto answer = it->exclude->match_path(path, is_dir);
      if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
    }
    if (global_) {
      auto answer = global_->match_path(path, is_dir);
      if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
    }
    return false;
  }

  // The directory's entries, sorted by name, with ".", ".." and ".git" left
  // out; whether it holds a repository's ".git" or ".jj", and a ".gitignore".
  static Entries read_entries(const std::string& dir, bool& is_repo, bool& has_gitignore) {
    Entries entries;
    DIR* stream = ::opendir(dir.c_str());
    if (stream == nullptr) return entries;
    while (dirent* d = ::readdir(stream)) {
      std::string_view name = d->d_name;
      if (name == ".git" || name == ".jj") is_repo = true;
      if (name == ".gitignore") has_gitignore = true;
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
    return entries;
  }

  // False stops the walk. `valid`: the directory's path below the root is
  // UTF-8 (a path is when each of its names is).
  bool walk_dir(const std::string& dir, bool valid) {
    bool is_repo = false, has_gitignore = false;
    const Entries entries = read_entries(dir, is_repo, has_gitignore);
    const bool was_in_repo = in_repo_;
    if (is_repo) in_repo_ = true;
    Frame frame{dir, std::nullopt, std::nullopt};
    if (in_repo_ && has_gitignore)
      frame.gitignore = load_ignore_file(false, frame.dir, frame.dir / ".gitignore", false, kQuiet);
    if (is_repo) frame.exclude = exclude_of(frame.dir);
    frames_.push_back(std::move(frame));
    const bool go_on = walk_entries(dir, valid, entries);
    frames_.pop_back();
    in_repo_ = was_in_repo;
    return go_on;
  }

  bool walk_entries(const std::string& dir, bool valid, const Entries& entries) {
    std::string path;
    for (const auto& [name, type] : entries) {
      if (stop_.load(std::memory_order_relaxed) || cancel_.load(std::memory_order_relaxed)) return false;
      path.assign(dir);
      if (!path.ends_with('/')) path += '/';
      path += name;
      if (type == DT_DIR) {
        if (ignored(path, true)) continue;
        // What this directory yielded goes before a walk below that may be slow.
        if (!hand_over() || !walk_dir(path, valid && utf8::valid(name))) return false;
        continue;
      }
      if (type != DT_REG) continue;
      if (ignored(path, false)) continue;
      if (path.size() <= prefix_.size() || !path.starts_with(prefix_)) continue;
      if (!valid || !utf8::valid(name)) continue;
      batch_.push_back(WalkedFile{path, prefix_.size()});
      if (batch_.size() >= kWalkBatch && !hand_over()) return false;
    }
    return true;
  }

  bool hand_over() { return batch_.empty() || on_files_(batch_); }

  fs::path root_;
  std::string prefix_;  // the root with a "/" at its end
  const std::atomic<bool>& stop_;
  const std::atomic<bool>& cancel_;
  OnFiles on_files_;
  std::vector<Frame> frames_;
  std::optional<IgnoreRules> global_;
  std::vector<WalkedFile> batch_;
  bool in_repo_ = false;
};

// Searches one file from its start: the binary test, then the line search.
// False when the search ends here (limit or cancel).
bool search_one(const std::string& path, std::size_t rel_at, Sink& sink) {
  // Non-blocking, no final symlink, and regular once open: a fifo or a
  // device swapped in after the walk saw a file is never read.
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return true;
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  std::string& probe = sink.probe;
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
  sink.path = path.substr(rel_at);
  sink.recent.clear();
  sink.pending.reset();
  search_file(fd.fd, std::string_view(probe.data(), got), got < kBinaryProbe, sink);
  return !sink.limit_hit && !sink.canceled;
}

// The scanners' first look at a file: skipped (unreadable, not regular,
// binary), no occurrence of the query anywhere in it, or one somewhere
// (UTF-16 files always count as one: their text is decoded first).
enum class Look : std::uint8_t { pending, skip, miss, hit };

// Files up to this size that hold the query are kept for the line search.
constexpr std::size_t kKeptFile = 32 * 1024;
// How far the scanners may run ahead of the line search, in files.
constexpr std::size_t kScanAhead = 512;
// Files a scanner takes at once.
constexpr std::size_t kScanClaim = 4;
// How far the walk may run ahead of the line search, in files.
constexpr std::size_t kWalkAhead = 8192;
// How often the line search looks at the cancel flag while it waits.
constexpr auto kCancelLook = std::chrono::milliseconds(25);

class Scanner {
 public:
  Scanner(std::string query, bool case_insensitive) : query_(std::move(query)), fold_(case_insensitive) {}

  // `kept` receives the whole file when it is small and holds the query.
  Look look(const std::string& path, std::string& kept) {
    int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (raw < 0) return Look::skip;
    Fd fd(raw);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Look::skip;
    buffer_.resize(kChunk);
    std::size_t len = 0;
    bool ended = false;
    bool first = true;
    for (;;) {
      while (len < buffer_.size()) {
        ssize_t n = ::read(fd.fd, buffer_.data() + len, buffer_.size() - len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Look::skip;
        if (n == 0) {
          ended = true;
          break;
        }
        len += static_cast<std::size_t>(n);
        // The whole file as fstat saw it: the read that finds its end is spared.
        if (first && static_cast<std::uint64_t>(len) == static_cast<std::uint64_t>(st.st_size)) {
          ended = true;
          break;
        }
      }
      const std::string_view data(buffer_.data(), len);
      if (first) {
        first = false;
        if (std::memchr(data.data(), '\0', std::min(len, kBinaryProbe)) != nullptr) return Look::skip;
        if (data.starts_with("\xFF\xFE") || data.starts_with("\xFE\xFF")) return Look::hit;
        if (contains(data)) {
          if (ended && len <= kKeptFile) kept.assign(data);
          return Look::hit;
        }
      } else if (contains(data)) {
        return Look::hit;
      }
      if (ended) return Look::miss;
      // An occurrence may straddle two chunks: keep the last bytes.
      const std::size_t keep = std::min(len, query_.size() - 1);
      std::memmove(buffer_.data(), buffer_.data() + len - keep, keep);
      len = keep;
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;

  bool contains(std::string_view data) {
    if (data.size() < query_.size()) return false;
    if (!fold_) return ::memmem(data.data(), data.size(), query_.data(), query_.size()) != nullptr;
    folded_.resize(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      const char c = data[i];
      folded_[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return ::memmem(folded_.data(), folded_.size(), query_.data(), query_.size()) != nullptr;
  }

  std::string query_;  // lower-cased when folding
  bool fold_;
  std::vector<char> buffer_;
  std::string folded_;
};

// The walk, the scanners and the line search of one search, side by side:
// the walk (a thread) queues the files in walk order, a few scanners take
// them in that order and look for the query anywhere in each, and the
// caller's thread runs the line search over the files that hold it, in walk
// order, so matches, batches and context are those of a search on one
// thread.
class Pipeline {
 public:
  struct Slot {
    std::string path;
    std::size_t rel_at = 0;
    Look look = Look::pending;
    std::string kept;
  };

  // Takes the files (and empties the vector); false once the search has
  // ended: the walk stops.
  bool push(std::vector<WalkedFile>& files) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return stop_.load() || slots_.size() < kWalkAhead; });
    if (stop_.load()) return false;
    for (auto& file : files) slots_.push_back(Slot{std::move(file.path), file.rel_at, Look::pending, {}});
    pushed_ += files.size();
    files.clear();
    work_.notify_all();
    return true;
  }

  void walk_ended() {
    std::lock_guard lock(mutex_);
    walked_ = true;
    settle();
    work_.notify_all();
    ready_.notify_all();
  }

  void stop() {
    std::lock_guard lock(mutex_);
    stop_.store(true);
    work_.notify_all();
    room_.notify_all();
  }

  const std::atomic<bool>& stopped() const { return stop_; }

  void scan(Scanner scanner) {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] {
        return stop_.load() || (claimed_ < pushed_ && claimed_ < taken_ + kScanAhead) ||
               (walked_ && claimed_ == pushed_);
      });
      if (stop_.load() || claimed_ == pushed_) return;
      // A few files in a row at once: the lock is taken twice for them.
      const std::size_t first = claimed_;
      const std::size_t count = std::min({kScanClaim, pushed_ - first, taken_ + kScanAhead - first});
      claimed_ += count;
      // The slots stay in place until their looks are known.
      std::array<Slot*, kScanClaim> slots{};
      for (std::size_t i = 0; i < count; ++i) slots[i] = &slots_[first + i - taken_];
      lock.unlock();
      std::array<std::pair<Look, std::string>, kScanClaim> looks;
      for (std::size_t i = 0; i < count; ++i) looks[i].first = scanner.look(slots[i]->path, looks[i].second);
      lock.lock();
      for (std::size_t i = 0; i < count; ++i) {
        slots[i]->look = looks[i].first;
        slots[i]->kept = std::move(looks[i].second);
      }
      if (first == taken_) settle();
    }
  }

  // The next file in walk order once it has been looked at; none at the
  // end of the walk, or when `until` passed first (then `timed_out`).
  std::optional<Slot> next(std::chrono::steady_clock::time_point until, bool& timed_out) {
    timed_out = false;
    std::unique_lock lock(mutex_);
    auto ready = [&] {
      return (!slots_.empty() && slots_.front().look != Look::pending) || (walked_ && slots_.empty());
    };
    if (!ready_.wait_until(lock, until, ready)) {
      timed_out = true;
      return std::nullopt;
    }
    if (slots_.empty()) return std::nullopt;
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    ++taken_;
    settle();
    return slot;
  }

 private:
  // With the lock held: the files at the front without the query leave at
  // once (the line search has nothing to do with them), and the line search
  // is woken only for a file that holds it or for the end of the walk.
  void settle() {
    const std::size_t before = taken_;
    while (!slots_.empty() && (slots_.front().look == Look::miss || slots_.front().look == Look::skip)) {
      slots_.pop_front();
      ++taken_;
    }
    if (taken_ != before) {
      room_.notify_one();
      work_.notify_all();
    }
    if ((!slots_.empty() && slots_.front().look == Look::hit) || (walked_ && slots_.empty())) ready_.notify_one();
  }

  std::mutex mutex_;
  std::condition_variable work_, ready_, room_;
  std::deque<Slot> slots_;  // from file number taken_ on
  std::size_t taken_ = 0, claimed_ = 0, pushed_ = 0;
  bool walked_ = false;
  std::atomic<bool> stop_{false};
};

// Scanner threads beside the walk and the line search.
unsigned scanner_count() { return std::clamp(processors() / 2, 1u, 8u); }

std::optional<IgnoreRules> global_excludes(const fs::path& root) {
  // The two runs side by side: each is mostly the start of a process.
  // Without a thread to spare, one after the other.
  std::optional<std::string> configured;
  auto ask_config = [&] { configured = git_query(root, {"config", "--path", "--get", "core.excludesFile"}); };
  auto config = start_thread<std::jthread>(ask_config);
  const bool in_repository = git_query(root, {"rev-parse", "--git-dir"}).has_value();
  if (config)
    config->join();
  else
    ask_config();
  if (!in_repository) return std::nullopt;
  std::optional<fs::path> file;
  if (configured) {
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
                               const std::atomic<bool>& cancel, const OnBatch& on_batch,
                               std::chrono::milliseconds batch_wait) {
  if (query.empty() || limit == 0 || query.find_first_of("\r\n") != std::string::npos) return {};
  Sink sink;
  sink.case_insensitive = query_is_lower(query);
  sink.query = query;
  if (sink.case_insensitive) ascii_lower(sink.query);
  sink.cancel = &cancel;
  sink.on_batch = &on_batch;
  sink.limit = limit;

  Pipeline pipeline;
  Walker walker(root, pipeline.stopped(), cancel, [&](std::vector<WalkedFile>& files) { return pipeline.push(files); });
  walker.set_global(global_excludes(root));
  std::vector<std::jthread> threads;
  // A thread that cannot start stops those that did before the search is
  // refused: the walk would wait on a pipeline nobody reads.
  struct StopUnlessStarted {
    Pipeline& pipeline;
    std::vector<std::jthread>& threads;
    bool started = false;
    ~StopUnlessStarted() {
      if (started) return;
      pipeline.stop();
      threads.clear();
    }
  } starting{pipeline, threads};
  // The walk and one scanner at least, or the search is refused as a
  // shortage (shortage.hpp); scanners beyond the first that cannot start
  // are done without.
  threads.reserve(1 + scanner_count());
  auto started = [&](Result<std::jthread> thread) -> Status {
    if (!thread) return std::unexpected(std::move(thread.error()));
    threads.push_back(std::move(*thread));
    return {};
  };
  Status walking = started(start_thread<std::jthread>([&] {
    try {
      walker.run();
    } catch (const std::exception&) {
      // What the walk yielded so far is searched; the rest is not.
    }
    pipeline.walk_ended();
  }));
  for (unsigned i = 0; walking && i < scanner_count(); ++i) {
    Status scanning =
        started(start_thread<std::jthread>([&pipeline, scanner = Scanner(sink.query, sink.case_insensitive)]() mutable {
          pipeline.scan(std::move(scanner));
        }));
    if (!scanning && i == 0) walking = std::move(scanning);
    if (!scanning) break;
  }
  if (!walking)
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            walking.error().to_string());
  starting.started = true;

  for (;;) {
    // Woken now and then to look at the cancel flag, and when the batch is due.
    auto until = std::chrono::steady_clock::now() + kCancelLook;
    if (!sink.batch.empty()) until = std::min(until, sink.batch_since + batch_wait);
    bool timed_out = false;
    auto slot = pipeline.next(until, timed_out);
    if (sink.cancelled()) break;
    if (timed_out) {
      if (!sink.batch.empty() && std::chrono::steady_clock::now() >= sink.batch_since + batch_wait) sink.flush();
      continue;
    }
    if (!slot) break;
    if (slot->look != Look::hit) continue;
    if (!slot->kept.empty()) {
      sink.path = slot->path.substr(slot->rel_at);
      sink.recent.clear();
      sink.pending.reset();
      search_file(-1, slot->kept, true, sink);
      if (sink.limit_hit || sink.canceled) break;
    } else if (!search_one(slot->path, slot->rel_at, sink)) {
      break;
    }
    if (!sink.batch.empty() && std::chrono::steady_clock::now() - sink.batch_since >= batch_wait) sink.flush();
  }
  // A cancel that stopped the walk before the line search saw it.
  if (!sink.limit_hit) sink.cancelled();
  pipeline.stop();
  threads.clear();
  if (!sink.canceled) sink.flush();
  return SearchSummary{sink.total, sink.limit_hit, sink.canceled};
}

}  // namespace plaxon::files
