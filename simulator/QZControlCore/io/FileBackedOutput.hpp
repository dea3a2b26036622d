// Outputs given to a process as a path: a plain file, the null device, or a
// FIFO in the temporary directory whose contents a drain thread passes to a
// DataConsumer. finish() lets the drain end (waiting up to 4.0 seconds for
// the writers to close) and removes the FIFO; releasing an unfinished output
// abandons the drain and removes the FIFO too.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QZControlCore/io/DataConsumer.hpp"

namespace QZControlCore {

class FifoDrain;

class FileBackedOutput {
 public:
  static std::shared_ptr<FileBackedOutput> file(std::string path);
  static std::shared_ptr<FileBackedOutput> nullDevice();
  /// A FIFO named by a fresh UUID in the temporary directory (TMPDIR, else
  /// /tmp), mode 0600, drained into `consumer`. Throws SubprocessError
  /// (OutputUnavailable with the FIFO's path).
  static std::shared_ptr<FileBackedOutput> fifo(ConsumerPtr consumer);

  const std::string& path() const { return path_; }
  bool hasDrain() const { return drain_ != nullptr; }
  /// Ends the drain (at the latest 4.0 seconds from now, at once when
  /// `cancel` stops) and removes the FIFO. Returns at once without a drain.
  void finish(std::stop_token cancel = {});

  FileBackedOutput(std::string path, std::shared_ptr<FifoDrain> drain);
  ~FileBackedOutput();
  FileBackedOutput(const FileBackedOutput&) = delete;
  FileBackedOutput& operator=(const FileBackedOutput&) = delete;

 private:
  std::string path_;
  std::shared_ptr<FifoDrain> drain_;
};

}  // namespace QZControlCore
