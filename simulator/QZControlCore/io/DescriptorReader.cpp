// Reading runs on the reader's queue: read until EAGAIN, then arm a one-shot
// reactor watch that posts the next round back to the queue.
#include "QZControlCore/io/DescriptorReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace QZControlCore {

DescriptorReader::DescriptorReader(int fd, bool closeOnEndOfFile, ConsumerPtr consumer)
    : queue_(SerialQueue::make("com.zembra.qzcontrolcore.descriptorreader")),
      consumer_(std::move(consumer)),
      fd_(fd),
      closeOnEndOfFile_(closeOnEndOfFile),
      outcome_(std::make_shared<AsyncEvent<Outcome>>()) {}

std::shared_ptr<DescriptorReader> DescriptorReader::make(int fd, bool closeOnEndOfFile, ConsumerPtr consumer) {
  auto reader = std::make_shared<DescriptorReader>(fd, closeOnEndOfFile, std::move(consumer));
  reader->start();
  return reader;
}

// Runs once make() holds the object in a shared_ptr, because shared_from_this() would throw inside
// the constructor. A failed fcntl is posted as an ending, so even then the consumer gets its end
// of stream on the queue and waiters get a failed outcome.
void DescriptorReader::start() {
  int flags = fcntl(fd_, F_GETFL);
  if (flags < 0 || fcntl(fd_, F_SETFL, flags | O_NONBLOCK) < 0) {
    int code = errno;
    queue_->async([self = shared_from_this(), code] { self->end(code); });
    return;
  }
  queue_->async([self = shared_from_this()] { self->readAvailable(); });
}

void DescriptorReader::readAvailable() {
  // A round posted before end() can still arrive afterwards; by then the descriptor may be closed
  // and its number reused.
  if (!open_) return;
  watch_ = 0;
  std::uint8_t buffer[65536];
  // One turn makes at most 16 reads of 65536 bytes, 1 MiB in total, and then requeues itself, so a
  // queued stop() gets its turn even when the writer never pauses.
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0) {
      consumer_->consumeData(Data(buffer, buffer + n));
      continue;
    }
    if (n == 0) return end(0);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return end(errno);
    try {
      // The watch keeps the reader alive until the stream ends or it is stopped.
      watch_ = Reactor::shared().watch(fd_, Reactor::Interest::readable, [self = shared_from_this()] {
        // The serial queue starts this only after the arming round has returned, so watch_ is
        // already stored and no two rounds overlap.
        self->queue_->async([self] { self->readAvailable(); });
      });
    } catch (const PosixError& error) {
      end(error.code());
    }
    return;
  }
  queue_->async([self = shared_from_this()] { self->readAvailable(); });  // let other queues run
}

// The first ending wins and later calls do nothing. The watch goes before the descriptor is
// closed, and the outcome comes last, so a waiter that sees it knows the consumer has been given
// its end of stream.
void DescriptorReader::end(int code) {
  if (!open_) return;
  open_ = false;
  if (watch_ != 0) Reactor::shared().unwatch(watch_);
  watch_ = 0;
  if (!deliveredEndOfFile_) {
    deliveredEndOfFile_ = true;
    consumer_->consumeEndOfFile();
  }
  if (closeOnEndOfFile_) ::close(fd_);
  if (code == 0)
    outcome_->happen(Outcome::endOfFile());
  else if (code == ECANCELED)
    outcome_->happen(Outcome::stopped());
  else
    outcome_->happen(Outcome::failed(code));
}

void DescriptorReader::stop() {
  queue_->async([self = shared_from_this()] { self->end(ECANCELED); });
}

DescriptorReader::Outcome DescriptorReader::finished(std::stop_token cancel) {
  // If `cancel` has already stopped, this calls stop() right here. The wait below ignores
  // cancellation because the reader still has to deliver its outcome.
  std::stop_callback onCancel(cancel, [this] { stop(); });
  return outcome_->waitIgnoringCancellation();
}

DescriptorReader::Outcome DescriptorReader::finished(double seconds, std::stop_token cancel) {
  // The weak pointer keeps a pending timer from prolonging the reader's life.
  auto timer = Reactor::shared().addTimer(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->stop();
  });
  Outcome outcome = finished(cancel);
  Reactor::shared().cancelTimer(timer);
  return outcome;
}

}  // namespace QZControlCore
