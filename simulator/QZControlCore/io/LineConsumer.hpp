// Splits a byte stream at line feeds and hands each line to a handler, on
// the producer's thread or on a serial queue. A carriage return before the
// line feed stays in the line; an unterminated last line is delivered at the
// end of the stream, then finishedConsuming happens.
#pragma once

#include <functional>
#include <optional>

#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"

namespace QZControlCore {

class LineConsumer final : public DataConsumer, public DataConsumerLifecycle {
 public:
  /// How lines reach the handler: submitted to a queue, or called directly
  /// (under the consumer's lock) by whoever feeds the consumer.
  struct Delivery {
    QueuePtr queue;  ///< null for synchronous delivery
    static Delivery synchronous() { return {}; }
    static Delivery onQueue(QueuePtr queue) { return {std::move(queue)}; }
  };

  /// The handler receives each line as bytes.
  LineConsumer(Delivery delivery, std::function<void(const Data&)> dataConsumer);
  /// The handler receives each line as text; a line that is not valid UTF-8
  /// arrives as "non-utf8".
  static std::shared_ptr<LineConsumer> withTextHandler(Delivery delivery,
                                                       std::function<void(const std::string&)> consumer);
  /// A new serial queue labelled "com.zembra.QZControlCore.LineConsumer".
  static QueuePtr privateQueue();

  void consumeData(const Data& data) override;
  void consumeEndOfFile() override;
  std::string description() const override { return "LineConsumer"; }
  const AsyncEventPtr<void>& finishedConsuming() const override { return finished_; }

 private:
  void deliver(Data line);
  Delivery delivery_;
  std::function<void(const Data&)> consumer_;
  std::mutex lock_;
  std::optional<Data> pending_ = Data{};
  AsyncEventPtr<void> finished_;
};

}  // namespace QZControlCore
