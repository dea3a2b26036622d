// Shared pieces of the machine tests: a temporary directory for fake
// shells and agents, a log collector, and scoped environment changes.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/machine/login_shell.hpp"
#include "scoped_env.hpp"

namespace plaxon::agent {

using test::ScopedEnv;

class MachineFixture : public testing::Test {
 protected:
  void SetUp() override {
    // A parameterized test's name holds a "/": one directory, not two.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir = std::filesystem::path(testing::TempDir()) / ("machine-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  /// Writes an executable "#!/bin/sh" script and returns its path.
  std::string script(const std::string& name, const std::string& body, bool executable = true) {
    auto path = dir / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path.string();
  }
  std::size_t lines(const std::string& name) {
    std::ifstream in(dir / name);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  LogSink sink() {
    return [this](std::string_view m) { log_.emplace_back(m); };
  }
  /// A login shell whose fake program reports these values.
  LoginShell shell_with(const std::string& path, const std::string& config, const std::string& data) {
    std::string shell = script(
        "login-shell", "echo __plaxon_probe__\necho '" + path + "'\necho '" + config + "'\necho '" + data + "'\n");
    return LoginShell({[shell] { return shell; }, std::chrono::seconds(20), sink()});
  }

  std::filesystem::path dir;
  std::vector<std::string> log_;
};

}  // namespace plaxon::agent
