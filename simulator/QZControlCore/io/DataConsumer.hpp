// Byte sinks. Every byte stream of the simulator side ends in a DataConsumer:
// chunks in order, then exactly one end of stream. A producer calls one
// consumer from one thread or serial queue at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

/// How a consumer processes what it is given. No producer consults it.
struct DataConsumption {
  enum class Kind { queued, synchronous, unspecified };
  Kind kind = Kind::unspecified;
  long unprocessed = 0;  ///< bytes not yet processed, for `queued`
};

class DataConsumer {
 public:
  virtual ~DataConsumer() = default;
  virtual void consumeData(const Data& data) = 0;
  virtual void consumeEndOfFile() = 0;
  virtual DataConsumption consumption() const { return {}; }
  virtual std::string description() const = 0;
};

/// A consumer that says when it has processed the end of its stream.
class DataConsumerLifecycle {
 public:
  virtual ~DataConsumerLifecycle() = default;
  virtual const AsyncEventPtr<void>& finishedConsuming() const = 0;
  /// Waits for finishedConsuming; throws CancellationError when `cancel` stops.
  void awaitFinishedConsuming(std::stop_token cancel = {}) const { finishedConsuming()->wait(cancel); }
};

using ConsumerPtr = std::shared_ptr<DataConsumer>;

/// Drops everything.
class NullDataConsumer final : public DataConsumer {
 public:
  void consumeData(const Data&) override {}
  void consumeEndOfFile() override {}
  std::string description() const override { return "NullDataConsumer"; }
};

/// Logs each chunk that is valid UTF-8 as one entry, newlines trimmed from
/// both ends; empty results are not logged.
class LoggingDataConsumer final : public DataConsumer {
 public:
  explicit LoggingDataConsumer(LoggerPtr logger) : logger_(std::move(logger)) {}
  void consumeData(const Data& data) override;
  void consumeEndOfFile() override {}
  std::string description() const override { return "LoggingDataConsumer"; }
  const LoggerPtr& logger() const { return logger_; }

 private:
  LoggerPtr logger_;
};

/// Hands every call to each consumer in order; its own event happens after
/// the end of stream has been forwarded.
class CompositeDataConsumer final : public DataConsumer, public DataConsumerLifecycle {
 public:
  explicit CompositeDataConsumer(std::vector<ConsumerPtr> consumers)
      : consumers_(std::move(consumers)), finished_(std::make_shared<AsyncEvent<void>>()) {}
  void consumeData(const Data& data) override;
  void consumeEndOfFile() override;
  std::string description() const override;
  const AsyncEventPtr<void>& finishedConsuming() const override { return finished_; }
  const std::vector<ConsumerPtr>& consumers() const { return consumers_; }

 private:
  std::vector<ConsumerPtr> consumers_;
  AsyncEventPtr<void> finished_;
};

/// Keeps the bytes it receives: all of them, or with a capacity the newest
/// `capacity` bytes. Every operation is guarded by the buffer's lock.
class AccumulatingBuffer : public DataConsumer, public DataConsumerLifecycle {
 public:
  AccumulatingBuffer() : AccumulatingBuffer(0, 0) {}
  /// A bounded buffer; `capacity` must be at least 1.
  explicit AccumulatingBuffer(std::size_t capacity);

  void consumeData(const Data& data) override;
  void consumeEndOfFile() override { finished_->happen(); }
  std::string description() const override;
  const AsyncEventPtr<void>& finishedConsuming() const override { return finished_; }

  /// A copy of the bytes held.
  Data data() const;
  /// The bytes as UTF-8, split at every newline character (each ends one
  /// element); an empty list when they are not valid UTF-8.
  std::vector<std::string> lines() const;

 protected:
  AccumulatingBuffer(std::size_t bound, int);
  mutable std::mutex lock_;
  Data buffer_;

 private:
  std::size_t capacity_;
  AsyncEventPtr<void> finished_;
};

/// An unbounded buffer from which bytes are taken back out.
class ConsumableBuffer final : public AccumulatingBuffer {
 public:
  ConsumableBuffer() = default;
  std::string description() const override;

  Data consumeCurrentData();
  /// All bytes as UTF-8 (nothing when invalid); the buffer is emptied either way.
  std::optional<std::string> consumeCurrentString();
  /// The first `length` bytes, or nothing (buffer unchanged) when fewer are held.
  std::optional<Data> consumeLength(std::size_t length);
  /// The bytes before the first `terminator`, removing them and it.
  std::optional<Data> consumeUntil(const Data& terminator);
  std::optional<Data> consumeLineData();
  /// The next line as UTF-8; nothing when there is none or it is invalid
  /// (an invalid line is removed all the same).
  std::optional<std::string> consumeLineString();

 private:
  Data take(std::size_t upTo, std::size_t dropping);
};

}  // namespace QZControlCore
