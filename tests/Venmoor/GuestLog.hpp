// The test process's guest log: HOME points at a fresh directory, and the
// lines the guest logged there can be read back.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// Creates a uniquely named home per instance and reads back every line from the files in its log
// folder. The constructor changes HOME for the whole process and the destructor does not restore
// it, so create the instance before the code that logs.
class GuestLog {
 public:
  GuestLog() {
    home_ = std::filesystem::temp_directory_path() /
            ("venmoor-log-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }
  ~GuestLog() { std::filesystem::remove_all(home_); }
  const std::filesystem::path& home() const { return home_; }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // With the error code, a log folder that does not exist yields no lines and no exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(home_ / "Library" / "Logs", error)) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) out.push_back(line);
    }
    return out;
  }
  bool contains(const std::string& line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  static int& counter() {
    static int value = 0;
    return value;
  }
  std::filesystem::path home_;
};
