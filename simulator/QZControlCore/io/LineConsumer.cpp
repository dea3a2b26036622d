/*
 * Turns chunks of any size into whole lines by keeping the unfinished tail in pending_ between
 * calls; one lock covers the buffer and the order in which lines leave it. Once the end of the
 * stream has reset pending_, later data and a second end are ignored.
 */
#include "QZControlCore/io/LineConsumer.hpp"

#include <algorithm>

namespace QZControlCore {

LineConsumer::LineConsumer(Delivery delivery, std::function<void(const Data&)> dataConsumer)
    : delivery_(std::move(delivery)),
      consumer_(std::move(dataConsumer)),
      finished_(std::make_shared<AsyncEvent<void>>()) {}

std::shared_ptr<LineConsumer> LineConsumer::withTextHandler(Delivery delivery,
                                                            std::function<void(const std::string&)> consumer) {
  return std::make_shared<LineConsumer>(std::move(delivery), [consumer = std::move(consumer)](const Data& line) {
    consumer(decodeUtf8(stringFrom(line)).value_or("non-utf8"));
  });
}

QueuePtr LineConsumer::privateQueue() { return SerialQueue::make("com.zembra.QZControlCore.LineConsumer"); }

void LineConsumer::consumeData(const Data& data) {
  std::lock_guard lock(lock_);
  if (!pending_) return;
  pending_->insert(pending_->end(), data.begin(), data.end());
  auto start = pending_->begin();
  for (;;) {
    auto newline = std::find(start, pending_->end(), std::uint8_t{0x0A});
    if (newline == pending_->end()) break;
    deliver(Data(start, newline));
    start = newline + 1;
  }
  // Only the unterminated tail stays: the chunks "ab\ncd" and "e\n" deliver "ab", keep "cd", then
  // deliver "cde".
  pending_->erase(pending_->begin(), start);
}

void LineConsumer::consumeEndOfFile() {
  std::lock_guard lock(lock_);
  if (!pending_) return;
  Data rest = std::move(*pending_);
  pending_.reset();
  if (!rest.empty()) deliver(std::move(rest));
  // The event goes through the same serial queue as the lines, so it cannot overtake a line
  // submitted before it.
  if (delivery_.queue) {
    delivery_.queue->async([finished = finished_] { finished->happen(); });
  } else {
    finished_->happen();
  }
}

void LineConsumer::deliver(Data line) {
  if (!delivery_.queue) {
    // Runs with lock_ held, so the handler must not feed this consumer: the mutex is not
    // recursive.
    consumer_(line);
    return;
  }
  delivery_.queue->async([consumer = consumer_, line = std::move(line)] { consumer(line); });
}

}  // namespace QZControlCore
