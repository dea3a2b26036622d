// A logger that writes each message as one text line into a DataConsumer:
// optional time stamp, optional "[name] ", the trimmed message, "\n". Loggers
// derived from one ConsumerLogger share its consumer and write lock, so
// their lines never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/logging/ControlCoreLogger.hpp"

namespace QZControlCore {

class ConsumerLogger final : public ControlCoreLogger {
 public:
  explicit ConsumerLogger(ConsumerPtr consumer);
  /// Writes to the descriptor through a synchronous FileWriter.
  ConsumerLogger(int fileDescriptor, bool closeOnEndOfFile);
  ConsumerLogger(ConsumerPtr consumer, std::optional<std::string> name, bool dated,
                 std::shared_ptr<std::mutex> writeLock);

  LoggerPtr log(std::string_view message) override;
  /// A ConsumerLogger writes at every level: these return itself.
  LoggerPtr info() override { return shared_from_this(); }
  LoggerPtr debug() override { return shared_from_this(); }
  LoggerPtr error() override { return shared_from_this(); }
  LoggerPtr withName(std::string name) override;
  /// Time stamps "yyyy-MM-dd HH:mm:ss.SSSZZZ" in local time.
  LoggerPtr withDateFormatEnabled(bool enabled) override;
  std::optional<std::string> name() const override { return name_; }
  ControlCoreLogLevel level() const override { return ControlCoreLogLevel::info; }
  std::string description() const override;

 private:
  ConsumerPtr consumer_;
  std::shared_ptr<std::mutex> writeLock_;
  bool dated_;
  std::optional<std::string> name_;
};

}  // namespace QZControlCore
