/*
 * Sinks for streamed bytes: one logs them, one passes them on to several others, and two buffer
 * them. The accumulating buffer is read by copying and can be bounded to the newest bytes, while
 * reads from the consumable buffer remove what they return. Both buffers guard their bytes with a
 * lock, and text is decoded from a copy after that lock is released.
 */
#include "QZControlCore/io/DataConsumer.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/core.h>

#include "QZControlCore/runtime/CollectionInformation.hpp"

namespace QZControlCore {

// Each chunk is judged alone: one that is not valid UTF-8 as a whole is dropped, and one of
// nothing but newlines logs nothing.
void LoggingDataConsumer::consumeData(const Data& data) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  if (!isValidUtf8(bytes)) return;
  std::string text = trimNewlines(bytes);
  if (!text.empty()) logger_->log(text);
}

void CompositeDataConsumer::consumeData(const Data& data) {
  for (auto& consumer : consumers_) consumer->consumeData(data);
}

void CompositeDataConsumer::consumeEndOfFile() {
  for (auto& consumer : consumers_) consumer->consumeEndOfFile();
  // Signalled last, so whoever waits on it knows that each consumer has already been given the end
  // of file.
  finished_->happen();
}

std::string CompositeDataConsumer::description() const {
  return "Composite Consumer " + CollectionInformation::oneLineDescription(consumers_);
}

AccumulatingBuffer::AccumulatingBuffer(std::size_t capacity) : AccumulatingBuffer(capacity, 0) {
  // A bound of 0 means unlimited in the two-argument constructor, so an explicit capacity of 0 is
  // refused here.
  if (capacity < 1) throw std::invalid_argument("AccumulatingBuffer capacity must be at least 1");
}

AccumulatingBuffer::AccumulatingBuffer(std::size_t bound, int)
    : capacity_(bound), finished_(std::make_shared<AsyncEvent<void>>()) {}

void AccumulatingBuffer::consumeData(const Data& data) {
  std::lock_guard lock(lock_);
  if (finished_->hasHappened()) return;
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  // Drops the oldest bytes: with capacity 4, "abc" followed by "def" leaves "cdef".
  if (capacity_ > 0 && buffer_.size() > capacity_) {
    buffer_.erase(buffer_.begin(), buffer_.end() - static_cast<long>(capacity_));
  }
}

std::string AccumulatingBuffer::description() const {
  std::lock_guard lock(lock_);
  return fmt::format("Accumulating Buffer {} Bytes", buffer_.size());
}

Data AccumulatingBuffer::data() const {
  std::lock_guard lock(lock_);
  return buffer_;
}

// Each terminator ends a line by itself, so "a\r\nb" gives "a", "" and "b", and a trailing "\n"
// adds a final empty line.
std::vector<std::string> AccumulatingBuffer::lines() const {
  Data copy = data();
  std::string_view text(reinterpret_cast<const char*>(copy.data()), copy.size());
  if (!isValidUtf8(text)) return {};
  std::vector<std::string> result;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t width = 0;
    if (c >= 0x0A && c <= 0x0D)
      width = 1;
    else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      width = 2;
    else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9")
      width = 3;
    if (width > 0) {
      result.push_back(std::move(current));
      current.clear();
      i += width;
    } else {
      current += text[i++];
    }
  }
  result.push_back(std::move(current));
  return result;
}

std::string ConsumableBuffer::description() const {
  std::lock_guard lock(lock_);
  return fmt::format("Consumable Buffer {} Bytes", buffer_.size());
}

// The caller must hold the lock and keep both counts within the buffer's size. `dropping` may
// exceed `upTo`, which removes bytes without returning them.
Data ConsumableBuffer::take(std::size_t upTo, std::size_t dropping) {
  Data taken(buffer_.begin(), buffer_.begin() + static_cast<long>(upTo));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(dropping));
  return taken;
}

Data ConsumableBuffer::consumeCurrentData() {
  std::lock_guard lock(lock_);
  return take(buffer_.size(), buffer_.size());
}

std::optional<std::string> ConsumableBuffer::consumeCurrentString() {
  return decodeUtf8(stringFrom(consumeCurrentData()));
}

std::optional<Data> ConsumableBuffer::consumeLength(std::size_t length) {
  std::lock_guard lock(lock_);
  if (buffer_.size() < length) return std::nullopt;
  return take(length, length);
}

std::optional<Data> ConsumableBuffer::consumeUntil(const Data& terminator) {
  std::lock_guard lock(lock_);
  if (buffer_.empty() || terminator.empty()) return std::nullopt;
  auto found = std::search(buffer_.begin(), buffer_.end(), terminator.begin(), terminator.end());
  if (found == buffer_.end()) return std::nullopt;
  auto start = static_cast<std::size_t>(found - buffer_.begin());
  // Removes the terminator but leaves it out of the result: for "ab\r\ncd" and "\r\n", take(2, 4)
  // returns "ab" and leaves "cd".
  return take(start, start + terminator.size());
}

// Splits at the line feed alone, so a carriage return before it stays in the line.
std::optional<Data> ConsumableBuffer::consumeLineData() { return consumeUntil(Data{0x0A}); }

std::optional<std::string> ConsumableBuffer::consumeLineString() {
  auto line = consumeLineData();
  if (!line) return std::nullopt;
  return decodeUtf8(stringFrom(*line));
}

}  // namespace QZControlCore
