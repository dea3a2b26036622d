// Reading the matches of one command level back into typed record fields.
// A field whose identifier the command does not declare is a mismatch between
// a definition and its record; the first such failure is kept and reported
// as "the following required argument was not provided: <id>".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli/parser.hpp"
#include "client/cli/records.hpp"

namespace plaxon::client {

class Reader {
 public:
  explicit Reader(const Matches& m) : m_(m) {}

  bool flag(std::string_view id);
  std::optional<std::string> text(std::string_view id);
  /// A text with a default value: the value given, else the default.
  std::string text_or_default(std::string_view id);
  std::vector<std::string> list(std::string_view id);
  std::optional<std::filesystem::path> path(std::string_view id);
  std::optional<std::uint64_t> unsigned64(std::string_view id);
  std::optional<std::uint32_t> unsigned32(std::string_view id);
  std::optional<double> number(std::string_view id);
  std::optional<std::uint64_t> millis(std::string_view id);
  std::optional<double> ratio(std::string_view id);

  /// A field that must have a value: its failure when it has none.
  template <class T>
  T required(std::optional<T> value, std::string_view id) {
    if (!value) {
      missing(id);
      return T{};
    }
    return std::move(*value);
  }

  Output output() { return {flag("json")}; }
  Wait wait();
  Placement placement();
  SimDevice sim_device();

  const std::optional<std::string>& failure() const { return failure_; }
  void missing(std::string_view id);

 private:
  const ArgMatch* values(std::string_view id);

  const Matches& m_;
  std::optional<std::string> failure_;
};

}  // namespace plaxon::client
