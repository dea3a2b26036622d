// Errors as values: Error carries a chain of contexts, innermost cause first,
// and renders as the outermost context followed by each cause after ": ".
// Result<T> is std::expected<T, Error>; Status is Result<void>.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace plaxon {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  /// An I/O failure: the message is the error code's own text.
  static Error io(std::error_code ec) {
    Error e(ec.message());
    e.code_ = ec;
    return e;
  }
  static Error errno_error(int err) { return io(std::error_code(err, std::generic_category())); }

  /// Wraps this error in an outer context ("reading frame: <this>").
  Error context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
  }

  /// The outermost context alone.
  const std::string& message() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  /// The innermost cause alone.
  const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  /// The whole chain: "outer: cause: cause".
  std::string to_string() const;
  /// Every link, innermost cause first.
  const std::vector<std::string>& chain() const { return chain_; }

  /// The underlying I/O error, if the root cause was one.
  std::error_code code() const { return code_; }

 private:
  std::vector<std::string> chain_;  // innermost first
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(Error::errno_error(err)); }

/// Adds an outer context to a failed result, passing a success through.
template <class T>
Result<T> with_context(Result<T> result, std::string outer) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(outer)));
  return result;
}

}  // namespace plaxon

/// Evaluates a Result-returning expression and returns its error from the
/// enclosing function on failure.
#define PLAXON_TRY(expr)                                                                      \
  do {                                                                                        \
    auto&& plaxon_try_result_ = (expr);                                                       \
    if (!plaxon_try_result_) return ::std::unexpected(std::move(plaxon_try_result_).error()); \
  } while (0)

#define PLAXON_CONCAT_INNER_(a, b) a##b
#define PLAXON_CONCAT_(a, b) PLAXON_CONCAT_INNER_(a, b)

/// `PLAXON_TRY_ASSIGN(auto x, f());` declares or assigns the success value.
#define PLAXON_TRY_ASSIGN(lhs, expr) PLAXON_TRY_ASSIGN_IMPL_(PLAXON_CONCAT_(plaxon_try_value_, __LINE__), lhs, expr)
#define PLAXON_TRY_ASSIGN_IMPL_(tmp, lhs, expr)               \
  auto tmp = (expr);                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
