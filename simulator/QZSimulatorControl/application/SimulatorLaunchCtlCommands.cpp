/*
 * Runs the launchctl of a simulator's runtime and turns its text output into maps, labels and
 * typed errors. A call goes through run, which resolves the tool's path, executes it and hands the
 * result to stdoutOrThrow for the exit code check and decoding. List output is then cut into lines
 * and words by the separator helpers, and lines that do not parse are dropped. Lookups by pid are
 * built on the lookup by pattern, which filters raw lines before parsing them. Nothing is cached,
 * so two calls in a row can see different service lists.
 */
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"

#include <charconv>
#include <limits>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorControl {

namespace {

using QZControlCore::CollectionInformation::oneLineDescription;

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

/// The length of the separator at `at` (0 when there is none): ASCII
/// separators and the UTF-8 encodings of the Unicode ones.
std::size_t separatorAt(const std::string& text, std::size_t at, bool newlines) {
  // The two modes recognise disjoint sets: a line break is no separator between words, and a blank
  // or tab is none between lines.
  auto byte = static_cast<unsigned char>(text[at]);
  // Reads past the end yield 0, which occurs in none of the sequences below, so a multi-byte
  // character cut off at the end of the text counts as ordinary bytes.
  auto next = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0; };
  if (newlines) {
    if (byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f') return 1;
    // U+0085 (next line) is C2 85 in UTF-8; the three-byte case below covers U+2028 and U+2029.
    if (byte == 0xC2 && next(1) == 0x85) return 2;
    if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) return 3;
    return 0;
  }
  if (byte == ' ' || byte == '\t') return 1;
  if (byte == 0xC2 && next(1) == 0xA0) return 2;
  if (byte == 0xE1 && next(1) == 0x9A && next(2) == 0x80) return 3;
  // Covers U+2000 to U+200A and the narrow no-break space U+202F, which share their first two
  // bytes.
  if (byte == 0xE2 && next(1) == 0x80 && ((next(2) >= 0x80 && next(2) <= 0x8A) || next(2) == 0xAF)) return 3;
  if (byte == 0xE2 && next(1) == 0x81 && next(2) == 0x9F) return 3;
  if (byte == 0xE3 && next(1) == 0x80 && next(2) == 0x80) return 3;
  return 0;
}

// Starts with one piece and adds another at each separator, so n separators give n + 1 pieces and
// empty text gives one empty piece. Runs are not merged: "a\r\nb" split by lines becomes "a", ""
// and "b", and two blanks between words produce an empty word.
std::vector<std::string> split(const std::string& text, bool newlines) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < text.size();) {
    if (auto length = separatorAt(text, i, newlines)) {
      pieces.emplace_back();
      i += length;
    } else {
      pieces.back() += text[i++];
    }
  }
  return pieces;
}

// Accepts an optional sign and decimal digits with a value from 1 to 2147483647. "+12" gives 12,
// while "-5", "0", "12a" and 2147483648 give nothing.
std::optional<std::int32_t> processIdentifierOf(const std::string& word) {
  std::string_view digits = word;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars does not accept a leading plus. A second
  // sign then fails the digit check.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // Parsing into a wider type lets the range check below see values just above the 32-bit limit;
  // digits too long even for this type come back as an error from std::from_chars.
  long long value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative || value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Stopping a service accepts exit code 3 as well as 0; listing and starting accept 0 alone.
const std::set<std::int32_t> stopCodes{0, 3}, zeroCode{0};

}  // namespace

