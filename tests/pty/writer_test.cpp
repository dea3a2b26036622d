// The pty input writer against real programs: order, the bounded backlog,
// and the unwritten input a stop leaves behind.
#include <signal.h>

#include <atomic>
#include <fstream>
#include <numeric>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proc/exit_watch.hpp"
#include "pty/writer.hpp"
#include "pty_support.hpp"

namespace plaxon::pty {
namespace {

using namespace testing;
namespace asio = boost::asio;

/// Chunks of varied sizes whose bytes encode their position.
std::vector<std::string> make_chunks(std::size_t count, std::size_t max_size) {
  // The generator has a fixed seed, so two calls with the same arguments give the same chunks and
  // a failure can be repeated. Unsigned overflow in the step below wraps and is well defined.
  std::vector<std::string> chunks;
  unsigned seed = 7;
  for (std::size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245 + 12345;
    // Sizes run from 1 to max_size, so no generated chunk is empty. With max_size 4000 and a
    // 32-bit unsigned, the first seed becomes 3429651764, the remainder is 3764 and the chunk has
    // 3765 bytes.
    std::string chunk(1 + seed % max_size, '\0');
    // Chunk 0 starts at 'a', chunk 1 at 'b' and so on, so a swapped or lost chunk shifts the
    // letters and shows up in a comparison.
    for (std::size_t j = 0; j < chunk.size(); ++j) chunk[j] = static_cast<char>('a' + (i + j) % 26);
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::string join(const std::vector<std::string>& chunks) {
  return std::accumulate(chunks.begin(), chunks.end(), std::string());
}

// The file itself is created by the child's shell redirection. The process id in the name keeps
// test processes that run in parallel apart, but two tests in one process would share the path.
struct TempFile {
  std::string path = ::testing::TempDir() + "/plaxon-pty-writer-" + std::to_string(::getpid());
  ~TempFile() { std::remove(path.c_str()); }
  std::string read() const {
    std::ifstream in(path, std::ios::binary);
    // If the file could not be opened, the iterator is at its end at once and the result is an
    // empty string.
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST(PtyWriter, WritesCarriedThenQueuedInputInOrder) {
  // The empty entry adds nothing to `expected`; the writer has to pass over it and still deliver
  // "C" after "AB".
  const std::vector<std::string> carried = {"AB", "", "C"};
  const auto chunks = make_chunks(300, 4000);
  const std::string expected = join(carried) + join(chunks);
  TempFile out;
  // Raw mode must be on before "ready" is printed, since a line-editing terminal would hold back
  // input that has no newline. `head -c` stops after the exact byte count, so the program ends
  // without needing an end of file from the terminal.
  auto child =
      start_on_pty(fmt::format("stty raw -echo; printf 'ready\\n'; head -c {} > {}", expected.size(), out.path));
  ChildGuard guard{child.child.pid};
  run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto master = register_pty_master(ex, std::move(child.master));
    co_await read_until(**master, "ready");
    auto writer = start_pty_writer(**master, carried);
    EXPECT_TRUE(writer);
    for (const auto& chunk : chunks) EXPECT_EQ(writer->enqueue(chunk), EnqueueResult::queued);
    // Closing refuses new input but still delivers what was queued, which the comparison with the
    // file at the end confirms.
    writer->close();
    EXPECT_EQ(writer->enqueue("late"), EnqueueResult::closed);
    co_await writer->wait_ended();
    EXPECT_TRUE(writer->take_pending().empty());  // a close saves nothing
    // The master is still open here. Closing it earlier would hang up the terminal and could end
    // `head` before it had written the whole file.
    auto status = co_await proc::wait_exit(std::move(child.child));
    EXPECT_TRUE(status && status->as_int() == 0);
  });
  EXPECT_EQ(out.read(), expected);
}

TEST(PtyWriter, BacklogIsBoundedAndAStopKeepsTheUnwrittenInputInOrder) {
  // The program never reads its terminal, so input piles up.
  auto child = start_on_pty("stty raw -echo; printf 'ready\\n'; exec sleep 600");
  ChildGuard guard{child.child.pid};
  run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto master = register_pty_master(ex, std::move(child.master));
    co_await read_until(**master, "ready");
    auto writer = start_pty_writer(**master);
    std::string sent;
    std::size_t pushes = 0;
    const auto chunks = make_chunks(40, 64 * 1024);
    // The limit of 4000 pushes makes a backlog without a bound fail the test instead of looping
    // forever.
    for (; pushes < 4000; ++pushes) {
      const auto& chunk = chunks[pushes % chunks.size()];
      const auto result = writer->enqueue(chunk);
      // A busy result means the chunk was not taken, so it must not be added to `sent`, or the
      // tail comparison below would fail.
      if (result == EnqueueResult::busy) break;
      EXPECT_EQ(result, EnqueueResult::queued);
      sent += chunk;
    }
    EXPECT_LT(pushes, 4000u) << "the backlog never filled";
    EXPECT_LE(writer->queued_bytes(), kMaxQueuedInputBytes);

    writer->stop();
    EXPECT_EQ(writer->enqueue("x"), EnqueueResult::closed);
    co_await writer->wait_ended();
    const std::string left = join(writer->take_pending());
    EXPECT_FALSE(left.empty());
    EXPECT_LE(left.size(), kMaxQueuedInputBytes);
    // If 100 bytes were sent and 30 are left, those 30 must equal the bytes from offset 70 on.
    EXPECT_EQ(left, sent.substr(sent.size() - left.size()));  // exactly the unwritten tail, in order
    // The first call handed the input over, so a second one finds nothing.
    EXPECT_TRUE(writer->take_pending().empty());
  });
}

TEST(PtyWriter, TheRoomIsFullFromTheHoldMarkAndCallsBackOnceTheProgramReadsDownToTheResumeMark) {
  auto child = start_on_pty("stty raw -echo; printf 'ready\\n'; exec cat > /dev/null");
  ChildGuard guard{child.child.pid};
  run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto master = register_pty_master(ex, std::move(child.master));
    co_await read_until(**master, "ready");
    auto writer = start_pty_writer(**master);
    const auto room = writer->room();
    ::kill(child.child.pid, SIGSTOP);  // reads nothing for now
    const std::string chunk(64 * 1024, 'x');
    while (!room->full()) EXPECT_EQ(writer->enqueue(chunk), EnqueueResult::queued);
    // The loop checks full() before each enqueue, so the backlog was below the mark before the
    // last chunk. It can therefore overshoot by less than one chunk of 65536 bytes.
    EXPECT_GE(room->backlog(), kInputHoldBytes);
    EXPECT_LT(room->backlog(), kInputHoldBytes + chunk.size());
    // The callback holds its own share of the counter, so the counter lives as long as the
    // callback does, and the atomic allows a call from another thread.
    auto called = std::make_shared<std::atomic<int>>(0);
    room->when_room([called] { ++*called; });
    EXPECT_EQ(called->load(), 0);
    ::kill(child.child.pid, SIGCONT);
    asio::steady_timer pause(ex);
    // This waits up to 2000 times 10 ms, about 20 seconds, and each wait gives the io_context a
    // chance to run other work.
    for (int i = 0; i < 2000 && called->load() == 0; ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(called->load(), 1);
    EXPECT_FALSE(room->full());
    // Once there is room, the call comes at once.
    room->when_room([called] { ++*called; });
    EXPECT_EQ(called->load(), 2);
    writer->stop();
    co_await writer->wait_ended();
  });
}

// Nothing is enqueued here, so the terminal mode does not matter and the child needs no `stty`.
TEST(PtyWriter, StopWithNothingUnwrittenLeavesNothingPending) {
  auto child = start_on_pty("printf 'ready\\n'; exec sleep 600");
  ChildGuard guard{child.child.pid};
  run_coro([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto master = register_pty_master(ex, std::move(child.master));
    co_await read_until(**master, "ready");
    auto writer = start_pty_writer(**master);
    writer->stop();
    co_await writer->wait_ended();
    EXPECT_TRUE(writer->ended());
    EXPECT_TRUE(writer->take_pending().empty());
  });
}

}  // namespace
}  // namespace plaxon::pty
