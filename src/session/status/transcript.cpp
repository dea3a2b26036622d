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

#include "proc/fd.hpp"

namespace plaxon::session::status {
namespace {

// Lines of the first `limit` bytes: each run up to and including a line
// feed, and a last run without one.
Result<std::uint64_t> count_lines(int fd, std::uint64_t limit) {
  std::array<char, 65536> buffer;
  std::uint64_t lines = 0, from = 0;
  // Starting as a line feed makes an empty file count 0 lines.
  char last = '\n';
  while (from < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - from));
    // pread takes its offset from `from`, so a short read simply continues where it stopped.
    const ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno(errno);
    // The file may have shrunk since fstat; the count then covers what was still there.
    if (n == 0) break;
    lines += static_cast<std::uint64_t>(std::count(buffer.data(), buffer.data() + n, '\n'));
    last = buffer[static_cast<std::size_t>(n) - 1];
    from += static_cast<std::uint64_t>(n);
  }
  // "a\nb" has one line feed and ends in "b", giving 1 + 1 = 2; "a\n" gives 1. A line cut by the
  // limit counts as one too.
  return lines + (last == '\n' ? 0 : 1);
}

}  // namespace

Result<TranscriptCount> count_transcript_lines(const std::string& path, const std::optional<TranscriptCount>& earlier,
                                               std::uint64_t cap) {
  // O_NOFOLLOW makes the open fail when the last component of the path is a symbolic link.
  proc::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return with_context<TranscriptCount>(fail_errno(errno), "opening " + path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return with_context<TranscriptCount>(fail_errno(errno), "reading " + path);
  if (!S_ISREG(st.st_mode)) return fail("not a regular file: {}", path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (earlier && earlier->size == size) return *earlier;
  // Bounding the read by the fstat size keeps bytes appended meanwhile out of the count, so lines
  // and size describe the same moment.
  auto counted = count_lines(fd.get(), std::min(size, cap));
  if (!counted) return with_context<TranscriptCount>(fail(counted.error()), "reading " + path);
  // The full size is kept even when the cap cut the count, so growth past the cap still shows in
  // the size.
  return TranscriptCount{*counted, size};
}

StallProbeResult run_stall_probe(const StallProbeRequest& request, const GitDigest& git_digest) {
  StallProbeResult result;
  // The generation is echoed so that the result can be matched to the tracker that asked for it.
  result.generation = request.generation;
  StallSample& sample = result.sample;
  sample.directory = request.directory;
  sample.transcript_path = request.transcript_path;
  if (git_digest) sample.git_digest = git_digest(request.directory);
  if (!request.transcript_path) return result;
  std::optional<TranscriptCount> earlier;
  // A baseline taken from another transcript is no use: an equal size there would pass off its
  // line count as this file's.
  if (request.baseline && request.baseline->transcript_path == request.transcript_path)
    earlier = TranscriptCount{request.baseline->transcript_lines, request.baseline->transcript_size};
  if (auto count = count_transcript_lines(*request.transcript_path, earlier)) {
    sample.transcript_lines = count->lines;
    sample.transcript_size = count->size;
  }
  return result;
}

}  // namespace plaxon::session::status
