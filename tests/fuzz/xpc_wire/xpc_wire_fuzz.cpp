// The simulated XPC's wire, as any process of the world may write it. Input:
// one byte choosing the reader, then the bytes.
// Even: one object through XPCWire::decode. An object that decodes encodes
//   to bytes no longer than the input (shorter only by repeated dictionary
//   keys, the last value kept) that decode and encode again to the same.
// Odd: a stream of frames through readXPCFrame over a socket. The frames
//   read are the stream's frames up to the first that is malformed (a length
//   under 17 or over 16 MiB, a cut body, a payload that does not decode),
//   each with its ids, flag and payload.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "platform/XPC.hpp"

namespace {

using plaxon::fuzz::check;
using simplat::XPCWire;

std::vector<std::uint8_t> stable(const std::vector<std::uint8_t>& bytes) {
  auto object = XPCWire::decode(bytes);
  if (!object) return {};
  auto encoded = XPCWire::encode(*object);
  check(encoded.size() <= bytes.size(), "an object encodes to no more than it came in");
  auto again = XPCWire::decode(encoded);
  check(again && XPCWire::encode(*again) == encoded, "an encoded object decodes and encodes the same");
  return encoded;
}

struct Frame {
  std::uint64_t id = 0, replyTo = 0;
  bool wantsReply = false;
  std::vector<std::uint8_t> payload;  // encoded again
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> reference(const std::vector<std::uint8_t>& stream) {
  std::vector<Frame> out;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    std::uint32_t length;
    std::memcpy(&length, stream.data() + at, 4);
    if (length < 17 || length > (16u << 20) || stream.size() - at - 4 < length) break;
    const auto* body = stream.data() + at + 4;
    Frame f;
    std::memcpy(&f.id, body, 8);
    std::memcpy(&f.replyTo, body + 8, 8);
    f.wantsReply = body[16] != 0;
    auto object = XPCWire::decode(std::vector<std::uint8_t>(body + 17, body + length));
    if (!object) break;
    f.payload = XPCWire::encode(*object);
    out.push_back(std::move(f));
    at += 4 + length;
  }
  return out;
}

void frames(const std::vector<std::uint8_t>& stream) {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "a socket pair");
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < stream.size()) {
      auto n = ::send(fds[1], stream.data() + at, stream.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  std::vector<Frame> got;
  while (auto frame = simplat::readXPCFrame(fds[0]))
    got.push_back({frame->id, frame->replyTo, frame->wantsReply, XPCWire::encode(*frame->payload)});
  ::close(fds[0]);  // a writer the reader left behind is told
  writer.join();
  ::close(fds[1]);
  check(got == reference(stream), "the frames read are the stream's frames");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  if (data[0] & 1)
    frames(bytes);
  else
    stable(bytes);
  return 0;
}
