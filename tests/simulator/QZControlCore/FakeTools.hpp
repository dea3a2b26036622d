// Fake programs for the tool table: shell scripts written into a scratch
// folder, installed as the process's tools for the life of the fixture.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {

inline std::string writeScript(const std::filesystem::path& directory, const std::string& name,
                               const std::string& body) {
  auto path = directory / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

/// Restores the tool table when it goes.
class ToolTableScope {
 public:
  ToolTableScope() : saved_(ToolPaths::current()) {}
  ~ToolTableScope() { ToolPaths::install(saved_); }
  ToolPaths& paths() { return paths_; }
  void install() { ToolPaths::install(paths_); }

 private:
  ToolPaths saved_;
  ToolPaths paths_ = saved_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace QZControlCore
