/*
 * Turns crash report files into CrashLogInfo records. fromCrashLog and readCrashLog read the
 * bytes, fromCrashLogData refuses empty or non-UTF-8 data and chooses a parser by the first
 * character, and fromCrashLogString runs it, checks the required fields and classifies the
 * process. Both parsers fill the same ParsedCrashLog and leave what they do not find at its
 * default, so completeness is judged in one place. crashInfo applies this to the recently modified
 * reports of several directories.
 */
#include "QZControlCore/crashlog/CrashLogInfo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/io/ConcatedJsonParser.hpp"
#include "QZControlCore/io/Files.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

CrashLogError CrashLogError::fileDoesNotExist(const std::string& path) {
  return {Kind::fileDoesNotExist, "File does not exist at given crash path: " + path};
}
CrashLogError CrashLogError::fileNotReadable(const std::string& path) {
  return {Kind::fileNotReadable, "Crash file at " + path + " is not readable"};
}
CrashLogError CrashLogError::dataReadFailed(const std::string& path, const std::string&) {
  return {Kind::dataReadFailed, "Could not read data from " + path};
}
CrashLogError CrashLogError::fileEmpty(const std::string& path) {
  return {Kind::fileEmpty, "Crash file at " + path + " is empty"};
}
CrashLogError CrashLogError::stringExtractionFailed(const std::string& path) {
  return {Kind::stringExtractionFailed, "Could not extract string from " + path};
}
CrashLogError CrashLogError::readFailed(const std::string& path, const std::string&) {
  return {Kind::readFailed, "Failed to read crash log at path " + path};
}
CrashLogError CrashLogError::parseFailed(const std::string& underlying) {
  return {Kind::parseFailed, "Could not parse crash string " + underlying};
}
CrashLogError CrashLogError::missingField(const std::string& field) {
  return {Kind::missingField, "Missing " + field + " in crash log"};
}

// The time is broken down as UTC, which is what makes the fixed "+0000" in the format true
// whatever the host's time zone. The epoch prints as "1970-01-01 00:00:00 +0000".
std::string defaultDateText(TimePoint date) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(date);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char buffer[64];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
  return buffer;
}

