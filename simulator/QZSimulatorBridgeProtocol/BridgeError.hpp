// Errors of the bridge's documents. BridgeError is the module's base; its
// description() is the text a caller (or the guest's failure answer) shows.
#pragma once

#include <exception>
#include <string>

namespace QZSimulatorBridgeProtocol {

class BridgeError : public std::exception {
 public:
  explicit BridgeError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

/// The bridge's own checks; printed as the case name.
class BridgeProtocolError : public BridgeError {
 public:
  enum class Kind { unsupportedVersion, invalidJSONValue, mismatchedResponse };
  static BridgeProtocolError unsupportedVersion(long long version) {
    return {Kind::unsupportedVersion, version, "unsupportedVersion(" + std::to_string(version) + ")"};
  }
  static BridgeProtocolError invalidJSONValue() { return {Kind::invalidJSONValue, 0, "invalidJSONValue"}; }
  static BridgeProtocolError mismatchedResponse() { return {Kind::mismatchedResponse, 0, "mismatchedResponse"}; }

  Kind kind() const { return kind_; }
  long long version() const { return version_; }
  bool operator==(const BridgeProtocolError& other) const { return kind_ == other.kind_ && version_ == other.version_; }

 private:
  BridgeProtocolError(Kind kind, long long version, std::string text)
      : BridgeError(std::move(text)), kind_(kind), version_(version) {}
  Kind kind_;
  long long version_;
};

/// A document that does not read as the expected type. The text names the
/// kind, what went wrong and the coding path of the failing value.
class BridgeDecodingError : public BridgeError {
 public:
  enum class Kind { typeMismatch, keyNotFound, valueNotFound, dataCorrupted };
  BridgeDecodingError(Kind kind, std::string detail, std::string path);

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::string& codingPath() const { return path_; }

 private:
  Kind kind_;
  std::string detail_;
  std::string path_;
};

/// A value the writer cannot put into JSON (a non-finite number, text that
/// is not UTF-8).
class BridgeEncodingError : public BridgeError {
 public:
  explicit BridgeEncodingError(std::string detail) : BridgeError("invalidValue: " + std::move(detail)) {}
};

/// The text of the enumeration form's error.
inline constexpr const char* invalidNumberOfKeys = "Invalid number of keys found, expected one.";

}  // namespace QZSimulatorBridgeProtocol
