// The client's attach decoder fed what a daemon sends on an attach
// connection, as reads of one size (the first input byte: 1 to 255 bytes,
// or 0 for as much as the decoder asks for) and once whole. The second
// byte sets grid mode and whether the client knows its id ("c1"). The
// terminal is a memory file.
//
// Checks: however a stream that ends between frames is cut (or ends at a
// header the decoder refuses), the decoder writes the same bytes to the
// terminal, stops at the same point with the same status, and leaves
// the same state for the attach loop (alternate screen, origin mode, title
// pushes, staged scrollback, write token, the terminal's end, a handoff
// seen), asks for the size and reports drain marks the same (a data frame
// cut by the end is written as far as it came when its header arrived
// whole in a read, so there one run's terminal bytes begin the other's);
// the bytes of the data frames it read reach the terminal in order
// outside grid mode.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "client/attach_reader.hpp"
#include "protocol/frame_codec.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

struct Run {
  std::string terminal;
  bool ended = false;
  std::size_t taken = 0;  // input bytes committed before the end
  std::optional<std::int32_t> status;
  int alt_screen = 0;
  bool origin = false;
  TitlePushes titles{};
  std::uint64_t history = 0;
  bool writer = false, claim_pending = false, handed_off = false, tty_handed = false;
  int tty_end = 0;
  int sizes = 0;
  std::vector<std::uint64_t> drained;
  bool operator==(const Run&) const = default;
};

std::string contents(int fd) {
  std::string out;
  char buffer[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (long n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

Run run(std::span<const std::uint8_t> stream, std::size_t cut, bool grid, bool known) {
  const int fd = ::memfd_create("terminal", MFD_CLOEXEC);
  check(fd >= 0, "a memory file");
  client::AttachShared shared;
  shared.out_fd = fd;
  shared.grid_mode = grid;
  if (known) shared.client_id = "c1";
  shared.is_writer = true;
  shared.tty_handed = true;
  shared.tty_seq = 7;
  Run out;
  {
    client::AttachDecoder decoder(
        shared, [&] { ++out.sizes; }, [&](std::uint64_t mark) { out.drained.push_back(mark); });
    while (out.taken < stream.size()) {
      auto into = decoder.read_buffer();
      check(!into.empty(), "the decoder has room for the next read");
      std::size_t n = std::min(into.size(), stream.size() - out.taken);
      if (cut != 0) n = std::min(n, cut);
      std::copy_n(stream.data() + out.taken, n, into.data());
      out.taken += n;
      if (!decoder.commit(n)) {
        out.ended = true;
        break;
      }
    }
    out.status = decoder.status();
  }
  out.terminal = contents(fd);
  ::close(fd);
  out.alt_screen = shared.alt_screen;
  out.origin = shared.origin_mode;
  out.titles = shared.title_pushes;
  out.history = shared.staged_history;
  out.writer = shared.is_writer;
  out.claim_pending = shared.claim_pending;
  out.handed_off = shared.handed_off;
  out.tty_handed = shared.tty_handed;
  out.tty_end = shared.tty_end;
  return out;
}

// The payload length in a frame header.
std::size_t load_length(std::span<const std::uint8_t> at) {
  return std::size_t{at[1]} << 24 | std::size_t{at[2]} << 16 | std::size_t{at[3]} << 8 | std::size_t{at[4]};
}

// The payloads of the whole data frames at the start of the stream, up to
// the first frame of another kind.
std::string leading_data(std::span<const std::uint8_t> stream) {
  std::string out;
  while (stream.size() >= 5 && stream[0] == 'D') {
    const std::size_t length = load_length(stream);
    if (stream.size() - 5 < length) break;
    out.append(reinterpret_cast<const char*>(stream.data() + 5), length);
    stream = stream.subspan(5 + length);
  }
  return out;
}

// The stream ends between two frames, or at a header the decoder refuses.
bool ends_between_frames(std::span<const std::uint8_t> stream) {
  while (stream.size() >= protocol::kFrameHeaderBytes) {
    const std::size_t length = load_length(stream);
    if (!protocol::frame_kind_from_byte(stream[0]) || length > protocol::kMaxFramePayload) return true;
    if (stream.size() - protocol::kFrameHeaderBytes < length) return false;
    stream = stream.subspan(protocol::kFrameHeaderBytes + length);
  }
  return stream.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cut = data[0];
  const bool grid = data[1] & 1, known = data[1] & 2;
  const std::span<const std::uint8_t> stream(data + 2, size - 2);
  const Run whole = run(stream, 0, grid, known);
  const Run pieces = run(stream, cut, grid, known);
  // A read past the end's frame is not looked at: the end is the same frame.
  check(whole.ended == pieces.ended, "the stream ends alike however it is cut");
  Run a = whole, b = pieces;
  a.taken = b.taken = 0;
  if (ends_between_frames(stream)) {
    check(a == b, "the same terminal bytes and state however the stream is cut");
  } else {
    const auto& [shorter, longer] =
        std::minmax(a.terminal, b.terminal, [](const auto& x, const auto& y) { return x.size() < y.size(); });
    check(longer.starts_with(shorter), "a data frame cut by the end is written as far as it came, or not");
  }
  if (!grid) {
    const std::string data_bytes = leading_data(stream);
    check(whole.terminal.starts_with(data_bytes), "data frames reach the terminal in order");
  }
  return 0;
}
