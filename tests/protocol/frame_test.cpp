/*
 * Checks the framing that carries messages between peers: one kind byte, a four-byte big-endian
 * length, then the payload. FrameReader collects the bytes of one frame and decode_frame turns the
 * result into a typed message. The first tests do this in memory; the later ones send frames over
 * socket pairs and a pipe, through both the coroutine and the blocking calls, which are expected
 * to behave alike. Running through them are the payload limit of 16777216 bytes, the rule that no
 * byte past a frame is consumed, and the difference between a stream that ends cleanly and one cut
 * short.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "protocol/control.hpp"
#include "protocol/event.hpp"
#include "protocol/frame.hpp"
#include "protocol/frame_fd.hpp"
#include "protocol/frame_io.hpp"

#include <fmt/core.h>

namespace plaxon::protocol {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length is passed apart from the payload so that a test can declare more than it supplies.
// For example, 16777217 is 0x01000001 and gives the length bytes 01 00 00 01, highest first.
Bytes framed(std::uint8_t kind, std::uint32_t length, const Bytes& payload = {}) {
  Bytes out{kind, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

template <class T>
std::string error_of(const Result<T>& r) {
  // Gives a fixed text on success, so a test that expects a message fails with a readable
  // difference instead of asking a successful result for its error.
  return r ? std::string("<success>") : r.error().to_string();
}

/// Decodes one complete frame held in memory.
Result<Frame> decode_bytes(const Bytes& stream) {
  FrameReader reader;
  PLAXON_TRY_ASSIGN(std::size_t used, reader.feed(stream));
  // Bytes left over are refused as well as bytes missing, so a test whose declared length does not
  // match its payload cannot pass by accident.
  if (!reader.complete() || used != stream.size()) return fail("incomplete frame");
  return decode_frame(reader.take());
}

/// A connected pair of Unix stream sockets as plain descriptors.
struct FdPair {
  // -1 marks an end that is already closed. The destructor skips it, because closing the same
  // number twice could hit a descriptor opened since.
  int fd[2] = {-1, -1};
  FdPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~FdPair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close(int i) {
    ::close(fd[i]);
    fd[i] = -1;
  }
  // Uses a single write and expects it to take everything. Nobody is reading at that moment, so b
  // must fit in the socket's buffer.
  void send_all(const Bytes& b) const { ASSERT_EQ(::write(fd[0], b.data(), b.size()), ssize_t(b.size())); }
  /// Bytes waiting on side `i`, without blocking.
  std::size_t pending(int i) const {
    std::vector<std::uint8_t> buf(1 << 16);
    // MSG_PEEK leaves the bytes in the queue, so looking does not disturb a later read. The answer
    // stops at the 65536 bytes of buf, and an empty queue, end of stream or error all give 0.
    const ssize_t n = ::recv(fd[i], buf.data(), buf.size(), MSG_DONTWAIT | MSG_PEEK);
    return n > 0 ? std::size_t(n) : 0;
  }
};

TEST(FrameReader, DeclaredLengthDoesNotAllocateBeforeBytesArrive) {
  Bytes payload(kMaxFramePayload);
  // 31 is odd, so the pattern runs through all 256 byte values before repeating, and a lost or
  // shifted piece is visible in the final comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  const Bytes stream = framed('D', kMaxFramePayload, payload);

  FrameReader reader;
  // The header alone promises 16 MiB. Reserving that much on its word would let five bytes cost a
  // peer's whole maximum, so the buffer is measured before any payload is given.
  ASSERT_EQ(*reader.feed(std::span(stream).first(5)), 5u);
  EXPECT_LE(reader.buffer().size(), 64u * 1024);  // a bare header costs at most one step
  std::size_t fed = 5;
  while (!reader.complete()) {
    const std::size_t before = reader.buffer().size();
    // After the first 64 KiB the buffer may be no larger than the number of bytes fed so far,
    // header included.
    EXPECT_LE(before, std::max<std::size_t>(64 * 1024, fed));  // grows with what arrived
    // Offers up to 1 MiB but counts only what feed reports as taken, since the reader may accept
    // less than it is offered. The rest is offered again in the next round.
    fed += *reader.feed(std::span(stream).subspan(fed, std::min<std::size_t>(1 << 20, stream.size() - fed)));
  }
  EXPECT_EQ(fed, stream.size());
  const RawFrame raw = reader.take();
  EXPECT_EQ(raw.kind, FrameKind::Data);
  EXPECT_EQ(raw.payload, payload);
}

TEST(FrameReader, RefusesBadHeadersBeforeAnyPayload) {
  struct Case {
    Bytes header;
    std::string message;
  };
  // The second case has both a bad kind and a bad length and must report the length, which fixes
  // the order of the checks. The first is exactly one byte over the limit. Kinds are
  // case-sensitive, so 'c' is unknown although 'C' is control.
  const Case cases[] = {
      {framed('D', kMaxFramePayload + 1), "frame length 16777217 exceeds maximum 16777216"},
      {framed(0x00, 2147483647), "frame length 2147483647 exceeds maximum 16777216"},
      {framed('c', 3), "unknown frame kind 0x63"},
      {framed(0x5a, 0), "unknown frame kind 0x5a"},
  };
  for (const auto& c : cases) {
    FrameReader reader;
    EXPECT_EQ(error_of(reader.feed(c.header)), c.message);
    EXPECT_TRUE(reader.buffer().empty());
  }
}

TEST(FrameReader, SplitsBackToBackFramesWithoutReadingAhead) {
  Bytes stream = framed('D', 0);
  const Bytes second = framed('R', 4, {0, 24, 0, 80});
  stream.insert(stream.end(), second.begin(), second.end());
  FrameReader reader;
  // The stream holds 14 bytes, 5 for the empty frame and 9 for the viewport. The caller must offer
  // the other 9 again, as feed does not keep them. Calling take then readies the same reader for
  // the next frame.
  EXPECT_EQ(*reader.feed(stream), 5u);  // stops at the end of the empty frame
  auto first = decode_frame(reader.take());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->is<Data>());
  EXPECT_TRUE(first->get<Data>()->bytes.empty());
  EXPECT_EQ(*reader.feed(std::span(stream).subspan(5)), 9u);
  auto viewport = decode_frame(reader.take());
  ASSERT_TRUE(viewport && viewport->is<Viewport>());
  EXPECT_EQ(*viewport->get<Viewport>(), (Viewport{24, 80, true}));
}

TEST(Viewport, PayloadOfFourOrFiveBytes) {
  struct Case {
    Bytes payload;
    std::optional<Viewport> expected;
  };
  // The fifth byte is optional, and leaving it out means true. When present only its lowest bit
  // counts: 0x02 gives false, 0xff gives true. Any length other than four or five is malformed,
  // including one byte too many.
  const Case cases[] = {
      {{0, 24, 0, 80}, Viewport{24, 80, true}},
      {{0, 24, 0, 80, 0x02}, Viewport{24, 80, false}},
      {{0, 24, 0, 80, 0xff}, Viewport{24, 80, true}},
      {{0, 0, 0, 0, 0}, Viewport{0, 0, false}},
      {{0, 24, 0}, std::nullopt},
      {{0, 24, 0, 80, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = decode_bytes(framed('R', c.payload.size(), c.payload));
    if (c.expected) {
      ASSERT_TRUE(frame && frame->is<Viewport>()) << error_of(frame);
      EXPECT_EQ(*frame->get<Viewport>(), *c.expected);
    } else {
      EXPECT_EQ(error_of(frame), "malformed viewport frame");
    }
  }
  // The encoder writes the short form whenever the flag is true and adds the fifth byte only for
  // false.
  EXPECT_EQ(encode_viewport({24, 80, true}), (Bytes{0, 24, 0, 80}));
  EXPECT_EQ(encode_viewport({24, 80, false}), (Bytes{0, 24, 0, 80, 0}));
}

TEST(DecodeFrame, BinaryKindsUseTheirPayloadDecoders) {
  const Bytes file = encode_file_chunk(3, 10, true, bytes_of("abc"));
  auto f = decode_bytes(framed('F', file.size(), file));
  ASSERT_TRUE(f && f->is<FileChunk>()) << error_of(f);
  EXPECT_EQ(*f->get<FileChunk>(), (FileChunkPayload{3, 10, true, bytes_of("abc")}));

  // These kinds need a header inside the payload, so an empty payload is an error naming the kind.
  // Data is not in the list because an empty data frame is valid.
  const struct {
    std::uint8_t kind;
    std::string message;
  } empty_payloads[] = {
      {'S', "malformed snapshot header"},   {'H', "malformed history header"},      {'G', "malformed grid-diff header"},
      {'F', "malformed file chunk header"}, {'U', "malformed upload chunk header"},
  };
  for (const auto& c : empty_payloads) EXPECT_EQ(error_of(decode_bytes(framed(c.kind, 0))), c.message);
}

TEST(DecodeFrame, ControlPayloads) {
  struct Case {
    std::string json;
    std::string expect;  // "control", "unknown", "op:<op>:<seq or ->", or an error prefix
  };
  // There are three outcomes. An op with an unfamiliar name is still a Control, holding Unknown. A
  // known op whose fields do not fit, such as kill without an id, becomes an UnknownOp that keeps
  // the op and seq. Only when those two cannot be read does the frame fail, so a seq of -1, 1.5 or
  // "7" is an error while null counts as absent. An array is also accepted for the tag, with op
  // first and seq second.
  const Case cases[] = {
      {R"({"op":"kill","id":"s1","seq":3})", "control"},
      {R"({"op":"no_such_op","seq":1})", "unknown"},
      {R"({"op":"kill","seq":7})", "op:kill:7"},
      {R"({"op":"kill"})", "op:kill:-"},
      {R"({"op":"kill","seq":null})", "op:kill:-"},
      {R"(["kill",7])", "op:kill:7"},
      {"{\"op\":\"kill\",\"id\":\"s1\"}  \n", "control"},
      {R"({"seq":7})", "invalid control JSON: "},
      {R"({"op":"kill","seq":-1})", "invalid control JSON: "},
      {R"({"op":"kill","seq":1.5})", "invalid control JSON: "},
      {R"({"op":"kill","seq":"7"})", "invalid control JSON: "},
      {R"({"op":5})", "invalid control JSON: "},
      {R"({"op":"kill","id":"s1"}x)", "invalid control JSON: "},
      {"not json", "invalid control JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto frame = decode_bytes(framed('C', c.json.size(), bytes_of(c.json)));
    if (c.expect == "control" || c.expect == "unknown") {
      ASSERT_TRUE(frame && frame->is<Control>()) << error_of(frame);
      EXPECT_EQ(frame->get<Control>()->is<control::Unknown>(), c.expect == "unknown");
    } else if (c.expect.starts_with("op:")) {
      ASSERT_TRUE(frame && frame->is<UnknownOp>()) << error_of(frame);
      const Tagged& t = frame->get<UnknownOp>()->tagged;
      EXPECT_EQ(fmt::format("op:{}:{}", t.op, t.seq ? std::to_string(*t.seq) : "-"), c.expect);
    } else {
      ASSERT_FALSE(frame);
      EXPECT_TRUE(error_of(frame).starts_with(c.expect)) << error_of(frame);
      EXPECT_GT(error_of(frame).size(), c.expect.size());  // the decoder's reason follows
    }
  }
}

// Large requests of odd shapes, decoded within a bound far below what
// building them would take: refused with a reason, or read without what
// they do not need.
TEST(DecodeFrame, OddShapesStayWithinTheirBound) {
  // The bound is 1048576. The requests below carry several times that in text, so what matters is
  // how much each would build and not how long its JSON is.
  const DecodeLimits limits{1 << 20};
  auto decode = [&](const std::string& json) {
    FrameReader reader;
    EXPECT_TRUE(reader.feed(framed('C', json.size(), bytes_of(json))));
    return decode_frame(reader.take(), limits);
  };
  auto repeated = [](std::string_view item, int n) {
    std::string out;
    out.reserve(item.size() * n);
    for (int i = 0; i < n; ++i) out += item;
    return out;
  };

  // A create with half a million empty environment entries: too large.
  auto create =
      decode(R"({"op":"create","argv":["sh"],"env":[)" + repeated(R"(["",""],)", 500'000) + R"(["",""]],"seq":4})");
  ASSERT_TRUE(create && create->is<UnknownOp>()) << error_of(create);
  // The seq stands after the huge env list, so the tag must be found by reading past the part that
  // was too large to build. This is what lets a reply name the request it refuses.
  EXPECT_EQ(create->get<UnknownOp>()->tagged, (Tagged{"create", 4}));
  ASSERT_TRUE(create->get<UnknownOp>()->too_large);
  EXPECT_TRUE(create->get<UnknownOp>()->too_large->starts_with("too large to decode"))
      << *create->get<UnknownOp>()->too_large;

  // A send of a million numbers out of a byte's range: refused as any
  // out-of-range field is, without building them.
  auto send = decode(R"({"op":"send","id":"s1","data":[1,)" + repeated("256,", 1'000'000) + R"(2],"seq":5})");
  ASSERT_TRUE(send && send->is<UnknownOp>()) << error_of(send);
  EXPECT_EQ(send->get<UnknownOp>()->tagged, (Tagged{"send", 5}));
  // The reason has to stay a plain bad field: 256 is one past a byte's range, and too_large is
  // reserved for requests that hit the bound.
  EXPECT_FALSE(send->get<UnknownOp>()->too_large);
  // Within the bound, its bytes are read.
  auto bytes = decode(R"({"op":"send","id":"s1","data":[)" + repeated("104,", 500'000) + R"(105],"seq":5})");
  ASSERT_TRUE(bytes && bytes->is<Control>()) << error_of(bytes);
  // The text of the numbers is about 2 MB, over the bound, yet the 500001 bytes they turn into are
  // under it.
  EXPECT_EQ(bytes->get<Control>()->get_if<control::Send>()->data.size(), 500'001u);

  // A list with a large unknown member, and an unknown op with one: read.
  const std::string unknown = R"("x":{"a":[)" + repeated(R"({"k":["",null,{}]},)", 200'000) + "0]}";
  auto list = decode(R"({"op":"list",)" + unknown + R"(,"seq":6})");
  ASSERT_TRUE(list && list->is<Control>()) << error_of(list);
  EXPECT_EQ(*list->get<Control>(), Control(control::List{6}));
  // Here the large member comes before the op, so the tag must be found wherever it stands.
  auto other = decode(R"({)" + unknown + R"(,"op":"no_such_op"})");
  ASSERT_TRUE(other && other->is<Control>()) << error_of(other);
  EXPECT_TRUE(other->get<Control>()->is<control::Unknown>());
  // ... but not when it is not JSON.
  auto broken = decode(R"({"op":"list",)" + unknown + R"(,"seq":6,})");
  // The only mistake is the comma before the last brace, well after the large member. Skipping a
  // member does not end the syntax check.
  EXPECT_TRUE(error_of(broken).starts_with("invalid control JSON: ")) << error_of(broken);

  // An event is refused past the bound: the connection cannot answer it.
  const std::string event = R"({"ev":"ready","session":"s1",)" + unknown + "}";
  // Built by hand because the decode helper always frames its text as control. The ready event
  // itself is tiny, so it is the unknown member, which the list above could skip, that breaks the
  // bound of 65536.
  FrameReader reader;
  ASSERT_TRUE(reader.feed(framed('E', event.size(), bytes_of(event))));
  auto refused = decode_frame(reader.take(), DecodeLimits{1 << 16});
  EXPECT_TRUE(error_of(refused).starts_with("invalid event JSON: too large to decode")) << error_of(refused);
}

TEST(DecodeFrame, EventPayloads) {
  const std::string ready = event_to_json(Event(event::Ready{"s1"}));
  auto frame = decode_bytes(framed('E', ready.size(), bytes_of(ready)));
  ASSERT_TRUE(frame && frame->is<Event>()) << error_of(frame);
  EXPECT_EQ(*frame->get<Event>(), Event(event::Ready{"s1"}));

  const std::string bad = R"({"ev":"ready"})";
  EXPECT_TRUE(error_of(decode_bytes(framed('E', bad.size(), bytes_of(bad)))).starts_with("invalid event JSON: "));
}

TEST(DecodeFrame, CopiedFramesOwnTheirMessages) {
  const std::string kill = R"({"op":"kill","id":"s1","seq":3})";
  const std::string ready = event_to_json(Event(event::Ready{"s1"}));
  auto control = decode_bytes(framed('C', kill.size(), bytes_of(kill)));
  auto event = decode_bytes(framed('E', ready.size(), bytes_of(ready)));
  ASSERT_TRUE(control && event);

  // The vector holds copies of both frames. Changing the ids through them must leave the originals
  // at "s1", which would fail if copies shared one message.
  std::vector<Frame> frames{*control, *event};
  frames[0].get<Control>()->get_if<control::Kill>()->id = "s2";
  frames[1].get<Event>()->get_if<event::Ready>()->session = "s2";
  EXPECT_EQ(control->get<Control>()->get_if<control::Kill>()->id, "s1");
  EXPECT_EQ(event->get<Event>()->get_if<event::Ready>()->session, "s1");

  // Overwrites a frame of one kind with another, so the old event has to be released and the
  // control message copied. This comes before the move below, which empties frames[0].
  frames[1] = frames[0];  // an event frame replaced by a control frame
  Frame moved = std::move(frames[0]);
  ASSERT_TRUE(moved.is<Control>() && frames[1].is<Control>());
  EXPECT_EQ(moved.get<Control>()->get_if<control::Kill>()->id, "s2");
  EXPECT_EQ(*frames[1].get<Control>(), *moved.get<Control>());
  // Asking for a type the frame does not hold gives null, which callers may test for.
  EXPECT_EQ(moved.get<Event>(), nullptr);
}

// Streams.

Control hello() {
  control::Hello h;
  h.caps = {"snapshot", "events"};
  h.client = "frame-test";
  return Control(h);
}

TEST(FrameStreams, AsyncFramesCrossASocketPair) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  // 3145735 bytes, far more than a socket buffer usually holds. The write must suspend midway and
  // let the reader drain it, as both coroutines share the one thread in io.run.
  Bytes big(3 * 1024 * 1024 + 7);
  // 251 is prime, so the pattern does not line up with reads of 4096 or 65536 bytes and a
  // misplaced block is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i % 251);
  GridDiffPayload diff{5, 2, 2, 1, 1, false, {{1, std::vector<Cell>(2)}}};
  const Bytes diff_bytes = *encode_grid_diff_payload(diff);
  std::vector<Frame> got;

  // The coroutine reaches its captures through this lambda object, so the lambda must stay alive
  // until io.run returns. That is why it has a name and is not called on the spot.
  auto writer = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await write_control_frame(a, hello()));
    EXPECT_TRUE(co_await write_frame(a, FrameKind::Data, big));
    EXPECT_TRUE(co_await write_frame(a, FrameKind::Viewport, encode_viewport({50, 200, false})));
    EXPECT_TRUE(co_await write_frame(a, FrameKind::GridDiff, diff_bytes));
    EXPECT_TRUE(co_await write_frame(a, FrameKind::Data, Bytes{}));
    // Closing between frames is the normal end. The reader then gets a success that holds no
    // frame, and its loop stops.
    a.close();
  };
  auto reader = [&]() -> asio::awaitable<void> {
    for (;;) {
      auto frame = co_await read_frame(b);
      EXPECT_TRUE(frame) << error_of(frame);
      if (!frame || !*frame) break;
      got.push_back(std::move(**frame));
    }
  };
  // An exception inside the coroutine reaches this handler as a pointer. Rethrowing it carries it
  // out of io.run, so the test fails instead of losing it.
  asio::co_spawn(io, writer(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::co_spawn(io, reader(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();

  ASSERT_EQ(got.size(), 5u);
  ASSERT_TRUE(got[0].is<Control>());
  EXPECT_EQ(*got[0].get<Control>(), hello());
  ASSERT_TRUE(got[1].is<Data>());
  EXPECT_EQ(got[1].get<Data>()->bytes, big);
  ASSERT_TRUE(got[2].is<Viewport>());
  EXPECT_EQ(*got[2].get<Viewport>(), (Viewport{50, 200, false}));
  ASSERT_TRUE(got[3].is<GridDiff>());
  EXPECT_EQ(*got[3].get<GridDiff>(), diff);
  ASSERT_TRUE(got[4].is<Data>());
  EXPECT_TRUE(got[4].get<Data>()->bytes.empty());
}

TEST(FrameStreams, BlockingFramesCrossASocketPairAndAPipe) {
  const Bytes payload = encode_file_chunk(1, 0, true, bytes_of("file body"));
  FdPair sockets;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Pairs are write end first, and for a pipe that is index 1. The pipe matters because socket
  // calls such as send fail on it with ENOTSOCK, so the blocking functions cannot rely on them
  // alone.
  const std::pair<int, int> channels[] = {{sockets.fd[0], sockets.fd[1]}, {pipe_fds[1], pipe_fds[0]}};
  for (auto [out, in] : channels) {
    // Both frames are written before anything is read on the same thread, which works only while
    // they fit in the kernel's buffer.
    ASSERT_TRUE(write_control_frame_fd(out, hello()));
    ASSERT_TRUE(write_frame_fd(out, FrameKind::FileChunk, payload));
    auto first = read_frame_fd(in);
    ASSERT_TRUE(first && *first && (*first)->is<Control>()) << error_of(first);
    EXPECT_EQ(*(*first)->get<Control>(), hello());
    auto second = read_frame_fd(in);
    ASSERT_TRUE(second && *second && (*second)->is<FileChunk>()) << error_of(second);
    EXPECT_EQ((*second)->get<FileChunk>()->data, bytes_of("file body"));
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(FrameStreams, EndOfStreamInHeaderIsNoFrameInPayloadAnError) {
  const Bytes frame = framed('D', 4, bytes_of("abcd"));
  // The frame is 9 bytes. Cuts 0 to 4 end inside the header and give no frame; cuts 5 to 8 end
  // after it and give an error. At 5 the header is whole and no payload byte has come, which is
  // already an error because 4 were promised.
  for (std::size_t cut = 0; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    const Bytes part(frame.begin(), frame.begin() + cut);
    const bool in_header = cut < kFrameHeaderBytes;

    FdPair fds;
    fds.send_all(part);
    ::shutdown(fds.fd[0], SHUT_WR);
    auto blocking = read_frame_fd(fds.fd[1]);

    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    asio::write(a, asio::buffer(part));
    // Bytes already written are still delivered after the close, so b sees the part and then the
    // end.
    a.close();
    Result<std::optional<Frame>> async = std::nullopt;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { async = co_await read_frame(b); },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    io.run();

    for (const auto* r : {&blocking, &async}) {
      if (in_header) {
        ASSERT_TRUE(*r) << error_of(*r);
        // The result is a success, and the optional inside it is empty.
        EXPECT_FALSE(**r);
      } else {
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().code(), make_error_code(FrameErrc::UnexpectedEof));
      }
    }
  }
}

TEST(FrameStreams, OversizeHeaderFailsWithoutReadingPayload) {
  Bytes stream = framed('D', kMaxFramePayload + 1);
  stream.insert(stream.end(), {'x', 'y', 'z'});

  FdPair fds;
  fds.send_all(stream);
  EXPECT_EQ(error_of(read_frame_fd(fds.fd[1])), "frame length 16777217 exceeds maximum 16777216");
  // The five header bytes are consumed and x, y and z are still queued, which shows that the
  // reader gave up before touching the payload.
  EXPECT_EQ(fds.pending(1), 3u);

  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  asio::write(a, asio::buffer(stream));
  Result<std::optional<Frame>> got = std::nullopt;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await read_frame(b); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(error_of(got), "frame length 16777217 exceeds maximum 16777216");
  EXPECT_EQ(b.available(), 3u);
}

TEST(FrameStreams, OversizePayloadIsNotWritten) {
  const Bytes too_big(kMaxFramePayload + 1);
  FdPair fds;
  EXPECT_EQ(error_of(write_frame_fd(fds.fd[0], FrameKind::Data, too_big)),
            "frame payload too large: 16777217 > 16777216");

  control::Hello huge;
  // The client text alone fills the limit, so the JSON around it is what pushes the payload over.
  // The exact size is taken from the encoder and not written out here.
  huge.client.assign(kMaxFramePayload, 'h');
  const std::size_t json_size = control_to_json(Control(huge)).size();
  EXPECT_EQ(error_of(write_control_frame_fd(fds.fd[0], Control(huge))),
            fmt::format("frame payload too large: {} > 16777216", json_size));
  // Not even a header may go out, or the peer would wait for a payload that never follows.
  EXPECT_EQ(fds.pending(1), 0u);

  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  Status st;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { st = co_await write_frame(a, FrameKind::Data, too_big); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  EXPECT_EQ(error_of(st), "frame payload too large: 16777217 > 16777216");
  EXPECT_EQ(b.available(), 0u);
}

TEST(FrameStreams, BlockingWriteToAClosedPeerIsAnErrorNotASignal) {
  FdPair fds;
  fds.close(1);
  // By default a write to a closed socket raises SIGPIPE and would kill the test process. The call
  // must hold the signal back and return EPIPE.
  auto st = write_frame_fd(fds.fd[0], FrameKind::Data, bytes_of("lost"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), std::error_code(EPIPE, std::generic_category()));
}

TEST(FrameStreams, PeersExchangeHelloFrames) {
  asio::io_context io;
  Socket client(io), daemon(io);
  asio::local::connect_pair(client, daemon);
  std::optional<control::Hello> daemon_saw;
  std::optional<control::HelloOk> client_saw;

  auto daemon_side = [&]() -> asio::awaitable<void> {
    auto frame = co_await read_frame(daemon);
    if (!frame || !*frame || !(*frame)->is<Control>()) co_return;
    const auto* h = (*frame)->get<Control>()->get_if<control::Hello>();
    if (!h) co_return;
    // Copies the message, because h points into a frame that is gone when the coroutine ends.
    daemon_saw = *h;
    control::HelloOk ok;
    // Sends back the caps it received, so the client's check below proves that they survived both
    // directions.
    ok.caps = h->caps;
    ok.host_id = "host-1";
    ok.host = "plaxond/0.1 linux-x86_64";
    ok.client_id = "c_1";
    EXPECT_TRUE(co_await write_control_frame(daemon, Control(ok)));
  };
  auto client_side = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await write_control_frame(client, hello()));
    auto frame = co_await read_frame(client);
    if (frame && *frame && (*frame)->is<Control>())
      if (const auto* ok = (*frame)->get<Control>()->get_if<control::HelloOk>()) client_saw = *ok;
  };
  auto rethrow = [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  };
  // The daemon is started first although it has to wait for the client. The order does not matter,
  // since its read suspends until the hello arrives.
  asio::co_spawn(io, daemon_side(), rethrow);
  asio::co_spawn(io, client_side(), rethrow);
  io.run();

  ASSERT_TRUE(daemon_saw);
  EXPECT_EQ(daemon_saw->client, "frame-test");
  ASSERT_TRUE(client_saw);
  EXPECT_EQ(client_saw->caps, (std::vector<std::string>{"snapshot", "events"}));
  EXPECT_EQ(client_saw->client_id, "c_1");
}

}  // namespace
}  // namespace plaxon::protocol
