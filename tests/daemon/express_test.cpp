// Stream bytes straight to a connection's socket, and frames read in one
// read for several.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/decode_gate.hpp"
#include "daemon/express.hpp"
#include "daemon/gated_frame.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::daemon {
namespace {

namespace asio = boost::asio;

// Owns both ends and closes them when the test ends. A test that hands an end to another owner
// must set its entry to -1. By use, fds[0] is the daemon's side and fds[1] the peer's.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

session::Chunk chunk_of(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Uses EXPECT with early returns because gtest's ASSERT macros work only in functions that return
// void. An empty result can mean a failure or an empty frame; a failure has already been reported
// by then.
std::vector<std::uint8_t> read_data_frame(int fd) {
  auto frame = protocol::read_frame_fd(fd);
  EXPECT_TRUE(frame && *frame);
  if (!frame || !*frame) return {};
  const auto* data = (*frame)->get<protocol::Data>();
  EXPECT_NE(data, nullptr);
  return data ? std::vector<std::uint8_t>(data->bytes.begin(), data->bytes.end()) : std::vector<std::uint8_t>{};
}

TEST(SocketExpress, WritesOnlyWhenNothingSentBeforeIsOnTheWay) {
  asio::io_context io;
  SocketPair pair;
  auto express = std::make_shared<SocketExpress>(pair.fds[0]);
  // The channels need an executor, but this test never runs it: sending, try_receive and the
  // express calls all finish on the spot.
  auto [queue_tx, queue_rx] = async::make_channel<OutboundItem>(io.get_executor());
  auto [output_tx, output_rx] = async::make_channel<session::SessionOutput>(io.get_executor());
  const auto bytes = chunk_of({'h', 'i'});

  EXPECT_FALSE(express->try_write(bytes, output_tx)) << "not yet open";
  express->open(queue_tx);
  // Each hold needs its own done before a direct write is allowed again.
  express->hold();  // e.g. the attach reply still queued
  EXPECT_FALSE(express->try_write(bytes, output_tx));
  express->done();
  output_tx.send(session::output::Event{protocol::event::Ready{"s"}});
  EXPECT_FALSE(express->try_write(bytes, output_tx)) << "an item on the output channel goes first";
  // Taking the item empties the output channel but leaves the express held, so later bytes cannot
  // overtake the item until done is called.
  auto taken = express->take(output_rx);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(express->try_write(bytes, output_tx)) << "held while the forwarder passes it on";
  express->done();

  EXPECT_TRUE(express->try_write(bytes, output_tx));
  EXPECT_EQ(read_data_frame(pair.fds[1]), *bytes);
  // The frame read above therefore went straight to the socket and not through the queue.
  EXPECT_FALSE(queue_rx.try_receive()) << "nothing was queued";
  express->close();
  EXPECT_FALSE(express->try_write(bytes, output_tx));
}

TEST(SocketExpress, TheRestOfTheFramesTheSocketTookInPartIsQueuedFirst) {
  // One frame, and a chunk the size of a large pty read: two frames.
  for (const std::size_t size : {protocol::kMaxDataFrame, 2 * protocol::kMaxDataFrame - 3}) {
    SCOPED_TRACE(size);
    asio::io_context io;
    SocketPair pair;
    // A small send buffer makes the socket take only part of the data, which is the case under
    // test.
    const int small = 4096;
    ASSERT_EQ(::setsockopt(pair.fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto express = std::make_shared<SocketExpress>(pair.fds[0]);
    auto [queue_tx, queue_rx] = async::make_channel<OutboundItem>(io.get_executor());
    auto [output_tx, output_rx] = async::make_channel<session::SessionOutput>(io.get_executor());
    express->open(queue_tx);
    std::vector<std::uint8_t> big(size);
    // Multiplying by 7 runs through all 256 byte values before repeating (0, 7, 14, and 3 at index
    // 37), so lost or shifted bytes show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);

    // A partial write still counts as success: the express has taken charge of the whole chunk and
    // queued what the socket left over.
    ASSERT_TRUE(express->try_write(chunk_of(big), output_tx));
    auto rest = queue_rx.try_receive();
    ASSERT_TRUE(rest);
    auto* raw = std::get_if<RawBytes>(&*rest);
    ASSERT_NE(raw, nullptr);
    // The rest being smaller than the payload shows that some of it went out directly.
    EXPECT_LT(raw->bytes.size(), big.size());
    EXPECT_FALSE(express->try_write(chunk_of({'x'}), output_tx)) << "the rest is still to be written";

    // The writer's part, while the peer reads: the frames arrive whole.
    std::thread writer([&] {
      // send may take fewer bytes than offered, so the loop goes on from where it stopped. The
      // rest can exceed the small buffer, hence a thread of its own while this one reads.
      std::size_t at = 0;
      while (at < raw->bytes.size()) {
        const ssize_t n = ::send(pair.fds[0], raw->bytes.data() + at, raw->bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
    });
    std::vector<std::uint8_t> got;
    while (got.size() < big.size()) {
      const auto frame = read_data_frame(pair.fds[1]);
      ASSERT_FALSE(frame.empty());
      EXPECT_LE(frame.size(), protocol::kMaxDataFrame);
      got.insert(got.end(), frame.begin(), frame.end());
    }
    EXPECT_EQ(got, big);
    writer.join();
    // The queued rest acts as a hold. It is released only after the writer has joined; any
    // earlier, "x" could land inside an unfinished frame.
    express->done();
    EXPECT_TRUE(express->try_write(chunk_of({'x'}), output_tx));
    EXPECT_EQ(read_data_frame(pair.fds[1]), (std::vector<std::uint8_t>{'x'}));
  }
}

TEST(SocketExpress, AChunkOfMoreThanTwoFramesGoesTheLongWay) {
  asio::io_context io;
  SocketPair pair;
  auto express = std::make_shared<SocketExpress>(pair.fds[0]);
  auto [queue_tx, queue_rx] = async::make_channel<OutboundItem>(io.get_executor());
  auto [output_tx, output_rx] = async::make_channel<session::SessionOutput>(io.get_executor());
  express->open(queue_tx);
  // One byte over two full frames is refused whole.
  EXPECT_FALSE(express->try_write(chunk_of(std::vector<std::uint8_t>(2 * protocol::kMaxDataFrame + 1)), output_tx));
  // A refusal leaves nothing in the queue, so the caller can send the chunk by the other path
  // without doubling it.
  EXPECT_FALSE(queue_rx.try_receive());
  EXPECT_TRUE(express->try_write(chunk_of({}), output_tx)) << "an empty chunk is an empty frame";
  EXPECT_EQ(read_data_frame(pair.fds[1]), std::vector<std::uint8_t>{});
}

TEST(ReadStash, FramesThatArriveTogetherAreReadInOrderAndLargeOnesWhole) {
  asio::io_context io;
  SocketPair pair;
  // The socket takes over the descriptor, and the -1 below keeps SocketPair from closing it a
  // second time.
  Socket socket(io, asio::local::stream_protocol(), pair.fds[0]);
  pair.fds[0] = -1;
  // More than three times the stash's size, so this frame cannot fit in one stash.
  std::vector<std::uint8_t> large(3 * ReadStash::kSize + 5, 'L');
  // All frames are written before anyone reads, so they wait in the socket together. The kernel's
  // buffer must be able to hold them, or these writes would block with no reader running.
  ASSERT_TRUE(protocol::write_control_frame_fd(pair.fds[1], protocol::Control(protocol::control::Detach{})));
  for (std::string_view text : {"a", "bc"})
    ASSERT_TRUE(protocol::write_frame_fd(pair.fds[1], protocol::FrameKind::Data,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
  ASSERT_TRUE(protocol::write_frame_fd(pair.fds[1], protocol::FrameKind::Data, large));
  // A small frame after the large one checks that reading resumes at the right byte.
  ASSERT_TRUE(protocol::write_frame_fd(pair.fds[1], protocol::FrameKind::Data, std::vector<std::uint8_t>{'z'}));
  ::shutdown(pair.fds[1], SHUT_WR);

  // Lives outside the single reads because bytes that arrive with one frame may belong to the
  // next.
  ReadStash stash;
  auto read_all = [&]() -> asio::awaitable<std::vector<protocol::Frame>> {
    std::vector<protocol::Frame> frames;
    for (;;) {
      auto frame = co_await read_gated_frame(socket, nullptr, &stash);
      EXPECT_TRUE(frame);
      // An empty optional is the end of the stream, brought about by the shutdown above; an error
      // ends the loop as well, but fails the check first.
      if (!frame || !*frame) co_return frames;
      frames.push_back(std::move(**frame));
    }
  };
  auto done = asio::co_spawn(io, read_all(), asio::use_future);
  io.run();
  // The run has returned, so the result is ready; get also rethrows anything the coroutine threw.
  const auto frames = done.get();
  // One control frame and four data frames; the loop below skips the first with i + 1.
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].get<protocol::Control>());
  const std::vector<std::vector<std::uint8_t>> want = {{'a'}, {'b', 'c'}, large, {'z'}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto* data = frames[i + 1].get<protocol::Data>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(data->bytes.begin(), data->bytes.end()), want[i]) << "frame " << i + 1;
  }
}

}  // namespace
}  // namespace plaxon::daemon
