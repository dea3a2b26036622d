// Request: one decoded request line with its typed getters, the request
// helpers (points, buttons, touch paths) and HelperError, the server's own
// errors whose texts a host sees in failure replies. Numbers are JSON
// numbers only: true and false are the wrong type, as text is. A value of
// the wrong type is refused as such (null counts as absent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDEvent.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim {

class HelperError : public QZControlCore::ControlCoreError {
 public:
  enum class Kind {
    missing,
    outOfRange,
    restarted,
    unknownOperation,
    noSuchDevice,
    notBooted,
    notAttached,
    unknownButton,
    unknownKey,
    screenshotFailed,
    noElement,
    pathTooLong,
    notAbsolute,
    wrongType,
    handOffFailed,
    inputLockFailed
  };
  static HelperError missing(const std::string& key);
  static HelperError outOfRange(const std::string& key, double limit);
  static HelperError restarted(const std::string& udid);
  static HelperError unknownOperation(const std::string& op);
  static HelperError noSuchDevice(const std::string& udid);
  static HelperError notBooted(const std::string& udid, const std::string& stateWord);
  static HelperError notAttached(const std::string& udid);
  static HelperError unknownButton(const std::string& name);
  static HelperError unknownKey(const std::string& name);
  static HelperError screenshotFailed(const std::string& path);
  static HelperError noElement(const std::string& label);
  static HelperError pathTooLong();
  /// "'<key>' must be an absolute path"
  static HelperError notAbsolute(const std::string& key);
  /// "wrong type for parameter '<key>' (expected <expected>)"
  static HelperError wrongType(const std::string& key, const std::string& expected);
  /// "the framebuffer service did not take simulator <udid>'s display surface (<failure>)"
  static HelperError handOffFailed(const std::string& udid, const std::string& failure);
  /// "the input lock of simulator <udid> could not be taken: <reason>"
  static HelperError inputLockFailed(const std::string& udid, const std::string& reason);
  Kind kind() const { return kind_; }

 private:
  HelperError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

/// Coordinates and other numbers: magnitude at most this.
inline constexpr double numberLimit = 100000;
/// Durations, in seconds.
inline constexpr double durationLimit = 60;
/// The most seconds the delays of one touch path may add up to.
inline constexpr double pathLimit = 30.0;

struct PathSample {
  double x = 0, y = 0;
  double delay = 0;  ///< seconds to wait before this sample
  bool operator==(const PathSample&) const = default;
};

class Request {
 public:
  /// Nothing unless the line is a JSON object with an integer "id" and a
  /// text "op".
  static std::optional<Request> parse(std::string_view line);

  RequestId id() const { return id_; }
  const std::string& op() const { return op_; }
  const nlohmann::json& parameters() const { return parameters_; }

  std::string string(const std::string& key) const;
  std::optional<std::string> optionalString(const std::string& key) const;
  double number(const std::string& key) const;
  std::optional<double> optionalNumber(const std::string& key) const;
  /// Seconds.
  std::optional<double> duration(const std::string& key) const;

 private:
  Request(RequestId id, std::string op, nlohmann::json parameters)
      : id_(id), op_(std::move(op)), parameters_(std::move(parameters)) {}
  RequestId id_;
  std::string op_;
  nlohmann::json parameters_;
};

/// Why a line is no request, and the id to answer it under: the last "id"
/// member of the line's top-level object when that is a JSON integer.
struct Refusal {
  std::optional<RequestId> id;
  std::string reason;
};
/// For a line that Request::parse refused.
Refusal refusalOf(std::string_view line);

/// Finds the last integer "id" member of a top-level JSON object fed to it
/// in pieces, keeping only a few bytes whatever the line's length. It reads
/// the structure only as far as it needs to: strings (with their escapes),
/// nesting and top-level members.
class RequestIdScanner {
 public:
  void feed(std::string_view bytes);
  /// The id, once the whole line is fed.
  std::optional<RequestId> id() const;

 private:
  enum class State { start, key, keyText, colon, value, stringValue, scalar, nested, after, closed, broken };
  void finishScalar();
  State state_ = State::start;
  bool escaped_ = false;
  int depth_ = 0;
  bool keyIsId_ = false;
  std::string key_;
  std::string scalar_;
  std::optional<RequestId> id_;
};

/// An integer in JSON's notation within -2^63 … 2^64-1.
std::optional<RequestId> parseRequestId(std::string_view text);

/// A JSON number (never a boolean) as a double.
std::optional<double> jsonNumber(const nlohmann::json& value);

std::pair<double, double> point(const Request& request, const std::string& x = "x", const std::string& y = "y");
QZSimulatorControl::SimulatorHIDButton button(const std::string& name);
std::vector<PathSample> pathSamples(const Request& request, const std::string& key);

/// The delay of one path entry from its "dt_ms" (default 16 ms, within 0…1 s).
double sampleDelay(const nlohmann::json& entry);

}  // namespace PlaxonSim
