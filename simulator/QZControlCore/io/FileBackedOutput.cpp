// The drain thread polls the FIFO together with an eventfd that the end step
// signals, so the thread never stays blocked in read() after the drain ended.
// Everything that touches the consumer runs on the drain's serial queue.
#include "QZControlCore/io/FileBackedOutput.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/core.h>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"

namespace QZControlCore {

// Moves bytes from a FIFO to the consumer, with a thread that reads and a serial queue that
// delivers. The thread closes the read end, queue blocks close the keep-alive write end, and the
// destructor closes the eventfd. The thread and the queued blocks hold shared references, so the
// eventfd outlives both of its users.
class FifoDrain : public std::enable_shared_from_this<FifoDrain> {
 public:
  FifoDrain(int readEnd, int keepAlive, int wake, ConsumerPtr consumer)
      : queue_(SerialQueue::make("com.zembra.qzcontrolcore.fifodrain")),
        consumer_(std::move(consumer)),
        readEnd_(readEnd),
        keepAlive_(keepAlive),
        wake_(wake),
        drained_(std::make_shared<AsyncEvent<void>>()) {}
  ~FifoDrain() { ::close(wake_); }

  void start() {
    std::thread([self = shared_from_this()] { self->readLoop(); }).detach();
  }

  // Closing the keep-alive end lets the reader see end of file once the real writers have closed.
  // If they don't close within `within` seconds, the delayed end step cuts the drain short; a stop
  // of `cancel` does so without the delay. The call blocks until one of these end steps has run.
  void finish(double within, std::stop_token cancel) {
    queue_->async([self = shared_from_this(), within] {
      self->closeKeepAlive();
      // The end step has already run, so the wait below returns without a timer.
      if (self->ended_) return;
      self->queue_->asyncAfter(within, [self] { self->endStep(); });
    });
    std::stop_callback onCancel(cancel,
                                [self = shared_from_this()] { self->queue_->async([self] { self->endStep(); }); });
    try {
      drained_->waitIgnoringCancellation();
    } catch (...) {}
  }

  // Like finish(), but with no grace period and no waiting, which lets a destructor call it. After
  // a completed finish() it changes nothing: the keep-alive end is already -1 and the stream has
  // ended.
  void abandon() {
    queue_->async([self = shared_from_this()] {
      self->closeKeepAlive();
      self->endStep();
    });
  }

 private:
  void readLoop() {
    pthread_setname_np(pthread_self(), "qz-fifodrain");
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
      pollfd fds[2] = {{readEnd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // The wake-up is checked before the FIFO, so bytes still unread when the drain is ended are
      // dropped.
      if (n < 0 || (fds[1].revents & POLLIN)) break;
      ssize_t got = ::read(readEnd_, buffer.data(), buffer.size());
      if (got > 0) {
        Data chunk(buffer.begin(), buffer.begin() + got);
        queue_->async([self = shared_from_this(), chunk = std::move(chunk)] {
          // Chunks queued behind a timeout or cancellation end step are discarded, because nothing
          // may follow the end of stream.
          if (!self->ended_) self->consumer_->consumeData(chunk);
        });
        continue;
      }
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // every writer closed, or a read error
    }
    ::close(readEnd_);
    // Queued behind every chunk this thread posted, so on a normal end the consumer has seen all
    // the bytes before its end of stream.
    queue_->async([self = shared_from_this()] { self->endStep(); });
  }

  // On queue_ only.
  void closeKeepAlive() {
    if (keepAlive_ >= 0) ::close(keepAlive_);
    keepAlive_ = -1;
  }
  // Reached from the read thread's exit, the timeout, a cancellation and abandon(), in whichever
  // order they come. ended_ lets just the first of them deliver the end of stream and wake the
  // thread out of poll().
  void endStep() {
    if (!ended_) {
      ended_ = true;
      consumer_->consumeEndOfFile();
      std::uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
    drained_->happen();
  }

  QueuePtr queue_;
  ConsumerPtr consumer_;
  int readEnd_;
  int keepAlive_;
  int wake_;
  bool ended_ = false;
  AsyncEventPtr<void> drained_;
};

namespace {

std::string freshIdentifier() {
  std::random_device random;
  std::uint8_t b[16];
  for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
  // Sets the version 4 and variant bits of a random UUID: a byte 6 of 0xAB becomes 0x4B, and a
  // byte 8 of 0xFF becomes 0xBF.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return fmt::format(
      "{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = dir && *dir ? dir : "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

[[noreturn]] void unavailable(const std::string& path, int code) {
  throw SubprocessError(SubprocessError::OutputUnavailable{path, systemErrorText(code)});
}

}  // namespace

FileBackedOutput::FileBackedOutput(std::string path, std::shared_ptr<FifoDrain> drain)
    : path_(std::move(path)), drain_(std::move(drain)) {}

FileBackedOutput::~FileBackedOutput() {
  if (!drain_) return;
  drain_->abandon();
  ::unlink(path_.c_str());
}

std::shared_ptr<FileBackedOutput> FileBackedOutput::file(std::string path) {
  return std::make_shared<FileBackedOutput>(std::move(path), nullptr);
}

std::shared_ptr<FileBackedOutput> FileBackedOutput::nullDevice() { return file("/dev/null"); }

std::shared_ptr<FileBackedOutput> FileBackedOutput::fifo(ConsumerPtr consumer) {
  std::string path = temporaryDirectory() + "/" + freshIdentifier();
  if (::mkfifo(path.c_str(), 0600) != 0) unavailable(path, errno);
  int readEnd = -1, keepAlive = -1, wake = -1;
  // The error code comes in as an argument, so the close and unlink calls can't overwrite it
  // through errno.
  auto fail = [&](int code) {
    for (int fd : {readEnd, keepAlive, wake}) {
      if (fd >= 0) ::close(fd);
    }
    ::unlink(path.c_str());
    unavailable(path, code);
  };
  // Opening a FIFO for reading normally blocks until a writer appears; O_NONBLOCK avoids that
  // here, before any writer exists.
  readEnd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (readEnd < 0) fail(errno);
  // This doesn't block because the read end is already open. Holding a write end keeps the reader
  // from seeing end of file before the process opens the path, or between two writers.
  keepAlive = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (keepAlive < 0) fail(errno);
  int flags = fcntl(readEnd, F_GETFL);
  if (flags < 0 || fcntl(readEnd, F_SETFL, flags & ~O_NONBLOCK) < 0) fail(errno);
  wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) fail(errno);
  auto drain = std::make_shared<FifoDrain>(readEnd, keepAlive, wake, std::move(consumer));
  drain->start();
  return std::make_shared<FileBackedOutput>(std::move(path), std::move(drain));
}

void FileBackedOutput::finish(std::stop_token cancel) {
  if (!drain_) return;
  drain_->finish(4.0, cancel);
  ::unlink(path_.c_str());
}

}  // namespace QZControlCore