// Compiles with std::regex's default ECMAScript grammar and turns the exception for a bad pattern
// into an empty result, so callers must test it before use.
std::optional<RegularExpression> RegularExpression::make(const std::string& pattern) {
  try {
    return RegularExpression(pattern, std::regex(pattern));
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

// Puts a backslash before each metacharacter, so "a.b" becomes "a\.b" and no longer matches "axb".
std::string RegularExpression::escapedPattern(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

SimulatorLaunchCtlError SimulatorLaunchCtlError::searchPatternConstructionFailed(std::int32_t pid) {
  return {Kind::searchPatternConstructionFailed, "Couldn't build search pattern for '" + std::to_string(pid) + "'"};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::noMatchingProcesses(const std::string& pattern) {
  return {Kind::noMatchingProcesses, "No Matching processes for '" + pattern + "'"};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::multipleMatchingProcesses(
    const std::string& pattern, const std::map<std::string, std::int32_t>& matches) {
  std::map<std::string, std::string> printable;
  for (const auto& [label, pid] : matches) printable[label] = std::to_string(pid);
  return {Kind::multipleMatchingProcesses,
          "Multiple Matching processes for '" + pattern + "' " + oneLineDescription(printable)};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::insufficientOutput(const std::string& output) {
  return {Kind::insufficientOutput, "Insufficient number of lines from output '" + output + "'"};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::stopFailed(const std::string& name, const std::string& underlying) {
  return {Kind::stopFailed, "Failed to stop service '" + name + "'", underlying};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::startFailed(const std::string& name, const std::string& underlying) {
  return {Kind::startFailed, "Failed to start service '" + name + "'", underlying};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::malformedListLine(const std::vector<std::string>& words) {
  return {Kind::malformedListLine, "Output does not have exactly three words: " + oneLineDescription(words)};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::invalidProcessIdentifier(const std::string& word,
                                                                          const std::vector<std::string>& words) {
  return {Kind::invalidProcessIdentifier,
          "Expected a process identifier as first word, but got " + word + " from " + oneLineDescription(words)};
}
SimulatorLaunchCtlError SimulatorLaunchCtlError::commandFailed(const std::vector<std::string>& arguments,
                                                               std::int32_t exitCode, const std::string& stderrText) {
  return {Kind::commandFailed,
          "launchctl " + joined(arguments) + " failed with exit code " + std::to_string(exitCode) + ": " + stderrText};
}

// A label missing from the list and a label listed without a pid both give false. Errors from
// listServices pass through, so a failed listing is not reported as a stopped service.
bool LaunchCtlCommands::serviceIsRunning(const std::string& name) {
  auto services = listServices();
  auto found = services.find(name);
  return found != services.end() && found->second && *found->second > 0;
}

std::vector<std::string> SimulatorLaunchCtlCommands::lines(const std::string& text) { return split(text, true); }

// Expects pid, status and label: "123\t0\tcom.example.a" sets 123 and returns the label, and a pid
// column of "-" sets -1. The status word is not checked. On a throw processIdentifier keeps its
// old value, since it is assigned after the checks.
std::string SimulatorLaunchCtlCommands::extractServiceName(const std::string& line, std::int32_t& processIdentifier) {
  auto words = split(line, false);
  if (words.size() != 3) throw SimulatorLaunchCtlError::malformedListLine(words);
  if (words[0] == "-") {
    processIdentifier = -1;
    return words[2];
  }
  auto pid = processIdentifierOf(words[0]);
  if (!pid) throw SimulatorLaunchCtlError::invalidProcessIdentifier(words[0], words);
  processIdentifier = *pid;
  return words[2];
}

std::map<std::string, std::int32_t> SimulatorLaunchCtlCommands::serviceMap(const std::string& listOutput) {
  std::map<std::string, std::int32_t> map;
  for (const auto& line : lines(listOutput)) {
    // A trailing newline leaves an empty last piece, which is passed over here without raising and
    // catching an error.
    if (line.empty()) continue;
    try {
      std::int32_t pid = -1;
      auto label = extractServiceName(line, pid);
      // A label that occurs twice keeps the pid of its last line. A heading such as "PID Status
      // Label" has three words but fails on its first one, so it never gets this far.
      map[label] = pid;
    } catch (const SimulatorLaunchCtlError&) {}
  }
  return map;
}

std::map<std::string, std::optional<std::int32_t>> SimulatorLaunchCtlCommands::services(const std::string& listOutput) {
  std::map<std::string, std::optional<std::int32_t>> result;
  for (const auto& [label, pid] : serviceMap(listOutput)) result[label] = pid < 1 ? std::nullopt : std::optional(pid);
  return result;
}

std::optional<std::string> SimulatorLaunchCtlCommands::extractApplicationBundleIdentifier(
    const std::string& serviceName) {
  static const std::string prefix = "UIKitApplication:";
  // The prefix may stand anywhere in the label. "UIKitApplication:com.example.app[1a2b]" gives
  // "com.example.app"; without a bracket, find returns npos and the whole rest is kept.
  auto at = serviceName.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  auto rest = serviceName.substr(at + prefix.size());
  return rest.substr(0, rest.find('['));
}

std::string SimulatorLaunchCtlCommands::launchCtlLaunchPath(const Simulator& simulator) {
  return SimulatorRuntimeToolCommands::runtimeExecutablePath(simulator, "bin/launchctl");
}

std::string SimulatorLaunchCtlCommands::stdoutOrThrow(const InSimulatorToolOutput& output,
                                                      const std::vector<std::string>& arguments,
                                                      const ExitCodePolicy& accepted,
                                                      const QZControlCore::LoggerPtr& logger) {
  // The policy is consulted for non-zero codes alone, so 0 passes whatever `accepted` holds. An
  // accepted non-zero code is logged with its error text, as the caller receives just standard
  // output. Output that is not valid UTF-8 becomes an empty string.
  if (output.exitCode != 0) {
    auto stderrText = QZControlCore::decodeUtf8(bytesView(output.standardError)).value_or("");
    if (!accepted.accepts(output.exitCode)) {
      throw SimulatorLaunchCtlError::commandFailed(arguments, output.exitCode, stderrText);
    }
    if (logger) {
      logger->log("launchctl " + joined(arguments) + " exited with code " + std::to_string(output.exitCode) + ": " +
                  stderrText);
    }
  }
  return QZControlCore::decodeUtf8(bytesView(output.standardOutput)).value_or("");
}

std::string SimulatorLaunchCtlCommands::run(const std::vector<std::string>& arguments, const ExitCodePolicy& accepted) {
  const auto& simulator = simulator_;
  auto path = launchCtlLaunchPath(*simulator);
  auto output = SimulatorRuntimeToolCommands(simulator).run(path, arguments, {});
  return stdoutOrThrow(output, arguments, accepted, simulator->logger());
}

std::map<std::string, std::optional<std::int32_t>> SimulatorLaunchCtlCommands::listServices() {
  auto output = run({"list"}, ExitCodePolicy::codes(zeroCode));
  // Text without a line break splits into one piece, so empty output and a lone unterminated line
  // are refused. A heading followed by a newline makes two pieces and passes, giving an empty map.
  if (lines(output).size() <= 1) throw SimulatorLaunchCtlError::insufficientOutput(output);
  return services(output);
}

std::map<std::string, std::int32_t> SimulatorLaunchCtlCommands::serviceNamesAndProcessIdentifiers(
    const RegularExpression& matching) {
  std::map<std::string, std::int32_t> map;
  for (const auto& line : lines(run({"list"}, ExitCodePolicy::codes(zeroCode)))) {
    // The pattern is tried on the whole raw line, so it can match the pid column and the tabs as
    // well as the label. A matching line must still parse to be included.
    if (!matching.search(line)) continue;
    try {
      std::int32_t pid = -1;
      auto label = extractServiceName(line, pid);
      map[label] = pid;
    } catch (const SimulatorLaunchCtlError&) {}
  }
  return map;
}

std::pair<std::string, std::int32_t> SimulatorLaunchCtlCommands::firstServiceNameAndProcessIdentifier(
    const RegularExpression& matching) {
  auto map = serviceNamesAndProcessIdentifiers(matching);
  if (map.empty()) throw SimulatorLaunchCtlError::noMatchingProcesses(matching.pattern());
  // Matches are counted by label, so two lines with the same label are one match.
  if (map.size() > 1) throw SimulatorLaunchCtlError::multipleMatchingProcesses(matching.pattern(), map);
  return *map.begin();
}

// Anchors the pid between the line start and the tab after it, so 123 finds neither 1234 nor 5123.
// Throws when no service or more than one has the pid.
std::string SimulatorLaunchCtlCommands::serviceName(std::int32_t processIdentifier) {
  auto pattern =
      RegularExpression::make("^" + RegularExpression::escapedPattern(std::to_string(processIdentifier)) + "\t");
  if (!pattern) throw SimulatorLaunchCtlError::searchPatternConstructionFailed(processIdentifier);
  return firstServiceNameAndProcessIdentifier(*pattern).first;
}

bool SimulatorLaunchCtlCommands::processIsRunningOnSimulator(std::int32_t processIdentifier) {
  // The label is dropped; the call is made for its exceptions, which are how a negative answer
  // reaches the caller. The function never returns false.
  serviceName(processIdentifier);
  return true;
}

std::string SimulatorLaunchCtlCommands::stopService(const std::string& name) {
  try {
    return run({"stop", name}, ExitCodePolicy::codes(stopCodes));
  } catch (const std::exception& error) {
    throw SimulatorLaunchCtlError::stopFailed(name, error.what());
  }
}

std::string SimulatorLaunchCtlCommands::startService(const std::string& name) {
  try {
    return run({"start", name}, ExitCodePolicy::codes(zeroCode));
  } catch (const std::exception& error) {
    throw SimulatorLaunchCtlError::startFailed(name, error.what());
  }
}

}  // namespace QZSimulatorControl
