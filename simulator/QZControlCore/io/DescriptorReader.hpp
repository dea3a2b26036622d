// Reads a descriptor (in practice a child's pipe) until its end without
// blocking a thread: the descriptor is made non-blocking and read on the
// reader's serial queue whenever the reactor reports it readable. The
// consumer gets every chunk, then exactly one end of stream, from that queue;
// how the reading ended is an Outcome callers can wait for.
#pragma once

#include <memory>
#include <stop_token>

#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/Reactor.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"

namespace QZControlCore {

class DescriptorReader : public std::enable_shared_from_this<DescriptorReader> {
 public:
  struct Outcome {
    enum class Kind { failed, endOfFile, stopped };
    Kind kind;
    int errnoValue = 0;  ///< for `failed`
    static Outcome failed(int code) { return {Kind::failed, code}; }
    static Outcome endOfFile() { return {Kind::endOfFile, 0}; }
    static Outcome stopped() { return {Kind::stopped, 0}; }
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  /// Starts reading at once. With `closeOnEndOfFile` the reader closes the
  /// descriptor when reading ends. Never fails: errors surface as the outcome.
  static std::shared_ptr<DescriptorReader> make(int fileDescriptor, bool closeOnEndOfFile, ConsumerPtr consumer);

  /// Asks the reader to stop; returns at once. The outcome is then `stopped`
  /// unless reading had already ended.
  void stop();
  /// Waits for the outcome. When `cancel` is stopped, the reader is stopped
  /// and the outcome that follows is returned.
  Outcome finished(std::stop_token cancel = {});
  /// As finished(), but the reader is stopped when no outcome has arrived
  /// within `seconds`.
  Outcome finished(double seconds, std::stop_token cancel = {});
  /// The outcome event itself, for callers that chain on it.
  const AsyncEventPtr<Outcome>& outcomeEvent() const { return outcome_; }

  DescriptorReader(int fd, bool closeOnEndOfFile, ConsumerPtr consumer);

 private:
  void start();
  void readAvailable();
  void end(int code);

  QueuePtr queue_;
  ConsumerPtr consumer_;
  int fd_;
  bool closeOnEndOfFile_;
  // Touched only on queue_.
  bool open_ = true;
  bool deliveredEndOfFile_ = false;
  Reactor::Id watch_ = 0;
  AsyncEventPtr<Outcome> outcome_;
};

using ReaderPtr = std::shared_ptr<DescriptorReader>;

}  // namespace QZControlCore
