/*
 * Hands out UUID-named directories below one root, which has a fresh UUID of its own so that
 * instances do not share it. The constructor makes the root, and cleanOnExit removes it with
 * whatever is still inside. createScoped and removeScoped are the two halves of
 * withTemporaryDirectory: the first throws, so the body does not run without its directory, while
 * the second reports a failure to the log because it is called from a destructor.
 */
#include "QZControlCore/artefacts/TemporaryDirectory.hpp"

#include <unistd.h>

#include <cstdlib>

#include "QZControlCore/artefacts/StorageUtils.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

// The text names just the directory; the system's reason is kept apart and read through
// underlying().
TemporaryDirectoryError::TemporaryDirectoryError(const fs::path& directory, std::string underlying)
    : ControlCoreError("Failed to create Temp Dir " + fileUrlText(directory)), underlying_(std::move(underlying)) {}

TemporaryDirectory::TemporaryDirectory(LoggerPtr logger) : logger_(std::move(logger)) {
  const char* base = std::getenv("TMPDIR");
  fs::path basePath = base ? fs::path(base) : fs::temp_directory_path();
  root_ = basePath / "ZDX" / makeUuidString();
  std::error_code error;
  fs::create_directories(root_, error);
  if (error)
    logger_->error()->log("Failed to create temporary directory " + fileUrlText(root_) + ": " + error.message());
}

fs::path TemporaryDirectory::ephemeralTemporaryDirectory() const { return root_ / makeUuidString(); }

fs::path TemporaryDirectory::temporaryDirectory() const {
  auto directory = root_ / makeUuidString();
  logger_->log("Creating Temp Dir " + fileUrlText(directory));
  std::error_code error;
  // Missing parents are created too, so this also brings back a root that could not be made
  // earlier or was already removed.
  fs::create_directories(directory, error);
  if (error) logger_->log("Failed to create Temp Dir " + fileUrlText(directory) + " with error " + error.message());
  return directory;
}

fs::path TemporaryDirectory::createScoped() const {
  auto directory = root_ / makeUuidString();
  logger_->log("Creating Temp Dir " + fileUrlText(directory));
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) throw TemporaryDirectoryError(directory, error.message());
  return directory;
}

void TemporaryDirectory::removeScoped(const fs::path& directory) const {
  std::error_code error;
  // A directory that is already gone is not an error for remove_all, so a body may delete its own
  // directory; the log then still says it was deleted.
  fs::remove_all(directory, error);
  if (error) {
    logger_->log("Failed to delete Temp Dir " + fileUrlText(directory) + ": " + error.message());
  } else {
    logger_->log("Deleted Temp Dir " + fileUrlText(directory));
  }
}

std::vector<fs::path> TemporaryDirectory::files(const fs::path& directory) const {
  std::vector<fs::path> collected;
  for (const auto& entry : StorageUtils::files(directory)) {
    // Each entry must itself be a directory: a plain file fails to list and throws
    // directoryListFailed. With a/one and b/two below the directory the result holds those two
    // paths, in the order of the listing.
    auto inside = StorageUtils::files(entry);
    if (inside.size() != 1) throw StorageUtilsError::notExactlyOneFile(std::move(inside));
    collected.push_back(inside[0]);
  }
  return collected;
}

void TemporaryDirectory::cleanOnExit() const {
  std::error_code error;
  fs::remove_all(root_, error);
  if (error) {
    logger_->error()->log("Couldn't remove temporary directory: " + fileUrlText(root_) + " (" + error.message() + ")");
  } else {
    logger_->debug()->log("Successfully removed temporal directory: " + fileUrlText(root_));
  }
}

}  // namespace QZControlCore
