// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then
// refuses anything but a regular file before a single byte is read.
#include "session/status/transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace plaxon::session::status {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Line feeds in [from, to) of the file; stops early at end of file.
Result<std::uint64_t> count_line_feeds(int fd, std::uint64_t from, std::uint64_t to) {
  std::array<char, 65536> buffer;
  std::uint64_t lines = 0;
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    if (n == 0) break;
    lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    from += static_cast<std::uint64_t>(n);
  }
  return lines;
}

}  // namespace

Result<TranscriptCount> count_transcript_lines(const std::string& path,
                                               const std::optional<TranscriptCount>& earlier,
                                               std::uint64_t cap) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return with_context<TranscriptCount>(fail_errno(errno), "opening " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return with_context<TranscriptCount>(fail_errno(errno), "reading " + path);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: {}", path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (earlier && earlier->size == size) return *earlier;
  // A file that only grew is counted from where the earlier read stopped.
  const bool appended = earlier && size > earlier->size;
  const std::uint64_t from = appended ? earlier->size : 0;
  const std::uint64_t to = from + std::min(size - from, cap);
  auto counted = count_line_feeds(fd.get(), from, to);
  if (!counted) return with_context<TranscriptCount>(fail(counted.error()), "reading " + path);
  return TranscriptCount{(appended ? earlier->lines : 0) + *counted, size};
}

StallProbeResult run_stall_probe(const StallProbeRequest& request, const GitDigest& git_digest) {
  StallProbeResult result;
  result.generation = request.generation;
  StallSample& sample = result.sample;
  sample.directory = request.directory;
  sample.transcript_path = request.transcript_path;
  if (git_digest) sample.git_digest = git_digest(request.directory);
  if (!request.transcript_path) return result;
  std::optional<TranscriptCount> earlier;
  if (request.baseline && request.baseline->transcript_path == request.transcript_path)
    earlier = TranscriptCount{request.baseline->transcript_lines, request.baseline->transcript_size};
  if (auto count = count_transcript_lines(*request.transcript_path, earlier)) {
    sample.transcript_lines = count->lines;
    sample.transcript_size = count->size;
  }
  return result;
}

}  // namespace plaxon::session::status
