// Wire: the only writer of plaxon-sim's standard output (replies and events,
// one compact JSON object a line, each line one write under one lock) and of
// its log lines on standard error ("plaxon-sim: " + message, no lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace PlaxonSim {

/// A request's id as the request gave it: any JSON integer from -2^63 to
/// 2^64-1.
class RequestId {
 public:
  RequestId(std::int64_t value) : bits_(static_cast<std::uint64_t>(value)) {}
  static RequestId fromUnsigned(std::uint64_t value) {
    RequestId id(0);
    id.bits_ = value;
    id.unsigned_ = true;
    return id;
  }
  bool isUnsigned() const { return unsigned_; }
  std::int64_t signedValue() const { return static_cast<std::int64_t>(bits_); }
  std::uint64_t unsignedValue() const { return bits_; }
  /// The id as JSON text.
  std::string text() const { return unsigned_ ? std::to_string(bits_) : std::to_string(signedValue()); }
  friend bool operator==(const RequestId& left, const RequestId& right) { return left.text() == right.text(); }

 private:
  std::uint64_t bits_;
  bool unsigned_ = false;
};

}  // namespace PlaxonSim

namespace PlaxonSim::Wire {

/// The one answer a request may write: a reply or failure written on a
/// thread that runs a request goes out only when its claim succeeds.
class AnswerClaim {
 public:
  virtual ~AnswerClaim() = default;
  virtual bool claim() = 0;
};
/// The claim of the request this thread runs (null: none).
void answerOnThisThread(AnswerClaim* claim);

/// {"id": id, "ok": true, "result": result}
void reply(RequestId id, const nlohmann::json& result);
/// {"id": id, "ok": false, "error": message}
void fail(RequestId id, const std::string& message);
/// The fields with "event" set to the name.
void event(const std::string& name, const nlohmann::json& fields);
/// A success reply whose result is `rawResult`, one encoded JSON value, as it is.
void replyRaw(RequestId id, std::string_view rawResult);
void log(const std::string& message);

/// Where lines go (standard output and error unless a test points them
/// elsewhere).
void setDescriptors(int output, int error);

}  // namespace PlaxonSim::Wire
