// Crash reports of the host's crash reporter (JSON ".ips" reports and plain
// ".crash" reports) turned into CrashLogInfo records, with the two parsers,
// the required-field check and the process classification.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

using TimePoint = std::chrono::system_clock::time_point;

/// The date text of descriptions: "YYYY-MM-DD HH:MM:SS +0000" (UTC).
std::string defaultDateText(TimePoint date);

struct CrashLogInfoProcessType {
  std::uint64_t rawValue = 0;
  static constexpr std::uint64_t system = 1, application = 2, custom = 4;
  bool contains(std::uint64_t member) const { return (rawValue & member) == member; }
  friend bool operator==(const CrashLogInfoProcessType&, const CrashLogInfoProcessType&) = default;
};

class CrashLogError : public ControlCoreError {
 public:
  enum class Kind {
    fileDoesNotExist,
    fileNotReadable,
    dataReadFailed,
    fileEmpty,
    stringExtractionFailed,
    readFailed,
    parseFailed,
    missingField
  };
  static CrashLogError fileDoesNotExist(const std::string& path);
  static CrashLogError fileNotReadable(const std::string& path);
  static CrashLogError dataReadFailed(const std::string& path, const std::string& underlying);
  static CrashLogError fileEmpty(const std::string& path);
  static CrashLogError stringExtractionFailed(const std::string& path);
  static CrashLogError readFailed(const std::string& path, const std::string& underlying);
  static CrashLogError parseFailed(const std::string& underlying);
  static CrashLogError missingField(const std::string& field);
  Kind kind() const { return kind_; }

 private:
  CrashLogError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct ParsedCrashLog {
  std::string executablePath, identifier, processName, parentProcessName;
  std::int32_t processIdentifier = -1;
  std::int32_t parentProcessIdentifier = -1;
  TimePoint date = std::chrono::system_clock::now();
  std::string exceptionDescription, crashedThreadDescription, coalitionName;
};

class CrashLogParser {
 public:
  virtual ~CrashLogParser() = default;
  virtual ParsedCrashLog parse(const std::string& text) const = 0;
};
class ConcatedJSONCrashLogParser final : public CrashLogParser {
 public:
  ParsedCrashLog parse(const std::string& text) const override;
};
class PlainTextCrashLogParser final : public CrashLogParser {
 public:
  ParsedCrashLog parse(const std::string& text) const override;
};
/// The JSON parser for a text that starts with "{", else the plain one.
const CrashLogParser& preferredCrashLogParser(const std::string& text);

/// "yyyy-MM-dd HH:mm:ss.SSS Z", leniently (milliseconds may be missing).
std::optional<TimePoint> parseCrashReportDate(const std::string& text);

class CrashReport;

class CrashLogInfo {
 public:
  CrashLogInfo(std::string crashPath, std::string executablePath, std::string identifier, std::string processName,
               std::int32_t processIdentifier, std::string parentProcessName, std::int32_t parentProcessIdentifier,
               TimePoint date, CrashLogInfoProcessType processType, std::optional<std::string> exceptionDescription,
               std::optional<std::string> crashedThreadDescription, std::optional<std::string> coalitionName);

  const std::string crashPath, executablePath, identifier, processName;
  const std::int32_t processIdentifier;
  const std::string parentProcessName;
  const std::int32_t parentProcessIdentifier;
  const TimePoint date;
  const CrashLogInfoProcessType processType;
  const std::optional<std::string> exceptionDescription, crashedThreadDescription, coalitionName;

  std::string name() const { return lastPathComponent(crashPath); }
  std::string description() const;

  /// The home and the system diagnostic-reports directories.
  static std::vector<std::string> diagnosticReportsPaths();
  /// Throws CrashLogError.
  static std::shared_ptr<const CrashLogInfo> fromCrashLog(const std::string& path);
  /// Streams the file's bytes; any read failure (a missing file included)
  /// is dataReadFailed.
  static std::shared_ptr<const CrashLogInfo> readCrashLog(const std::string& path);
  static std::shared_ptr<const CrashLogInfo> fromCrashLogData(const Data& data, const std::string& crashPath);
  static std::shared_ptr<const CrashLogInfo> fromCrashLogString(const std::string& text, const std::string& crashPath,
                                                                const CrashLogParser& parser);
  static bool isParsableCrashLog(const Data& data);
  /// Reports in `directories` (default: both report directories) modified
  /// on or after `date`; failures are logged and skipped.
  static std::vector<std::shared_ptr<const CrashLogInfo>> crashInfo(
      TimePoint date, const LoggerPtr& logger, const std::vector<std::string>& directories = diagnosticReportsPaths());
};

using CrashLogInfoPtr = std::shared_ptr<const CrashLogInfo>;

class CrashReport {
 public:
  CrashReport(CrashLogInfoPtr info, std::string contents) : info(std::move(info)), contents(std::move(contents)) {}
  const CrashLogInfoPtr info;
  const std::string contents;
  std::string description() const {
    return "Crash Info: " + info->description() + " \n Crash Report: " + contents + "\n";
  }
};

namespace CrashLogFiles {
/// Whether a report file counts as new: a "crash" or "ips" extension and a
/// modification date on or after `threshold`.
bool isCandidate(const std::string& path, TimePoint threshold);
std::vector<std::string> listDirectory(const std::string& directory);
}  // namespace CrashLogFiles

}  // namespace QZControlCore
