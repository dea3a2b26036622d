// A live standard input for a child. Bytes written before the launch are
// held in order and flushed into the child's pipe when the launch attaches
// the source; afterwards they go straight to an asynchronous writer. A source
// is attached at most once; finish() ends the input.
#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "QZControlCore/io/FileWriter.hpp"

namespace QZControlCore {

class InputSource : public std::enable_shared_from_this<InputSource> {
 public:
  static std::shared_ptr<InputSource> make() { return std::make_shared<InputSource>(); }

  /// Appends bytes to the input; dropped silently after finish().
  void write(const Data& data);
  /// As write(), but once the source writes directly to the child it returns
  /// only when the bytes are in the pipe. Throws SubprocessError
  /// (InputUnavailable) when the write fails.
  void writeAndWait(const Data& data);
  /// Marks the end of the input.
  void finish();
  /// Creates the pipe and its writer; returns the read end for the child.
  /// Throws SubprocessError (InputUnavailable), also when attached before.
  int attach();

 private:
  enum class Stage { pending, flushing, writing, closed };
  std::mutex lock_;
  Stage stage_ = Stage::pending;
  std::deque<Data> buffered_;  // pending: buffered; flushing: queued
  bool finished_ = false;
  std::shared_ptr<FileWriter::Async> writer_;
};

using InputSourcePtr = std::shared_ptr<InputSource>;

}  // namespace QZControlCore