// Reads texts such as "2024-03-05 10:20:30.1234 +0100", which is 09:20:30.123 UTC. The fraction
// may be absent, but the zone offset is required, and text after it is ignored. Field ranges are
// not checked here: timegm carries an excess over, so month 13 becomes January of the next year.
std::optional<TimePoint> parseCrashReportDate(const std::string& text) {
  int year, month, day, hour, minute, second, consumed = 0;
  // %n stores how many characters were read and is not counted in the result, so six means that
  // all the numbers were found. It is also what lets the rest of the text be cut off at the right
  // place.
  if (std::sscanf(text.c_str(), " %d-%d-%d %d:%d:%d%n", &year, &month, &day, &hour, &minute, &second, &consumed) != 6) {
    return std::nullopt;
  }
  std::string_view rest = std::string_view(text).substr(static_cast<std::size_t>(consumed));
  long millis = 0;
  if (!rest.empty() && rest[0] == '.') {
    std::size_t i = 1;
    std::string digits;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) digits += rest[i++];
    // Padding and cutting to three digits makes the fraction milliseconds whatever its length: "5"
    // becomes "500" and "1234" becomes "123".
    digits = (digits + "000").substr(0, 3);
    millis = std::strtol(digits.c_str(), nullptr, 10);
    rest.remove_prefix(i);
  }
  while (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
  long offset = 0;
  if (rest.size() >= 5 && (rest[0] == '+' || rest[0] == '-')) {
    int hh = 0, mm = 0;
    // Expects four digits without a colon. "+01:00" yields "01:0" here, of which one number can be
    // read, so the date is refused.
    if (std::sscanf(std::string(rest.substr(1, 4)).c_str(), "%2d%2d", &hh, &mm) != 2) return std::nullopt;
    // "-0730" gives -(7 * 3600 + 30 * 60) = -27000 seconds.
    offset = (rest[0] == '-' ? -1 : 1) * (hh * 3600L + mm * 60L);
  } else {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the host's zone. Subtracting the
  // offset then gives real UTC: 10:00 at -0730 becomes 17:30.
  std::time_t utc = ::timegm(&parts) - offset;
  return std::chrono::system_clock::from_time_t(utc) + std::chrono::milliseconds(millis);
}

namespace {

std::string trimSpaces(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

// Drops what follows the first word, as in "com.example.app (1.2)", which gives "com.example.app".
// Blank text gives "", which later counts as a missing field.
std::string firstWord(std::string_view text) {
  auto trimmed = trimSpaces(text);
  auto end = std::find_if(trimmed.begin(), trimmed.end(), [](unsigned char c) { return std::isspace(c); });
  return std::string(trimmed.begin(), end);
}

// Case-insensitive prefix after leading white space; the rest of the line.
std::optional<std::string_view> afterPrefix(std::string_view line, std::string_view prefix) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
  if (line.size() < prefix.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return std::nullopt;
    }
  }
  // This is a view into the caller's text and is valid only as long as that text.
  return line.substr(prefix.size());
}

// "Name [pid]": the trimmed name and the pid (0 when unreadable).
std::optional<std::pair<std::string, std::int32_t>> nameAndPid(std::string_view rest) {
  auto bracket = rest.find('[');
  if (bracket == std::string_view::npos || bracket == 0) return std::nullopt;
  std::string name = trimSpaces(rest.substr(0, bracket));
  std::string digits(rest.substr(bracket + 1));
  // atol stops at the first character that is not a digit, so "321]" reads as 321 and the closing
  // bracket need not be removed.
  std::int32_t pid = static_cast<std::int32_t>(std::atol(digits.c_str()));
  // atol skips leading white space, so "[ 42]" would be read as 42; testing the first character
  // makes it 0 instead.
  if (digits.empty() || !(std::isdigit(static_cast<unsigned char>(digits[0])) || digits[0] == '-' || digits[0] == '+'))
    pid = 0;
  return std::pair{name, pid};
}

// Answers null both for an absent key and for a value that is not an object, so the readers below
// can be used on JSON of unexpected shape without an exception. The pointer leads into the given
// object and must not outlive it.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}
std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  auto value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}
std::optional<std::int32_t> number(const nlohmann::json& object, const char* key) {
  auto value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  // Goes through double so that integer and floating-point JSON numbers are both accepted; a
  // fraction is dropped.
  return static_cast<std::int32_t>(value->get<double>());
}

// Both callers turn this exception into dataReadFailed with the path, so its own text does not
// reach the message.
std::string readCrashLogFile(const std::string& path) {
  auto bytes = readWholeFile(path);
  if (!bytes) throw std::runtime_error("cannot open " + path);
  return std::move(*bytes);
}

}  // namespace

