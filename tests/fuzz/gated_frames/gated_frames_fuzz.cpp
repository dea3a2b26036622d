// The daemon's frame reading as it serves a connection (read_gated_frame:
// the header, the read stash, the decode gate and the value limits), fed
// over a socket in pieces the input chooses. The frames, the errors and the
// end equal the reference (the plain frame reader and decode_frame with the
// same limits, on the whole stream), and the gate holds nothing once a
// frame is read. Read with a stash, a data frame above the gate's ungated
// size comes in pieces of 1 byte to DecodeGate::kUngatedFrame, joined here;
// cut by the end of its stream, it gives what arrived of it (when anything
// did), then the error.
//
// Input: one byte of settings (bit 0: read with a stash; bits 1-7: the
// write size, in 97-byte units), then the stream. A header that announces
// more than the input holds is filled by repeating the bytes after it, up
// to 640 KiB, so frames above the gate's threshold are read too; bit 0 of
// the last input byte ends that stream one byte early, inside the payload.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include "../replay/fuzz_check.hpp"
#include "daemon/decode_gate.hpp"
#include "daemon/gated_frame.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_codec.hpp"

namespace {

using namespace plaxon;
using fuzz::check;
namespace asio = boost::asio;

constexpr std::size_t kFillTo = 640 * 1024;

// The stream: each header that announces more than is left is followed by
// its payload made of the bytes after it, repeated, up to kFillTo.
std::vector<std::uint8_t> stream_of(std::span<const std::uint8_t> in, bool cut) {
  std::vector<std::uint8_t> out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (in.size() - i < protocol::kFrameHeaderBytes) {
      out.insert(out.end(), in.begin() + i, in.end());
      break;
    }
    const auto* h = in.data() + i;
    const std::size_t length = (std::size_t{h[1]} << 24) | (std::size_t{h[2]} << 16) | (std::size_t{h[3]} << 8) | h[4];
    out.insert(out.end(), h, h + protocol::kFrameHeaderBytes);
    i += protocol::kFrameHeaderBytes;
    const std::size_t left = in.size() - i;
    if (length <= left || length > kFillTo || left == 0) {
      const std::size_t n = std::min(length, left);
      out.insert(out.end(), in.begin() + i, in.begin() + i + n);
      i += n;
      continue;
    }
    const std::size_t until = cut ? length - 1 : length;
    for (std::size_t k = 0; k < until; ++k) out.push_back(in[i + k % left]);
    break;
  }
  return out;
}

// What a frame is, for comparing: its kind and its contents.
std::string describe(const protocol::Frame& f) {
  std::string out = std::to_string(f.value.index()) + ":";
  if (auto* c = f.get<protocol::Control>()) out += protocol::control_to_json(*c);
  if (auto* e = f.get<protocol::Event>()) out += protocol::event_to_json(*e);
  if (auto* d = f.get<protocol::Data>()) out.append(d->bytes.begin(), d->bytes.end());
  if (auto* u = f.get<protocol::UnknownOp>())
    out +=
        u->tagged.op + "/" + (u->tagged.seq ? std::to_string(*u->tagged.seq) : "-") + "/" + u->too_large.value_or("");
  return out;
}

// The reference: every frame of the whole stream, then the end or an error.
// With a stash, a data frame above the ungated size that the stream cuts
// gives its bytes that arrived before the error.
std::vector<std::string> reference(std::span<const std::uint8_t> stream, bool stashed) {
  std::vector<std::string> out;
  for (;;) {
    protocol::FrameReader reader;
    auto took = reader.feed(stream);
    if (!took) {
      out.push_back("error:" + took.error().to_string());
      return out;
    }
    const auto fed = stream.first(*took);
    stream = stream.subspan(*took);
    if (!reader.complete()) {
      const auto length = reader.payload_length();
      if (stashed && length && *length > daemon::DecodeGate::kUngatedFrame &&
          fed.front() == static_cast<std::uint8_t>(protocol::FrameKind::Data) &&
          fed.size() > protocol::kFrameHeaderBytes) {
        const auto arrived = fed.subspan(protocol::kFrameHeaderBytes);
        out.push_back(describe(protocol::Frame{protocol::Data{protocol::Bytes(arrived.begin(), arrived.end())}}));
      }
      if (auto end = reader.end_of_stream()) out.push_back("error:" + end->to_string());
      return out;
    }
    auto raw = reader.take();
    const protocol::DecodeLimits limits{daemon::DecodeGate::value_bytes(raw.payload.size())};
    auto frame = protocol::decode_frame(std::move(raw), limits);
    if (!frame) {
      out.push_back("error:" + frame.error().to_string());
      return out;
    }
    out.push_back(describe(*frame));
  }
}

asio::awaitable<void> write_in_pieces(daemon::Socket& to, const std::vector<std::uint8_t>& stream, std::size_t piece) {
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const std::size_t n = std::min(piece, stream.size() - at);
    auto [ec, written] =
        co_await asio::async_write(to, asio::buffer(stream.data() + at, n), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  boost::system::error_code ignored;
  to.shutdown(daemon::Socket::shutdown_send, ignored);
}

asio::awaitable<void> read_all(daemon::Socket& from, std::shared_ptr<daemon::DecodeGate> gate, bool stashed,
                               std::vector<std::string>& got, bool& ended) {
  daemon::ReadStash stash;
  for (;;) {
    const bool continued = stash.data_left != 0;  // the next piece of a large data frame
    auto frame = co_await daemon::read_gated_frame(from, gate, stashed ? &stash : nullptr);
    check(gate->in_use() == 0, "the gate holds nothing once a frame is read");
    if (!frame) {
      got.push_back("error:" + frame.error().to_string());
      break;
    }
    if (!*frame) break;
    if (stash.data_left != 0 || continued) {
      const auto* piece = (*frame)->get<protocol::Data>();
      check(piece && !piece->bytes.empty() && piece->bytes.size() <= daemon::DecodeGate::kUngatedFrame,
            "a large data frame comes in pieces of 1 byte to the ungated size");
      if (continued) {
        got.back().append(piece->bytes.begin(), piece->bytes.end());
        continue;
      }
    }
    got.push_back(describe(**frame));
  }
  ended = true;
  from.close();  // a writer the reader left behind is told
}

int run(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool stashed = data[0] & 1;
  std::size_t piece = 1 + (data[0] >> 1) * 97;
  const bool cut = data[size - 1] & 1;
  const auto stream = stream_of({data + 1, size - 1}, cut);
  const auto expected = reference(stream, stashed);
  piece = std::max(piece, stream.size() / 512);  // a long stream in at most 512 writes

  asio::io_context io;
  daemon::Socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  auto gate = std::make_shared<daemon::DecodeGate>(daemon::DecodeGate::Settings{});
  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(io, write_in_pieces(theirs, stream, piece), asio::detached);
  asio::co_spawn(io, read_all(ours, gate, stashed, got, ended), asio::detached);
  io.run();
  check(ended, "the reader ends");
  check(got == expected, "the frames, the error and the end are the reference's");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return run(data, size); }
