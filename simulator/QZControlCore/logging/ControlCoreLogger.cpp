// The system log stand-in writes "<subsystem>[:<category>] <type>: message"
// lines to standard error in one write each, so lines from threads never mix.
#include "QZControlCore/logging/ControlCoreLogger.hpp"

#include <unistd.h>

#include <cerrno>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

std::optional<std::string> loggableStringLine(std::string_view message) {
  std::string line = trimWhitespaceAndNewlines(message);
  if (line.empty()) return std::nullopt;
  return line;
}

namespace {

const char* typeName(SystemLog::Type type) {
  switch (type) {
    case SystemLog::Type::error:
      return "error";
    case SystemLog::Type::info:
      return "info";
    case SystemLog::Type::debug:
      return "debug";
    case SystemLog::Type::defaultType:
      return "default";
  }
  // Reached only by a value outside the enumerators.
  return "default";
}

// Like the system log, debug messages are kept only when debug logging is
// switched on for the process (QZCONTROLCORE_DEBUG_LOGGING).
struct StandardErrorSink final : SystemLog::Sink {
  // Read once, when the sink is created; a later change of the variable does not affect this sink.
  bool keepsDebug = environmentFlag("QZCONTROLCORE_DEBUG_LOGGING");
  void write(const SystemLog& log, SystemLog::Type type, std::string_view message) override {
    if (type == SystemLog::Type::debug && !keepsDebug) return;
    // With subsystem "com.zembra.qzcontrolcore", category "sim" and the debug message "booted",
    // the line becomes "com.zembra.qzcontrolcore:sim debug: booted".
    std::string line = log.subsystem();
    if (!log.category().empty()) line += ":" + log.category();
    line += " ";
    line += typeName(type);
    line += ": ";
    line += message;
    line += "\n";
    std::size_t done = 0;
    // Continues after a short write from the first unsent byte and retries when a signal
    // interrupts the call; on another error the rest of the line is dropped.
    while (done < line.size()) {
      ssize_t n = ::write(2, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  bool writesToStandardError() const override { return true; }
};

std::mutex sinkMutex;
// The sink is built on first use, so logging during static initialisation elsewhere already finds
// one. The result refers to shared state: hold sinkMutex while using it.
std::shared_ptr<SystemLog::Sink>& sinkSlot() {
  static std::shared_ptr<SystemLog::Sink> slot = std::make_shared<StandardErrorSink>();
  return slot;
}

SystemLog::Type typeFor(ControlCoreLogLevel level) {
  switch (level) {
    case ControlCoreLogLevel::error:
      return SystemLog::Type::error;
    case ControlCoreLogLevel::info:
      return SystemLog::Type::info;
    case ControlCoreLogLevel::debug:
      return SystemLog::Type::debug;
    case ControlCoreLogLevel::multiple:
      return SystemLog::Type::defaultType;
  }
  return SystemLog::Type::defaultType;
}

}  // namespace

// sink() returns an owning copy, so the sink writes outside sinkMutex and stays alive even if
// setSink replaces it meanwhile. Writes from several threads can overlap inside one sink, which
// has to cope with that itself.
void SystemLog::write(Type type, std::string_view message) const { sink()->write(*this, type, message); }

void SystemLog::setSink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sinkMutex);
  sinkSlot() = sink ? std::move(sink) : std::make_shared<StandardErrorSink>();
}

std::shared_ptr<SystemLog::Sink> SystemLog::sink() {
  std::lock_guard lock(sinkMutex);
  return sinkSlot();
}

// Unlike CompositeLogger, this does not trim or skip: an empty message still reaches the sink.
LoggerPtr OSLogLogger::log(std::string_view message) {
  client_->write(typeFor(level_), message);
  return shared_from_this();
}
// The new logger shares the system log handle and the name with this one; only the level differs.
LoggerPtr OSLogLogger::info() { return std::make_shared<OSLogLogger>(client_, name_, ControlCoreLogLevel::info); }
LoggerPtr OSLogLogger::debug() { return std::make_shared<OSLogLogger>(client_, name_, ControlCoreLogLevel::debug); }
LoggerPtr OSLogLogger::error() { return std::make_shared<OSLogLogger>(client_, name_, ControlCoreLogLevel::error); }
LoggerPtr OSLogLogger::withName(std::string name) {
  // The name is copied into the category here because the next line moves it into the logger. The
  // level carries over, so debug()->withName("sim") still logs at debug.
  auto client = std::make_shared<const SystemLog>("com.zembra.qzcontrolcore", name);
  return std::make_shared<OSLogLogger>(std::move(client), std::move(name), level_);
}
std::string OSLogLogger::description() const {
  return "OSLogLogger(" + client_->subsystem() + (name_ ? ":" + *name_ : std::string()) + ")";
}

// Builds a new composite from the result of f for each member, keeping their order. A member may
// return itself, as ConsumerLogger does for the levels, and then belongs to both composites.
template <class F>
LoggerPtr CompositeLogger::map(F f) {
  std::vector<LoggerPtr> mapped;
  mapped.reserve(loggers_.size());
  for (auto& logger : loggers_) mapped.push_back(f(logger));
  return std::make_shared<CompositeLogger>(std::move(mapped));
}

LoggerPtr CompositeLogger::log(std::string_view message) {
  // Trims once for all members; a blank message reaches none of them.
  if (auto line = loggableStringLine(message)) {
    for (auto& logger : loggers_) logger->log(*line);
  }
  return shared_from_this();
}
LoggerPtr CompositeLogger::info() {
  return map([](auto& l) { return l->info(); });
}
LoggerPtr CompositeLogger::debug() {
  return map([](auto& l) { return l->debug(); });
}
LoggerPtr CompositeLogger::error() {
  return map([](auto& l) { return l->error(); });
}
LoggerPtr CompositeLogger::withName(std::string name) {
  // Passes a copy to each member; moving the name would leave later members without it.
  return map([&](auto& l) { return l->withName(name); });
}
LoggerPtr CompositeLogger::withDateFormatEnabled(bool enabled) {
  // Affects only members that support stamps: an OSLogLogger returns itself unchanged.
  return map([&](auto& l) { return l->withDateFormatEnabled(enabled); });
}
std::string CompositeLogger::description() const {
  std::vector<std::string> members;
  for (auto& logger : loggers_) members.push_back(logger->description());
  return "CompositeLogger " + CollectionInformation::oneLineDescription(members);
}

// A null logger makes this a no-op. The level is chosen on the logger that debug() returns, so the
// caller's logger keeps its own.
void logDebug(const LoggerPtr& logger, std::string_view message) {
  if (logger) logger->debug()->log(message);
}

}  // namespace QZControlCore
