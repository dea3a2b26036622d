// State decisions are taken under the lock; the writer is always called after
// the lock is released.
#include "QZControlCore/subprocess/InputSource.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <future>

#include "QZControlCore/subprocess/SubprocessError.hpp"

namespace QZControlCore {

// Anything short of the writing stage queues the bytes, the flush included: a chunk that arrives
// while attach() drains the queue lines up behind older ones and cannot overtake them.
void InputSource::write(const Data& data) {
  std::shared_ptr<FileWriter::Async> writer;
  {
    std::lock_guard guard(lock_);
    if (finished_ || stage_ == Stage::closed) return;
    if (stage_ != Stage::writing) {
      buffered_.push_back(data);
      return;
    }
    // The copied pointer keeps the writer alive for the call made after the lock is released.
    writer = writer_;
  }
  writer->consumeData(data);
}

void InputSource::writeAndWait(const Data& data) {
  std::shared_ptr<FileWriter::Async> writer;
  {
    std::lock_guard guard(lock_);
    if (finished_ || stage_ == Stage::closed) return;
    if (stage_ != Stage::writing) {
      buffered_.push_back(data);
      return;
    }
    writer = writer_;
  }
  // The callback holds its own reference, so the promise outlives whichever side is done first.
  auto done = std::make_shared<std::promise<int>>();
  auto result = done->get_future();
  writer->write(data, [done](int code) { done->set_value(code); });
  int code = result.get();
  if (code != 0) throw SubprocessError(SubprocessError::InputUnavailable{systemErrorText(code)});
}

void InputSource::finish() {
  std::shared_ptr<FileWriter::Async> writer;
  {
    std::lock_guard guard(lock_);
    if (finished_ || stage_ == Stage::closed) return;
    if (stage_ != Stage::writing) {
      // The stage stays as it is: attach() looks at finished_ once the queue is empty and ends the
      // input behind the held bytes.
      finished_ = true;
      return;
    }
    stage_ = Stage::closed;
    writer = writer_;
  }
  writer->consumeEndOfFile();
}

int InputSource::attach() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw SubprocessError(SubprocessError::InputUnavailable{systemErrorText(errno)});
  }
  auto writer = FileWriter::asyncWriter(ends[1], true);
  bool attachedBefore = false;
  {
    std::lock_guard guard(lock_);
    if (stage_ != Stage::pending) {
      attachedBefore = true;
    } else {
      stage_ = Stage::flushing;
      writer_ = writer;
    }
  }
  if (attachedBefore) {
    ::close(ends[0]);
    writer->consumeEndOfFile();
    throw SubprocessError(SubprocessError::InputUnavailable{"this input source is already attached to a launch"});
  }
  bool endInput = false;
  // Each round takes the whole queue and writes it unlocked. The stage changes in the same locked
  // section that finds the queue empty, so no chunk is stranded: if C arrives while A and B are
  // written, the second round takes C and the third switches over.
  for (;;) {
    std::deque<Data> taken;
    {
      std::lock_guard guard(lock_);
      taken.swap(buffered_);
      if (taken.empty()) {
        stage_ = finished_ ? Stage::closed : Stage::writing;
        endInput = finished_;
      }
    }
    if (taken.empty()) break;
    for (auto& chunk : taken) writer->consumeData(chunk);
  }
  if (endInput) writer->consumeEndOfFile();
  return ends[0];
}

}  // namespace QZControlCore
