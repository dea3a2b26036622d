// Consumers that write what they receive to a descriptor or a file: a
// synchronous writer (on the caller's thread, looping until every byte is
// written) and an asynchronous one (on its own serial queue, waiting on the
// reactor when the descriptor is full). At the end of the stream each closes
// its descriptor when asked to, and finishedConsuming tells when everything
// has been written. Paths are opened write-only, created 0644 and truncated.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Reactor.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"

namespace QZControlCore {

class FileWriterError : public ControlCoreError {
 public:
  enum class Kind { openFailed, ioChannelCreationFailed };
  /// "A file handle for path <path> could not be opened: <message>"
  static FileWriterError openFailed(const std::string& path, const std::string& message);
  /// "A IO Channel could not be created for fd <fd>"
  static FileWriterError ioChannelCreationFailed(int fileDescriptor);
  Kind kind() const { return kind_; }

 private:
  FileWriterError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class FileWriter : public DataConsumer, public DataConsumerLifecycle {
 public:
  class Sync;
  class Async;
  /// The asynchronous writer seen both as a writer with completions and as
  /// a consumer (for the end of stream and finishedConsuming).
  struct Draining {
    std::shared_ptr<Async> writer;
    std::shared_ptr<FileWriter> consumer;
  };

  static std::shared_ptr<FileWriter> syncWriter(int fileDescriptor, bool closeOnEndOfFile);
  /// Throws FileWriterError::openFailed.
  static std::shared_ptr<FileWriter> syncWriter(const std::string& filePath);
  static std::shared_ptr<Async> asyncWriter(int fileDescriptor, bool closeOnEndOfFile, QueuePtr queue = nullptr);
  /// Throws FileWriterError::openFailed.
  static std::shared_ptr<Async> asyncWriter(const std::string& filePath);

  int fileDescriptor() const { return fileDescriptor_; }
  bool closeOnEndOfFile() const { return closeOnEndOfFile_; }
  const AsyncEventPtr<void>& finishedConsuming() const override { return finished_; }

 protected:
  FileWriter(int fd, bool closeOnEndOfFile)
      : fileDescriptor_(fd), closeOnEndOfFile_(closeOnEndOfFile), finished_(std::make_shared<AsyncEvent<void>>()) {}
  int fileDescriptor_;
  bool closeOnEndOfFile_;
  AsyncEventPtr<void> finished_;
};

class FileWriter::Sync final : public FileWriter {
 public:
  Sync(int fd, bool closeOnEndOfFile) : FileWriter(fd, closeOnEndOfFile) {}
  /// Writes every byte, retrying after partial writes and interruptions and
  /// waiting while a non-blocking descriptor is full; other errors drop the rest.
  void consumeData(const Data& data) override;
  void consumeEndOfFile() override;
  DataConsumption consumption() const override { return {DataConsumption::Kind::synchronous, 0}; }
  std::string description() const override { return "FileWriter.Sync"; }

 private:
  std::atomic<bool> ended_{false};
};

class FileWriter::Async final : public FileWriter, public std::enable_shared_from_this<FileWriter::Async> {
 public:
  Async(int fd, bool closeOnEndOfFile, QueuePtr queue);
  void consumeData(const Data& data) override;
  /// Closes the writer after every earlier write has completed.
  void consumeEndOfFile() override;
  std::string description() const override { return "FileWriter.Async"; }
  /// Writes one chunk; `completion` gets 0 or the errno of the failed write,
  /// ECANCELED at once after the end of stream.
  void write(const Data& data, std::function<void(int)> completion);

 private:
  friend class FileWriter;
  struct Job {
    Data bytes;
    std::size_t offset = 0;
    std::function<void(int)> completion;
    bool barrier = false;
  };
  void start();
  void pump();
  void enqueue(Job job, bool* accepted);

  QueuePtr writeQueue_;
  std::mutex mutex_;
  bool accepting_ = true;    // guarded by mutex_
  std::deque<Job> pending_;  // guarded by mutex_
  bool waiting_ = false;     // queue only: a reactor watch is armed
  int startError_ = 0;
};

}  // namespace QZControlCore
