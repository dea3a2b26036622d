/*
 * Keeps the process-wide default logger behind one mutex and reads the logging and shim switches
 * from the environment. The logger is built on the first read unless one was set before, and later
 * environment changes do not rebuild it. Construction picks either the system log alone or a
 * composite that adds standard error.
 */
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"

#include <cstdlib>
#include <mutex>

#include "QZControlCore/logging/ConsumerLogger.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore::ControlCoreGlobalConfiguration {

namespace {

std::mutex& loggerLock() {
  static std::mutex lock;
  return lock;
}
LoggerPtr& storedLogger() {
  static LoggerPtr logger;
  return logger;
}

LoggerPtr createDefaultLogger() {
  return systemLogger(environmentFlag(stderrLoggingEnvironmentVariable),
                      environmentFlag(debugLoggingEnvironmentVariable));
}

}  // namespace

LoggerPtr defaultLogger() {
  std::lock_guard lock(loggerLock());
  if (!storedLogger()) storedLogger() = createDefaultLogger();
  return storedLogger();
}

// Storing null makes the next defaultLogger() build one from the environment again.
void setDefaultLogger(LoggerPtr logger) {
  LoggerPtr previous;
  {
    std::lock_guard lock(loggerLock());
    previous = storedLogger();
    storedLogger() = logger;
  }
  // Logs after the lock is released: a logger that read the default logger here would otherwise
  // lock the same non-recursive mutex twice.
  if (previous && logger) logger->debug()->log("Overriding the Default Logger with " + logger->description());
}

bool systemLoggerWillLogToStdErr() {
  // Presence alone counts, so a variable set to "0" also gives true.
  for (const char* name : {"OS_ACTIVITY_DT_MODE", "ACTIVITY_LOG_STDERR", "CFLOG_FORCE_STDERR"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return SystemLog::sink()->writesToStandardError();
}

LoggerPtr systemLogger(bool writingToStderr, bool debugLogging) {
  auto client = std::make_shared<const SystemLog>("com.zembra.qzcontrolcore", "");
  LoggerPtr system = std::make_shared<OSLogLogger>(
      client, std::nullopt, debugLogging ? ControlCoreLogLevel::debug : ControlCoreLogLevel::info);
  if (writingToStderr && !systemLoggerWillLogToStdErr()) {
    return std::make_shared<CompositeLogger>(
        std::vector<LoggerPtr>{system, std::make_shared<ConsumerLogger>(2, false)});
  }
  return system;
}

bool confirmCodesignaturesAreValid() { return environmentFlag(confirmSignedShimsEnvironmentVariable); }

// Does not build the logger, so the text is "(nil)" until one is read or set.
std::string description() {
  std::lock_guard lock(loggerLock());
  return "Default Logger " + (storedLogger() ? storedLogger()->description() : std::string("(nil)"));
}

}  // namespace QZControlCore::ControlCoreGlobalConfiguration