// Fields of the wrong type are treated as absent and do not stop the parse. Malformed JSON
// surfaces as an exception, which fromCrashLogString turns into parseFailed.
ParsedCrashLog ConcatedJSONCrashLogParser::parse(const std::string& reportText) const {
  auto json = ConcatedJsonParser::parseConcatenatedJSON(reportText);
  ParsedCrashLog parsed;
  if (auto v = text(json, "procPath")) parsed.executablePath = *v;
  // The process name serves as a provisional identifier, for processes that have no bundle.
  // CFBundleIdentifier from bundleInfo replaces it when present, otherwise bundleID does.
  if (auto v = text(json, "procName")) parsed.processName = parsed.identifier = *v;
  auto bundleInfo = member(json, "bundleInfo");
  if (auto v = bundleInfo ? text(*bundleInfo, "CFBundleIdentifier") : std::nullopt) {
    parsed.identifier = *v;
  } else if (auto id = text(json, "bundleID")) {
    parsed.identifier = *id;
  }
  if (auto v = number(json, "pid")) parsed.processIdentifier = *v;
  if (auto v = text(json, "parentProc")) parsed.parentProcessName = *v;
  if (auto v = number(json, "parentPid")) parsed.parentProcessIdentifier = *v;
  if (auto v = text(json, "coalitionName")) parsed.coalitionName = *v;
  if (auto v = text(json, "captureTime")) {
    // A capture time that cannot be read leaves the default date in place; the report is not
    // refused for it.
    if (auto date = parseCrashReportDate(*v)) parsed.date = *date;
  }
  if (auto exception = member(json, "exception"); exception && exception->is_object()) {
    // Joins the parts that are present with spaces, for example "EXC_CRASH SIGABRT". An exception
    // object with none of them leaves the text empty, which the record later shows as no
    // exception.
    std::string description;
    if (auto v = text(*exception, "type")) description += *v;
    if (auto v = text(*exception, "signal")) description += " " + *v;
    if (auto v = text(*exception, "subtype")) description += " " + *v;
    parsed.exceptionDescription = description;
  }
  std::vector<std::string> images;
  if (auto used = member(json, "usedImages"); used && used->is_array()) {
    for (const auto& image : *used) {
      if (auto name = text(image, "name")) images.push_back(*name);
    }
  }
  if (auto threads = member(json, "threads"); threads && threads->is_array()) {
    for (const auto& thread : *threads) {
      auto triggered = member(thread, "triggered");
      // The flag may be a boolean or a number, where nonzero means true. Threads without it are
      // passed over, and the first one that has it set is the only one described.
      if (!triggered || !(triggered->is_boolean() ? triggered->get<bool>()
                                                  : (triggered->is_number() && triggered->get<double>() != 0))) {
        continue;
      }
      std::string trace;
      if (auto frames = member(thread, "frames"); frames && frames->is_array()) {
        for (const auto& frame : *frames) {
          auto index = number(frame, "imageIndex");
          // A frame without an index counts as index 0. A negative index becomes SIZE_MAX, so the
          // bounds test below fails and no image name is written.
          std::size_t at = index && *index >= 0 ? static_cast<std::size_t>(*index) : (index ? SIZE_MAX : 0);
          if (at < images.size()) {
            std::string name = images[at];
            // Pads short names to 30 characters so that the symbols line up: a name of 9
            // characters gets 21 spaces. Names of 30 or more stay as they are.
            if (name.size() <= 29) name.resize(30, ' ');
            trace += name + "\t";
          }
          if (auto symbol = text(frame, "symbol")) trace += *symbol + "\n";
        }
      }
      // Removes the newline after the last symbol. A trace with nothing in it stays empty and ends
      // up as no value in the record.
      parsed.crashedThreadDescription = trimWhitespaceAndNewlines(trace);
      break;
    }
  }
  return parsed;
}

// Reads header lines of the form "Key: value" and fills neither the exception, the trace nor the
// coalition name, so records from this parser have none of them. When a key occurs twice, the
// later line wins.
ParsedCrashLog PlainTextCrashLogParser::parse(const std::string& reportText) const {
  ParsedCrashLog parsed;
  std::size_t start = 0;
  // Only the first 20 lines are looked at, blank ones included, so the same keys further down in
  // the report have no effect.
  for (int lineNumber = 0; lineNumber < 20 && start < reportText.size(); ++lineNumber) {
    std::size_t end = reportText.find_first_of("\r\n", start);
    std::size_t next = end == std::string::npos ? reportText.size() : end + 1;
    // "\r\n" is one line ending. Without this step the "\n" would count as an extra blank line and
    // use up one of the 20.
    if (end != std::string::npos && reportText[end] == '\r' && next < reportText.size() && reportText[next] == '\n')
      ++next;
    std::string_view line(reportText.data() + start, (end == std::string::npos ? reportText.size() : end) - start);
    start = next;
    // "Process:   Demo [321]" gives the name "Demo" and the pid 321. The prefix must stand at the
    // start of the line, so "Parent Process:" does not match here. A line without a usable bracket
    // changes nothing.
    if (auto rest = afterPrefix(line, "Process:"); rest && nameAndPid(*rest)) {
      auto [name, pid] = *nameAndPid(*rest);
      parsed.processName = name;
      parsed.processIdentifier = pid;
    } else if (auto rest = afterPrefix(line, "Identifier:")) {
      parsed.identifier = firstWord(*rest);
    } else if (auto rest = afterPrefix(line, "Parent Process:"); rest && nameAndPid(*rest)) {
      auto [name, pid] = *nameAndPid(*rest);
      parsed.parentProcessName = name;
      parsed.parentProcessIdentifier = pid;
    } else if (auto rest = afterPrefix(line, "Path:")) {
      parsed.executablePath = firstWord(*rest);
    } else if (auto rest = afterPrefix(line, "Date/Time:")) {
      if (auto date = parseCrashReportDate(trimSpaces(*rest))) parsed.date = *date;
    }
  }
  return parsed;
}

