// A private temporary directory for a test, removed at its end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace plaxon::files::test {

// Owns one directory and deletes it with everything in it, so paths handed out by it are good only
// while the object lives.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "plaxon-files-XXXXXX").string();
    // mkdtemp fills in the pattern in place. Resolving links makes the root comparable with paths
    // reported by the system.
    root_ = std::filesystem::canonical(::mkdtemp(pattern.data()));
  }
  ~TempTree() {
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path write(const std::string& rel, std::string_view text) const {
    const auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace plaxon::files::test
