/*
 * Lists the top level of a host directory and picks entries from it, by extension or because an
 * entry is the sole one there. findFile narrows findFiles, which is a one-key call of bucketFiles;
 * bundle builds on findUniqueFile, which builds on files. The two chains report a failed listing
 * differently: the first lets the iterator's std::filesystem_error through, the second throws a
 * StorageUtilsError. Error texts show paths through fileUrlText.
 */
#include "QZControlCore/artefacts/StorageUtils.hpp"

#include <fmt/core.h>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

std::string fileUrlText(const fs::path& path) {
  std::string absolute = path.is_absolute() ? path.string() : fs::absolute(path).string();
  std::string text = "file://";
  for (unsigned char c : absolute) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
    text += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return text;
}

StorageUtilsError StorageUtilsError::notExactlyOneFileWithExtension(std::size_t count, const std::string& fileExtension,
                                                                    const fs::path& url) {
  return {Kind::notExactlyOneFileWithExtension,
          std::to_string(count) + " files with extension ." + fileExtension + " in " + fileUrlText(url)};
}

StorageUtilsError StorageUtilsError::notExactlyOneFile(std::vector<fs::path> found) {
  std::vector<std::string> urls;
  for (const auto& p : found) urls.push_back(fileUrlText(p));
  StorageUtilsError error(Kind::notExactlyOneFile, "Expected one top level file, found " +
                                                       std::to_string(found.size()) + ": " +
                                                       CollectionInformation::oneLineDescription(urls));
  // The move comes last because the count and the URLs in the text are read from the same vector.
  error.found_ = std::move(found);
  return error;
}

StorageUtilsError StorageUtilsError::directoryListFailed(const fs::path& directory, const std::string&) {
  return {Kind::directoryListFailed, "Failed to list files in directory " + fileUrlText(directory)};
}

namespace StorageUtils {

namespace {
std::string pathExtension(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".zshrc" and "name." both give "", while
  // "a.tar.gz" gives "gz".
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
}
}  // namespace

std::map<std::string, PathSet> bucketFiles(const std::set<std::string>& extensions, const fs::path& directory) {
  std::map<std::string, PathSet> buckets;
  // Seeds an empty set per requested extension, so the result has a key for each one even without
  // matches, and the lookup below drops entries with other extensions.
  for (const auto& e : extensions) buckets[e];
  for (const auto& entry : fs::directory_iterator(directory)) {
    auto found = buckets.find(pathExtension(entry.path()));
    if (found != buckets.end()) found->second.insert(entry.path());
  }
  return buckets;
}

PathSet findFiles(const std::string& extension, const fs::path& directory) {
  return bucketFiles({extension}, directory)[extension];
}

fs::path findFile(const std::string& extension, const fs::path& directory) {
  auto found = findFiles(extension, directory);
  if (found.size() != 1) throw StorageUtilsError::notExactlyOneFileWithExtension(found.size(), extension, directory);
  return *found.begin();
}

std::vector<fs::path> files(const fs::path& directory) {
  std::vector<fs::path> listed;
  std::error_code error;
  fs::directory_iterator it(directory, error), end;
  // A failed increment ends the loop with the error set; the check below then throws, so a partial
  // listing is not returned.
  for (; !error && it != end; it.increment(error)) listed.push_back(it->path());
  if (error) throw StorageUtilsError::directoryListFailed(directory, error.message());
  return listed;
}

fs::path findUniqueFile(const fs::path& directory) {
  auto listed = files(directory);
  if (listed.size() != 1) throw StorageUtilsError::notExactlyOneFile(std::move(listed));
  return listed[0];
}

BundleDescriptor bundle(const fs::path& directory) {
  return BundleDescriptor(findUniqueFile(directory).string(), false);
}

}  // namespace StorageUtils

}  // namespace QZControlCore
