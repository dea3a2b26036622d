// Process-wide settings of the simulator side: default timeouts, the default
// logger (built from the environment on first use) and the switch that
// demands signed test shims.
#pragma once

#include <string>

#include "QZControlCore/logging/ControlCoreLogger.hpp"

namespace QZControlCore::ControlCoreGlobalConfiguration {

/// Seconds.
inline constexpr double regularTimeout = 30.0;
inline constexpr double fastTimeout = 10.0;
inline constexpr double slowTimeout = 120.0;

inline constexpr const char* stderrLoggingEnvironmentVariable = "QZCONTROLCORE_LOGGING";
inline constexpr const char* debugLoggingEnvironmentVariable = "QZCONTROLCORE_DEBUG_LOGGING";
inline constexpr const char* confirmSignedShimsEnvironmentVariable = "QZCONTROLCORE_CONFIRM_SIGNED_SHIMS";

/// The default logger; built from the environment on the first read
/// (systemLogger with QZCONTROLCORE_LOGGING and QZCONTROLCORE_DEBUG_LOGGING).
LoggerPtr defaultLogger();
/// Replaces the default logger. When one existed before, the new logger's
/// debug() logs "Overriding the Default Logger with <description>".
void setDefaultLogger(LoggerPtr logger);

/// The system log at debug level (debugLogging) or info level; when
/// `writingToStderr` and the system log does not already write to standard
/// error, a CompositeLogger that also writes plain lines to descriptor 2.
LoggerPtr systemLogger(bool writingToStderr, bool debugLogging);

/// True when the system log already writes to standard error: one of
/// OS_ACTIVITY_DT_MODE, ACTIVITY_LOG_STDERR or CFLOG_FORCE_STDERR is set,
/// or the system-log sink is standard error itself (on Linux, by default).
bool systemLoggerWillLogToStdErr();

/// QZCONTROLCORE_CONFIRM_SIGNED_SHIMS read as a Boolean, at every call.
bool confirmCodesignaturesAreValid();

/// "Default Logger " and the stored logger's description, or "(nil)".
std::string description();

}  // namespace QZControlCore::ControlCoreGlobalConfiguration
