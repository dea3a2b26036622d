// Finding files in the top level of a host directory by extension or by
// uniqueness, and the text form of file URLs used in error texts.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

class BundleDescriptor;

/// "file://" and the percent-encoded absolute path.
std::string fileUrlText(const std::filesystem::path& path);

class StorageUtilsError : public ControlCoreError {
 public:
  enum class Kind { notExactlyOneFileWithExtension, notExactlyOneFile, directoryListFailed };
  static StorageUtilsError notExactlyOneFileWithExtension(std::size_t count, const std::string& fileExtension,
                                                          const std::filesystem::path& url);
  static StorageUtilsError notExactlyOneFile(std::vector<std::filesystem::path> found);
  static StorageUtilsError directoryListFailed(const std::filesystem::path& directory, const std::string& underlying);
  Kind kind() const { return kind_; }
  const std::vector<std::filesystem::path>& found() const { return found_; }

 private:
  StorageUtilsError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
  std::vector<std::filesystem::path> found_;
};

namespace StorageUtils {
using PathSet = std::set<std::filesystem::path>;
/// Entries of the directory's top level by exact extension. A listing
/// failure is raised as the platform's error (std::filesystem_error).
std::map<std::string, PathSet> bucketFiles(const std::set<std::string>& extensions,
                                           const std::filesystem::path& directory);
std::filesystem::path findFile(const std::string& extension, const std::filesystem::path& directory);
PathSet findFiles(const std::string& extension, const std::filesystem::path& directory);
/// Throws directoryListFailed when the directory cannot be listed.
std::vector<std::filesystem::path> files(const std::filesystem::path& directory);
std::filesystem::path findUniqueFile(const std::filesystem::path& directory);
BundleDescriptor bundle(const std::filesystem::path& directory);
}  // namespace StorageUtils

}  // namespace QZControlCore