// The test looks at the very first character, so white space before the brace, like an empty text,
// selects the plain parser. The parsers are static, so the returned reference stays valid for
// callers.
const CrashLogParser& preferredCrashLogParser(const std::string& reportText) {
  static const ConcatedJSONCrashLogParser json;
  static const PlainTextCrashLogParser plain;
  if (!reportText.empty() && reportText[0] == '{') return json;
  return plain;
}

CrashLogInfo::CrashLogInfo(std::string crashPath, std::string executablePath, std::string identifier,
                           std::string processName, std::int32_t processIdentifier, std::string parentProcessName,
                           std::int32_t parentProcessIdentifier, TimePoint date, CrashLogInfoProcessType processType,
                           std::optional<std::string> exceptionDescription,
                           std::optional<std::string> crashedThreadDescription,
                           std::optional<std::string> coalitionName)
    : crashPath(std::move(crashPath)),
      executablePath(std::move(executablePath)),
      identifier(std::move(identifier)),
      processName(std::move(processName)),
      processIdentifier(processIdentifier),
      parentProcessName(std::move(parentProcessName)),
      parentProcessIdentifier(parentProcessIdentifier),
      date(date),
      processType(processType),
      exceptionDescription(std::move(exceptionDescription)),
      crashedThreadDescription(std::move(crashedThreadDescription)),
      coalitionName(std::move(coalitionName)) {}

std::string CrashLogInfo::description() const {
  return "Identifier " + identifier + " | Executable Path " + executablePath + " | Process " + processName + " | pid " +
         std::to_string(processIdentifier) + " | Parent " + parentProcessName + " | ppid " +
         std::to_string(parentProcessIdentifier) + " | Date " + defaultDateText(date) + " | Path " + crashPath +
         " | Exception: " + exceptionDescription.value_or("nil") +
         " | Trace: " + crashedThreadDescription.value_or("nil");
}

// The user's own reports come first, then those of the whole machine.
std::vector<std::string> CrashLogInfo::diagnosticReportsPaths() {
  const char* home = std::getenv("HOME");
  return {std::string(home ? home : "") + "/Library/Logs/DiagnosticReports", "/Library/Logs/DiagnosticReports"};
}

CrashLogInfoPtr CrashLogInfo::fromCrashLogString(const std::string& reportText, const std::string& crashPath,
                                                 const CrashLogParser& parser) {
  ParsedCrashLog parsed;
  try {
    // Both kinds of exception become parseFailed. isParsableCrashLog relies on this, as it catches
    // CrashLogError alone.
    parsed = parser.parse(reportText);
  } catch (const ControlCoreError& error) {
    throw CrashLogError::parseFailed(error.description());
  } catch (const std::exception& error) {
    throw CrashLogError::parseFailed(error.what());
  }
  // The first missing field in this order is the one reported. An empty text or a pid of -1 counts
  // as missing; 0, which nameAndPid gives for an unreadable pid, passes. The date is not checked.
  if (parsed.processName.empty()) throw CrashLogError::missingField("process name");
  if (parsed.identifier.empty()) throw CrashLogError::missingField("identifier");
  if (parsed.parentProcessName.empty()) throw CrashLogError::missingField("parent process name");
  if (parsed.executablePath.empty()) throw CrashLogError::missingField("executable path");
  if (parsed.processIdentifier == -1) throw CrashLogError::missingField("process identifier");
  if (parsed.parentProcessIdentifier == -1) throw CrashLogError::missingField("parent process identifier");
  CrashLogInfoProcessType type{CrashLogInfoProcessType::custom};
  // The platform test must come first, because a simulator system process can also lie in an app
  // bundle: ".../Platforms/iPhoneSimulator.platform/.../Demo.app/Demo" is system, not application.
  // A path that matches neither test stays custom.
  if (parsed.executablePath.find("Platforms/iPhoneSimulator.platform") != std::string::npos) {
    type.rawValue = CrashLogInfoProcessType::system;
  } else if (parsed.executablePath.find(".app") != std::string::npos) {
    type.rawValue = CrashLogInfoProcessType::application;
  }
  // The parsers leave absent texts empty; the record holds them as no value, which description()
  // prints as "nil".
  auto optional = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
  return std::make_shared<const CrashLogInfo>(
      crashPath, parsed.executablePath, parsed.identifier, parsed.processName, parsed.processIdentifier,
      parsed.parentProcessName, parsed.parentProcessIdentifier, parsed.date, type,
      optional(parsed.exceptionDescription), optional(parsed.crashedThreadDescription), optional(parsed.coalitionName));
}

