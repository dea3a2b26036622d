/*
 * Builds the complete text of a line first and then passes it to the consumer in one call under
 * the write lock. Derived loggers carry over the consumer, the lock and the settings they do not
 * change, so configuring one leaves the logger it came from as it was.
 */
#include "QZControlCore/logging/ConsumerLogger.hpp"

#include <sys/time.h>
#include <time.h>

#include <fmt/core.h>

#include "QZControlCore/io/FileWriter.hpp"

namespace QZControlCore {

namespace {

std::string timeStamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char date[32], zone[8];
  strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  strftime(zone, sizeof zone, "%z", &local);
  // Milliseconds are cut, not rounded, and padded to three digits: 42999 microseconds gives
  // ".042".
  return fmt::format("{}.{:03}{}", date, now.tv_usec / 1000, zone);
}

}  // namespace

// Starts a lock of its own, so two loggers built separately over one consumer do not exclude each
// other.
ConsumerLogger::ConsumerLogger(ConsumerPtr consumer)
    : ConsumerLogger(std::move(consumer), std::nullopt, false, std::make_shared<std::mutex>()) {}

ConsumerLogger::ConsumerLogger(int fileDescriptor, bool closeOnEndOfFile)
    : ConsumerLogger(FileWriter::syncWriter(fileDescriptor, closeOnEndOfFile)) {}

ConsumerLogger::ConsumerLogger(ConsumerPtr consumer, std::optional<std::string> name, bool dated,
                               std::shared_ptr<std::mutex> writeLock)
    : consumer_(std::move(consumer)), writeLock_(std::move(writeLock)), dated_(dated), name_(std::move(name)) {}

LoggerPtr ConsumerLogger::log(std::string_view message) {
  auto line = loggableStringLine(message);
  if (!line) return shared_from_this();
  std::string text;
  if (dated_) text += timeStamp() + " ";
  if (name_) text += "[" + *name_ + "] ";
  // Only the ends were trimmed: a message with inner line breaks covers several lines, with the
  // prefix on the first.
  text += *line + "\n";
  std::lock_guard lock(*writeLock_);
  consumer_->consumeData(dataFrom(text));
  return shared_from_this();
}

LoggerPtr ConsumerLogger::withName(std::string name) {
  return std::make_shared<ConsumerLogger>(consumer_, std::move(name), dated_, writeLock_);
}

LoggerPtr ConsumerLogger::withDateFormatEnabled(bool enabled) {
  return std::make_shared<ConsumerLogger>(consumer_, name_, enabled, writeLock_);
}

std::string ConsumerLogger::description() const {
  return "ConsumerLogger(" + consumer_->description() + (name_ ? ", " + *name_ : std::string()) + ")";
}

}  // namespace QZControlCore
