// Logging interface of QZControlCore and every simulator module above it.
//
// Loggers are immutable objects held by shared_ptr: info(), debug(), error(),
// withName() and withDateFormatEnabled() return a logger (often a new one)
// and leave the receiver untouched, so callers chain:
//     logger->withName("sim")->debug()->log("booted");
// Implementations: OSLogLogger (the system log, here standard error),
// CompositeLogger (fan-out), ConsumerLogger (lines into a DataConsumer).
// Objects that take an optional logger fall back to
// ControlCoreGlobalConfiguration::defaultLogger().
// Loggers must be created with std::make_shared (log() returns
// shared_from_this()). They are used from any thread; each implementation
// synchronises its own sink.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QZControlCore {

enum class ControlCoreLogLevel { error, info, debug, multiple };

class ControlCoreLogger;
using LoggerPtr = std::shared_ptr<ControlCoreLogger>;

class ControlCoreLogger : public std::enable_shared_from_this<ControlCoreLogger> {
 public:
  virtual ~ControlCoreLogger() = default;
  /// Writes the message; returns this logger for chaining.
  virtual LoggerPtr log(std::string_view message) = 0;
  virtual LoggerPtr info() = 0;
  virtual LoggerPtr debug() = 0;
  virtual LoggerPtr error() = 0;
  virtual LoggerPtr withName(std::string name) = 0;
  /// Prefixes each line with a time stamp, where the implementation can.
  virtual LoggerPtr withDateFormatEnabled(bool enabled) = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual ControlCoreLogLevel level() const = 0;
  /// A text naming the logger object, for diagnostics.
  virtual std::string description() const = 0;
};

/// The message without white space and line breaks at both ends; nothing
/// when nothing remains.
std::optional<std::string> loggableStringLine(std::string_view message);

/// A handle on the system log (subsystem and category). On Linux the system
/// log writes each message as one line to standard error (debug messages only
/// when QZCONTROLCORE_DEBUG_LOGGING is on); tests may replace the sink.
class SystemLog {
 public:
  enum class Type { error, info, debug, defaultType };
  struct Sink {
    virtual ~Sink() = default;
    virtual void write(const SystemLog& log, Type type, std::string_view message) = 0;
    /// True when the sink is the process's standard error.
    virtual bool writesToStandardError() const = 0;
  };

  SystemLog(std::string subsystem, std::string category)
      : subsystem_(std::move(subsystem)), category_(std::move(category)) {}
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  void write(Type type, std::string_view message) const;

  /// Replaces the process-wide sink (nullptr restores standard error).
  static void setSink(std::shared_ptr<Sink> sink);
  static std::shared_ptr<Sink> sink();

 private:
  std::string subsystem_;
  std::string category_;
};

class OSLogLogger final : public ControlCoreLogger {
 public:
  OSLogLogger(std::shared_ptr<const SystemLog> client, std::optional<std::string> name, ControlCoreLogLevel level)
      : client_(std::move(client)), name_(std::move(name)), level_(level) {}
  /// Writes the message unchanged, at the type `level` selects.
  LoggerPtr log(std::string_view message) override;
  LoggerPtr info() override;
  LoggerPtr debug() override;
  LoggerPtr error() override;
  /// A new handle with subsystem "com.zembra.qzcontrolcore" and the name as category.
  LoggerPtr withName(std::string name) override;
  LoggerPtr withDateFormatEnabled(bool) override { return shared_from_this(); }
  std::optional<std::string> name() const override { return name_; }
  ControlCoreLogLevel level() const override { return level_; }
  std::string description() const override;

 private:
  std::shared_ptr<const SystemLog> client_;
  std::optional<std::string> name_;
  ControlCoreLogLevel level_;
};

/// Hands each trimmed, non-empty line to every member in order. Its name is
/// always absent and its level `multiple`.
class CompositeLogger final : public ControlCoreLogger {
 public:
  explicit CompositeLogger(std::vector<LoggerPtr> loggers) : loggers_(std::move(loggers)) {}
  LoggerPtr log(std::string_view message) override;
  LoggerPtr info() override;
  LoggerPtr debug() override;
  LoggerPtr error() override;
  LoggerPtr withName(std::string name) override;
  LoggerPtr withDateFormatEnabled(bool enabled) override;
  std::optional<std::string> name() const override { return std::nullopt; }
  ControlCoreLogLevel level() const override { return ControlCoreLogLevel::multiple; }
  std::string description() const override;
  const std::vector<LoggerPtr>& loggers() const { return loggers_; }

 private:
  template <class F>
  LoggerPtr map(F f);
  std::vector<LoggerPtr> loggers_;
};

/// Logs `message` through the logger's debug() logger when there is one.
void logDebug(const LoggerPtr& logger, std::string_view message);

}  // namespace QZControlCore
