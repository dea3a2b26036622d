// The length frames between plaxon-sim and the guest, read from a socket
// that carries the input and then closes. Frames come out exactly as the
// input holds them (a 4-byte big-endian length, then that many bytes), each
// of 1 to the maximum size; reading stops at a header out of range
// (invalidFrameSize) or at a frame the input cuts short (closed), and
// writing a frame that read gives its bytes back.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "SimulatorIPC/IPC.hpp"

namespace {

using namespace SimulatorIPC;
using plaxon::fuzz::check;

struct Pair {
  int fds[2] = {-1, -1};
  Pair() { check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair"); }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// The input fits the socket's buffer, so it is written whole before reading.
constexpr std::size_t kMaxInput = 65536;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxInput) return 0;
  Pair pair;
  int buffer = 4 * kMaxInput;
  ::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::send(pair.fds[0], data + done, size - done, MSG_NOSIGNAL);
    check(n > 0, "the input fits the socket");
    done += static_cast<std::size_t>(n);
  }
  ::shutdown(pair.fds[0], SHUT_WR);

  std::size_t at = 0;
  for (;;) {
    try {
      const Bytes frame = IPCSocket::readFrame(pair.fds[1]);
      check(!frame.empty() && static_cast<std::int64_t>(frame.size()) <= IPCFrame::maximumSize, "frame size");
      check(at + 4 + frame.size() <= size, "a frame lies within the input");
      const auto head = IPCFrame::header(static_cast<std::int64_t>(frame.size()));
      check(std::equal(head.begin(), head.end(), data + at), "the header is the input's");
      check(std::equal(frame.begin(), frame.end(), data + at + 4), "the payload is the input's");
      at += 4 + frame.size();

      Pair echo;
      IPCSocket::writeFrame(echo.fds[0], frame);
      check(IPCSocket::readFrame(echo.fds[1]) == frame, "a written frame reads back");
    } catch (const IPCError& e) {
      const std::size_t left = size - at;
      if (e.kind() == IPCError::Kind::closed) {
        if (left >= 4) {
          const std::int64_t announced = IPCFrame::size(std::span(data + at, 4));
          check(static_cast<std::size_t>(announced) > left - 4, "closed only inside a frame");
        }
      } else {
        check(e.kind() == IPCError::Kind::invalidFrameSize && left >= 4, "only a header stops the reader");
        const std::uint32_t n = (std::uint32_t{data[at]} << 24) | (std::uint32_t{data[at + 1]} << 16) |
                                (std::uint32_t{data[at + 2]} << 8) | data[at + 3];
        check(n == 0 || n > IPCFrame::maximumSize, "a refused header is out of range");
      }
      break;
    }
  }
  return 0;
}