CrashLogInfoPtr CrashLogInfo::fromCrashLogData(const Data& data, const std::string& crashPath) {
  if (data.empty()) throw CrashLogError::fileEmpty(crashPath);
  std::string reportText(data.begin(), data.end());
  // Checked before parsing so that binary data is reported as stringExtractionFailed and not as a
  // parse error or a missing field.
  if (!isValidUtf8(reportText)) throw CrashLogError::stringExtractionFailed(crashPath);
  return fromCrashLogString(reportText, crashPath, preferredCrashLogParser(reportText));
}

CrashLogInfoPtr CrashLogInfo::fromCrashLog(const std::string& path) {
  std::error_code error;
  // These two checks give a missing or forbidden file its own error. A file that vanishes after
  // them is still caught by the read, as dataReadFailed. A path whose existence cannot be
  // determined also counts as missing.
  if (!fs::exists(path, error)) throw CrashLogError::fileDoesNotExist(path);
  if (::access(path.c_str(), R_OK) != 0) throw CrashLogError::fileNotReadable(path);
  std::string bytes;
  try {
    bytes = readCrashLogFile(path);
  } catch (const std::exception& e) {
    throw CrashLogError::dataReadFailed(path, e.what());
  }
  return fromCrashLogData(Data(bytes.begin(), bytes.end()), path);
}

// Works like fromCrashLog without the checks beforehand, so a missing file is reported as
// dataReadFailed.
CrashLogInfoPtr CrashLogInfo::readCrashLog(const std::string& path) {
  std::string bytes;
  try {
    bytes = readCrashLogFile(path);
  } catch (const std::exception& e) {
    throw CrashLogError::dataReadFailed(path, e.what());
  }
  return fromCrashLogData(Data(bytes.begin(), bytes.end()), path);
}

bool CrashLogInfo::isParsableCrashLog(const Data& data) {
  std::string reportText(data.begin(), data.end());
  if (!isValidUtf8(reportText)) return false;
  try {
    // Runs the full conversion and discards the record, so the answer is true only when the
    // required fields are there as well. Empty data goes to the plain parser and fails on the
    // missing process name.
    fromCrashLogString(reportText, "", preferredCrashLogParser(reportText));
    return true;
  } catch (const CrashLogError&) {
    return false;
  }
}

std::vector<CrashLogInfoPtr> CrashLogInfo::crashInfo(TimePoint date, const LoggerPtr& logger,
                                                     const std::vector<std::string>& directories) {
  std::vector<CrashLogInfoPtr> records;
  for (const auto& directory : directories) {
    for (const auto& path : CrashLogFiles::listDirectory(directory)) {
      // Filters by name and modification time first, so old reports are not read at all.
      if (!CrashLogFiles::isCandidate(path, date)) continue;
      try {
        records.push_back(readCrashLog(path));
      } catch (const ControlCoreError& error) {
        // One bad report is logged and left out, and the scan goes on with the next. The logger
        // may be null, in which case the report is skipped silently.
        if (logger) logger->log("Error parsing log " + error.description());
      }
    }
  }
  return records;
}

namespace CrashLogFiles {

std::vector<std::string> listDirectory(const std::string& directory) {
  std::vector<std::string> paths;
  std::error_code error;
  fs::directory_iterator it(directory, error), end;
  // A directory that cannot be opened gives an empty list, and an error on the way keeps the paths
  // found so far, so crashInfo carries on with its other directories. StorageUtils::files throws
  // in these cases.
  for (; !error && it != end; it.increment(error)) paths.push_back(it->path().string());
  return paths;
}

// The extension must match exactly, in lower case, and a file modified at the very moment of the
// threshold is accepted. A file that is gone by the time of the stat is no candidate.
bool isCandidate(const std::string& path, TimePoint threshold) {
  auto extension = fs::path(path).extension().string();
  if (extension != ".crash" && extension != ".ips") return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Seconds and nanoseconds are added first and then cut to the resolution of the system clock, so
  // the comparison also works within one second.
  auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return modified >= threshold;
}

}  // namespace CrashLogFiles

}  // namespace QZControlCore
