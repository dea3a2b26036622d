// Running command lines through the client's parser in tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/cli/cli.hpp"

namespace plaxon::client::testing {

inline std::vector<std::string> argv_of(std::initializer_list<std::string> words) {
  std::vector<std::string> argv{"plaxon"};
  argv.insert(argv.end(), words);
  return argv;
}

inline std::expected<Cli, ParseExit> parse(std::initializer_list<std::string> words) {
  return parse_cli(argv_of(words), "1.4.0+812 (release)");
}

/// The verb of a line that must parse, as alternative T.
template <class T>
T verb_of(std::initializer_list<std::string> words) {
  auto cli = parse(words);
  EXPECT_TRUE(cli.has_value()) << (cli ? "" : cli.error().text);
  if (!cli || !cli->command || !std::holds_alternative<T>(*cli->command)) {
    ADD_FAILURE() << "line did not yield the expected verb";
    return T{};
  }
  return std::get<T>(*cli->command);
}

}  // namespace plaxon::client::testing
