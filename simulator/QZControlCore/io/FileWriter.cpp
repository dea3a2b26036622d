// The asynchronous writer keeps a job list under its mutex and works it off
// on its queue; a barrier job marks the end of stream.
#include "QZControlCore/io/FileWriter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

namespace {

// Writing to a pipe whose reader has gone must fail with EPIPE, not end the
// server; children get default signal handling back when spawned.
void ignoreBrokenPipes() {
  static std::once_flag once;
  // The signal disposition belongs to the whole process, so setting it once covers all writers.
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

int openForWriting(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileWriterError::openFailed(path, systemErrorText(errno));
  return fd;
}

}  // namespace

FileWriterError FileWriterError::openFailed(const std::string& path, const std::string& message) {
  return FileWriterError(Kind::openFailed, "A file handle for path " + path + " could not be opened: " + message);
}

FileWriterError FileWriterError::ioChannelCreationFailed(int fd) {
  return FileWriterError(Kind::ioChannelCreationFailed,
                         "A IO Channel could not be created for fd " + std::to_string(fd));
}

std::shared_ptr<FileWriter> FileWriter::syncWriter(int fd, bool closeOnEndOfFile) {
  ignoreBrokenPipes();
  return std::make_shared<Sync>(fd, closeOnEndOfFile);
}

std::shared_ptr<FileWriter> FileWriter::syncWriter(const std::string& filePath) {
  return syncWriter(openForWriting(filePath), true);
}

// Without a queue from the caller the writer gets its own. start() runs before the writer is
// handed out, so startError_ is settled before the first job can read it.
std::shared_ptr<FileWriter::Async> FileWriter::asyncWriter(int fd, bool closeOnEndOfFile, QueuePtr queue) {
  ignoreBrokenPipes();
  if (!queue) queue = SerialQueue::make("com.zembra.qzcontrolcore.qzfilewriter");
  auto writer = std::make_shared<Async>(fd, closeOnEndOfFile, std::move(queue));
  writer->start();
  return writer;
}

std::shared_ptr<FileWriter::Async> FileWriter::asyncWriter(const std::string& filePath) {
  return asyncWriter(openForWriting(filePath), true);
}

void FileWriter::Sync::consumeData(const Data& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fileDescriptor_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only a descriptor that is in non-blocking mode gets here; the caller's thread sleeps until
      // there is room and then retries from `done`.
      pollfd ready{fileDescriptor_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else {
      return;  // write failures are the sink's own: the rest is lost
    }
  }
}

void FileWriter::Sync::consumeEndOfFile() {
  finished_->happen();
  // The exchange makes sure a repeated end of stream doesn't close the number again, which could
  // by then belong to another open file.
  if (!ended_.exchange(true) && closeOnEndOfFile_) ::close(fileDescriptor_);
}

FileWriter::Async::Async(int fd, bool closeOnEndOfFile, QueuePtr queue)
    : FileWriter(fd, closeOnEndOfFile), writeQueue_(std::move(queue)) {}

void FileWriter::Async::start() {
  // A failure isn't reported here; pump() hands the stored errno to each job's completion instead
  // of writing.
  int flags = fcntl(fileDescriptor_, F_GETFL);
  if (flags < 0 || fcntl(fileDescriptor_, F_SETFL, flags | O_NONBLOCK) < 0) startError_ = errno;
}

void FileWriter::Async::enqueue(Job job, bool* accepted) {
  {
    std::lock_guard lock(mutex_);
    *accepted = accepting_;
    if (!accepting_) return;
    // Refusing jobs under the same lock that appends the barrier makes the barrier the last entry
    // in the list.
    if (job.barrier) accepting_ = false;
    pending_.push_back(std::move(job));
  }
  writeQueue_->async([self = shared_from_this()] { self->pump(); });
}

void FileWriter::Async::consumeData(const Data& data) {
  bool accepted;
  enqueue(Job{data, 0, nullptr, false}, &accepted);
}

// When accepted, the completion runs on the write queue; after the end of stream it runs on the
// calling thread, before this returns.
void FileWriter::Async::write(const Data& data, std::function<void(int)> completion) {
  bool accepted;
  enqueue(Job{data, 0, completion, false}, &accepted);
  if (!accepted && completion) completion(ECANCELED);
}

void FileWriter::Async::consumeEndOfFile() {
  bool accepted;
  enqueue(Job{{}, 0, nullptr, true}, &accepted);
}

void FileWriter::Async::pump() {
  // Each enqueue posts a pump, so one can arrive while the front job is half written. Going on
  // would arm a second watch for the same descriptor.
  if (waiting_) return;  // the reactor will call back when writable
  for (;;) {
    Job* job;
    {
      std::lock_guard lock(mutex_);
      if (pending_.empty()) return;
      job = &pending_.front();  // only this queue pops, so the element stays put
    }
    if (job->barrier) {
      {
        std::lock_guard lock(mutex_);
        // Removes the barrier itself; a pump that is still queued then finds the list empty and
        // returns.
        pending_.clear();
      }
      if (closeOnEndOfFile_) ::close(fileDescriptor_);
      finished_->happen();
      return;
    }
    int code = startError_;
    // The offset lives in the job, so a chunk can be resumed: if 65536 of 100000 bytes fit before
    // EAGAIN, the next pump continues at byte 65536. An empty chunk skips the loop and completes
    // with the code it started with.
    while (code == 0 && job->offset < job->bytes.size()) {
      ssize_t n = ::write(fileDescriptor_, job->bytes.data() + job->offset, job->bytes.size() - job->offset);
      if (n > 0) {
        job->offset += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        try {
          // The job stays at the front of the list while waiting, which keeps later chunks behind
          // it.
          waiting_ = true;
          Reactor::shared().watch(fileDescriptor_, Reactor::Interest::writable, [self = shared_from_this()] {
            self->writeQueue_->async([self] {
              self->waiting_ = false;
              self->pump();
            });
          });
          return;
        } catch (const PosixError& error) {
          waiting_ = false;
          code = error.code();
        }
      } else {
        // A write that returns 0 sets no errno, so EIO stands in; otherwise the job would seem to
        // have succeeded.
        code = n < 0 ? errno : EIO;
      }
    }
    std::function<void(int)> completion;
    {
      std::lock_guard lock(mutex_);
      // The job is removed under the lock, but its completion is called after the lock is
      // released, so the completion may call write() without deadlocking. A failed job doesn't
      // stop the ones behind it.
      completion = std::move(pending_.front().completion);
      pending_.pop_front();
    }
    if (completion) completion(code);
  }
}

}  // namespace QZControlCore
