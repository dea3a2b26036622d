// Platform frameworks raise PlatformException (the simulated platform's
// stand-in for NSException). QZObjCExceptionGuard runs a function and turns
// such an exception into an ordinary error, so calls into private simulator
// frameworks fail instead of ending the process. Other exceptions pass
// through unchanged.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

/// The exception type that platform code raises.
class PlatformException : public std::exception {
 public:
  PlatformException(std::optional<std::string> name, std::optional<std::string> reason,
                    std::optional<std::map<std::string, std::string>> userInfo = std::nullopt,
                    std::optional<std::vector<std::string>> callStackSymbols = std::nullopt)
      : name(std::move(name)),
        reason(std::move(reason)),
        userInfo(std::move(userInfo)),
        callStackSymbols(std::move(callStackSymbols)) {}
  const char* what() const noexcept override { return reason ? reason->c_str() : "PlatformException"; }

  std::optional<std::string> name;
  std::optional<std::string> reason;
  std::optional<std::map<std::string, std::string>> userInfo;
  std::optional<std::vector<std::string>> callStackSymbols;
};

/// A caught platform exception. Its description is the exception's reason,
/// or "Unknown Objective-C exception".
class ObjCExceptionGuardError : public ControlCoreError {
 public:
  static constexpr const char* domain = "com.zembra.QZObjCExceptionGuard";
  static constexpr int code = 0;
  static constexpr const char* nameKey = "QZObjCExceptionGuardExceptionName";
  static constexpr const char* userInfoKey = "QZObjCExceptionGuardExceptionUserInfo";
  static constexpr const char* callStackSymbolsKey = "QZObjCExceptionGuardCallStackSymbols";

  explicit ObjCExceptionGuardError(const PlatformException& exception);
  const std::optional<std::string>& exceptionName() const { return name_; }
  const std::optional<std::map<std::string, std::string>>& exceptionUserInfo() const { return userInfo_; }
  const std::optional<std::vector<std::string>>& callStackSymbols() const { return callStackSymbols_; }

 private:
  std::optional<std::string> name_;
  std::optional<std::map<std::string, std::string>> userInfo_;
  std::optional<std::vector<std::string>> callStackSymbols_;
};

namespace QZObjCExceptionGuard {

/// Runs `block`; false (and `error` filled when given) when it raised a
/// PlatformException.
bool tryBlock(const std::function<void()>& block, std::optional<ObjCExceptionGuardError>* error = nullptr);
ObjCExceptionGuardError errorFromException(const PlatformException& exception);

/// The function's value; a PlatformException becomes ObjCExceptionGuardError,
/// any other exception passes through unchanged.
template <class F>
std::invoke_result_t<F> guarded(F&& function) {
  try {
    return function();
  } catch (const PlatformException& exception) {
    throw errorFromException(exception);
  }
}

}  // namespace QZObjCExceptionGuard

}  // namespace QZControlCore
