// Socket streams and FIFO-backed outputs.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "QZControlCore/io/FileBackedOutput.hpp"
#include "QZControlCore/io/SocketStream.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {
namespace {

// Exercises blocking streams over a local socket pair and outputs that drain a FIFO into a
// consumer. Tests give end a to a SocketStream, which takes over the descriptor, and drive and
// close end b by hand. For FIFO outputs the test acts as the writer, and finish() or the release
// of the output ends the drain. Because reads and drains block, the tests use extra threads and
// stop tokens, and poll for effects that other threads bring about.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
};

int countThreadsNamed(const std::string& name) {
  int count = 0;
  for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // The kernel ends comm with a newline and keeps at most 15 bytes of a thread name, so a longer
    // name would never match. A thread that ends during the scan reads as empty text and is not
    // counted.
    if (readFile(task.path() / "comm") == name + "\n") ++count;
  }
  return count;
}

// Gives 0 when nothing was thrown. Exceptions other than PosixError pass through and fail the
// calling test.
int posixCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const PosixError& error) {
    return error.code();
  }
  return 0;
}

TEST(SocketStream, ReadsWritesAndReportsTheEnd) {
  SocketPair pair;
  SocketStream stream(pair.a);
  EXPECT_EQ(posixCode([&] { stream.read(0); }), EINVAL);
  // One byte over the limit is refused, while exactly chunkSize bytes go through further down.
  EXPECT_EQ(posixCode([&] { stream.write(Data(SocketStream::chunkSize + 1)); }), EMSGSIZE);
  // The peer has to read while the stream writes, since a blocking write larger than the socket
  // buffer would otherwise never return.
  std::thread peer([&] {
    Data all;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(pair.b, buffer, sizeof buffer)) > 0) all.insert(all.end(), buffer, buffer + n);
    EXPECT_EQ(all.size(), SocketStream::chunkSize);
  });
  stream.write(Data(SocketStream::chunkSize, 'x'));
  ::shutdown(pair.a, SHUT_WR);
  // The peer's loop ends when read() returns 0, which the SHUT_WR above brings about. That closes
  // one direction only, so the stream can still receive "hi" afterwards.
  peer.join();
  ::write(pair.b, "hi", 2);
  ::close(pair.b);
  // A read returns what has arrived and does not wait for the full count. Once the closed peer has
  // nothing left, the next read gives nullopt.
  EXPECT_EQ(stream.read(1000000), dataFrom("hi"));
  EXPECT_EQ(stream.read(10), std::nullopt);
  stream.close();
  // Closing twice must be harmless. A read after it reports EBADF.
  stream.close();
  EXPECT_EQ(posixCode([&] { stream.read(10); }), EBADF);
}

TEST(SocketStream, SecondReadIsBusyAndCancellationClosesTheStream) {
  SocketPair pair;
  SocketStream stream(pair.a);
  std::stop_source stop;
  std::atomic<int> busy{0}, cancelled{0};
  auto reader = [&] {
    try {
      stream.read(10, stop.get_token());
    } catch (const CancellationError&) {
      ++cancelled;
    } catch (const PosixError& error) {
      if (error.code() == EBUSY) ++busy;
    }
  };
  std::thread first(reader), second(reader);
  // Waits until one reader has been turned away, which shows that the other is inside read().
  // Stopping earlier could cancel the first read before the two overlap.
  EXPECT_TRUE(eventually([&] { return busy == 1; }));
  stream.write(dataFrom("ok"));  // a concurrent write is allowed
  stop.request_stop();
  first.join();
  second.join();
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(cancelled, 1);
  // Cancelling the read closed the whole stream, so writing fails as well.
  EXPECT_EQ(posixCode([&] { stream.write(dataFrom("x")); }), EBADF);
  ::close(pair.b);
}

TEST(SocketStream, GonePeerGivesEpipeAndNonSocketsAreRefused) {
  SocketPair pair;
  ::close(pair.b);
  SocketStream stream(pair.a);
  // The failure must arrive as an error code, without SIGPIPE ending the test process.
  EXPECT_EQ(posixCode([&] { stream.write(dataFrom("x")); }), EPIPE);
  int file = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(posixCode([&] { SocketStream s(file); }), ENOTSOCK);
  EXPECT_EQ(fcntl(file, F_GETFD), -1);  // closed by the failed construction
}

TEST(FileBackedOutput, DrainsWhatWritersSendThenRemovesTheFifo) {
  auto buffer = std::make_shared<AccumulatingBuffer>();
  auto output = FileBackedOutput::fifo(buffer);
  struct stat info {};
  ASSERT_EQ(::stat(output->path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Opening a FIFO for writing blocks until it has a reader, so this returns only because the
  // drain has the other end open.
  int writer = ::open(output->path().c_str(), O_WRONLY);
  ::write(writer, "one\ntwo\n", 8);
  ::close(writer);
  // The writer is closed by now, so finish() can drain up to end of file. The data is complete
  // when it returns.
  output->finish();
  EXPECT_EQ(stringFrom(buffer->data()), "one\ntwo\n");
  EXPECT_TRUE(buffer->finishedConsuming()->hasHappened());
  EXPECT_FALSE(std::filesystem::exists(output->path()));
}

TEST(FileBackedOutput, WithoutWritersFinishReturnsAtOnceAndThreadsEnd) {
  auto buffer = std::make_shared<AccumulatingBuffer>();
  auto output = FileBackedOutput::fifo(buffer);
  // No writer ever opened the FIFO, so finish() must not wait for one to appear and close.
  output->finish();
  EXPECT_TRUE(buffer->finishedConsuming()->hasHappened());
  EXPECT_FALSE(FileBackedOutput::nullDevice()->hasDrain());
  EXPECT_EQ(FileBackedOutput::file("/tmp/x")->path(), "/tmp/x");
}

TEST(FileBackedOutput, CancelledFinishEndsADrainWhoseWriterStaysOpen) {
  auto buffer = std::make_shared<AccumulatingBuffer>();
  auto output = FileBackedOutput::fifo(buffer);
  int writer = ::open(output->path().c_str(), O_WRONLY);
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  // The open writer means that no end of file will come, so the stop request is what ends this
  // call. It returns normally, without throwing.
  output->finish(stop.get_token());
  canceller.join();
  EXPECT_TRUE(buffer->finishedConsuming()->hasHappened());
  // The writer is still open, yet the drain thread was woken and has ended.
  EXPECT_TRUE(eventually([] { return countThreadsNamed("qz-fifodrain") == 0; }));
  ::close(writer);
}

TEST(FileBackedOutput, ReleasingAnUnfinishedOutputEndsTheDrainAndRemovesTheFifo) {
  auto buffer = std::make_shared<AccumulatingBuffer>();
  std::string path;
  {
    auto output = FileBackedOutput::fifo(buffer);
    // Copied out because the output is gone once the scope ends.
    path = output->path();
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  // The FIFO is gone as soon as the release returns, but the drain may finish on its own thread a
  // little later, so this is polled.
  EXPECT_TRUE(eventually([&] { return buffer->finishedConsuming()->hasHappened(); }));
}

TEST(FileBackedOutput, UnwritableTemporaryDirectoryFails) {
  const char* previous = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = previous ? previous : "";
  ::setenv("TMPDIR", "/nonexistent-dir", 1);
  try {
    FileBackedOutput::fifo(std::make_shared<NullDataConsumer>());
    // ADD_FAILURE lets the test go on to restore TMPDIR. FAIL would return here and leave the bad
    // folder set for later tests.
    ADD_FAILURE();
  } catch (const SubprocessError& error) {
    EXPECT_TRUE(error.description().starts_with("Cannot create output for /nonexistent-dir/")) << error.description();
    EXPECT_TRUE(error.description().ends_with(": No such file or directory")) << error.description();
  }
  if (previous)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace QZControlCore
