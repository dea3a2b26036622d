/*
 * Offers one set of file operations over a host directory, over a map of names to host
 * directories, or over a store of provisioning profiles. ContainedRoot turns each container path
 * into a file object through its root file, which refuses paths that climb out by "..", and then
 * acts on that object. The resolving and the file work run on the container's serial queue, so its
 * operations don't interleave. The profile container supports installing, removing and listing,
 * and refuses the rest.
 */
#include "QZControlCore/artefacts/FileContainer.hpp"

#include <cstdlib>
#include <filesystem>
#include <limits>

#include "QZControlCore/io/Files.hpp"
#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/subprocess/HostSubprocess.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"

namespace QZControlCore {

namespace fs = std::filesystem;

const FileContainerKind FileContainerKind::application{"application"}, FileContainerKind::auxillary{"auxillary"},
    FileContainerKind::crashes{"crashes"}, FileContainerKind::diskImages{"disk_images"},
    FileContainerKind::group{"group"}, FileContainerKind::mdmProfiles{"mdm_profiles"},
    FileContainerKind::media{"media"}, FileContainerKind::provisioningProfiles{"provisioning_profiles"},
    FileContainerKind::root{"root"}, FileContainerKind::springboardIcons{"springboard_icons"},
    FileContainerKind::symbols{"symbols"}, FileContainerKind::wallpaper{"wallpaper"},
    FileContainerKind::xctest{"xctest"}, FileContainerKind::dylib{"dylib"}, FileContainerKind::dsym{"dsym"},
    FileContainerKind::framework{"framework"};

namespace {
std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

// Like the other factories below, this gives a readable message and a second text that spells the
// case with its labelled arguments. The second text leaves out the cause e.
FileContainerError FileContainerError::copyIntoContainerFailed(const std::string& s, const std::string& d,
                                                               const std::string& e) {
  return {Kind::copyIntoContainerFailed, "Could not copy from " + s + " to " + d + ": " + e,
          "copyIntoContainerFailed(source: " + quoted(s) + ", destination: " + quoted(d) + ")"};
}
FileContainerError FileContainerError::sourceDoesNotExist(const std::string& s) {
  return {Kind::sourceDoesNotExist, "Source path does not exist: " + s,
          "sourceDoesNotExist(source: " + quoted(s) + ")"};
}
FileContainerError FileContainerError::temporaryDirectoryCreationFailed(const std::string& e) {
  return {Kind::temporaryDirectoryCreationFailed, "Could not create temporary directory: " + e,
          "temporaryDirectoryCreationFailed"};
}
FileContainerError FileContainerError::removalBeforeOverwriteFailed(const std::string& p, const std::string& e) {
  return {Kind::removalBeforeOverwriteFailed, "Could not remove " + p + ": " + e,
          "removalBeforeOverwriteFailed(path: " + quoted(p) + ")"};
}
FileContainerError FileContainerError::copyOutOfContainerFailed(const std::string& s, const std::string& d,
                                                                const std::string& e) {
  return {Kind::copyOutOfContainerFailed, "Could not copy from " + s + " to " + d + ": " + e,
          "copyOutOfContainerFailed(source: " + quoted(s) + ", destination: " + quoted(d) + ")"};
}
FileContainerError FileContainerError::notOnLocalFilesystem(const std::string& f) {
  return {Kind::notOnLocalFilesystem, "Cannot tail " + f + ", it is not on the local filesystem",
          "notOnLocalFilesystem(file: " + quoted(f) + ")"};
}
FileContainerError FileContainerError::directoryCreationFailed(const std::string& d, const std::string& e) {
  return {Kind::directoryCreationFailed, "Could not create directory " + d + ": " + e,
          "directoryCreationFailed(directory: " + quoted(d) + ")"};
}
FileContainerError FileContainerError::moveFailed(const std::string& s, const std::string& d, const std::string& e) {
  return {Kind::moveFailed, "Could not move item at " + s + " to " + d + ": " + e,
          "moveFailed(source: " + quoted(s) + ", destination: " + quoted(d) + ")"};
}
FileContainerError FileContainerError::removalFailed(const std::string& p, const std::string& e) {
  return {Kind::removalFailed, "Could not remove item at path " + p + ": " + e,
          "removalFailed(path: " + quoted(p) + ")"};
}
FileContainerError FileContainerError::unsupportedForProvisioningProfiles(const std::string& o) {
  return {Kind::unsupportedForProvisioningProfiles, o + " is not implemented for provisioning profiles",
          "unsupportedForProvisioningProfiles(operation: " + quoted(o) + ")"};
}
FileContainerError FileContainerError::destinationNotOnHostFilesystem(const std::string& d) {
  return {Kind::destinationNotOnHostFilesystem, "Cannot move to " + d + ", it is not on the host filesystem",
          "destinationNotOnHostFilesystem(destination: " + quoted(d) + ")"};
}
FileContainerError FileContainerError::unsupportedOnVirtualRoot(const std::string& o) {
  return {Kind::unsupportedOnVirtualRoot, o + " does not operate on root virtual containers",
          "unsupportedOnVirtualRoot(operation: " + quoted(o) + ")"};
}
// The names are listed twice: plain in the message, and each in quotes in the case form.
FileContainerError FileContainerError::invalidRootPath(const std::string& c,
                                                       const std::vector<std::string>& available) {
  std::vector<std::string> quotedNames;
  for (const auto& a : available) quotedNames.push_back(quoted(a));
  return {Kind::invalidRootPath,
          "'" + c + "' is not a valid root path out of " + CollectionInformation::oneLineDescription(available),
          "invalidRootPath(component: " + quoted(c) +
              ", available: " + CollectionInformation::oneLineDescription(quotedNames) + ")"};
}
FileContainerError FileContainerError::movingUnsupportedOnVirtualRoot() {
  return {Kind::movingUnsupportedOnVirtualRoot, "Moving files does not work on root virtual containers",
          "movingUnsupportedOnVirtualRoot"};
}
FileContainerError FileContainerError::pathOutsideContainer(const std::string& path, const std::string& root) {
  return {Kind::pathOutsideContainer, "Path " + path + " leaves the container root " + root,
          "pathOutsideContainer(path: " + quoted(path) + ", root: " + quoted(root) + ")"};
}

// Gives the text used for a failure that is wrapped in another error. FileContainerError is tried
// before ControlCoreError, so an error that is both appears in its case form.
std::string embeddedErrorText(const std::exception& error) {
  if (auto container = dynamic_cast<const FileContainerError*>(&error)) return container->defaultTextForm();
  if (auto core = dynamic_cast<const ControlCoreError*>(&error)) return core->description();
  return error.what();
}

namespace {

// The path's components below its start, normalised; nothing when a ".."
// would climb above the start. A leading "/" counts as relative.
std::optional<std::string> containedRelative(const std::string& path) {
  // Normalising a relative path leaves ".." only at its front, so testing the first component is
  // enough. "a/../b" becomes "b", while "a/../../b" becomes "../b" and is refused. This works on
  // the text alone, so the path need not exist.
  auto normal = fs::path(path).relative_path().lexically_normal();
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
  std::string text = normal.generic_string();
  while (!text.empty() && text.back() == '/') text.pop_back();
  // "." means the start itself, as for "a/..", and is returned as empty text; callers then use the
  // base path with nothing appended.
  return text == "." ? "" : text;
}

// Splits on "/" and drops empty pieces, but keeps a leading "/" as a part of its own: "/a//b/"
// gives "/", "a" and "b".
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  if (path.starts_with("/")) parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    // The last piece ends at the end of the text; start then moves one past the size, which ends
    // the loop.
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The last component of a path, trailing separators ignored ("a/b/" gives
// "b"); empty for "/", "." and "..", which name no item of their own.
std::string itemName(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = lastPathComponent(trimmed);
  // The copy operations treat an empty name as an error. With "." the target would be the
  // destination directory itself, which copyFromHost would remove before copying.
  return name == "." || name == ".." || name == "/" ? "" : name;
}

// Symbolic links are copied as links and not followed. No overwrite option is given, so a file
// already at the target makes the copy fail; a directory already there would be merged into.
void copyItem(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

}  // namespace

void HostFile::removeItem() const {
  // remove_all reports no error for a missing path, so that case is thrown here. symlink_status
  // looks at the link itself, which lets a link with a missing target be removed.
  if (!fs::exists(fs::symlink_status(path))) {
    throw fs::filesystem_error("remove", path, std::make_error_code(std::errc::no_such_file_or_directory));
  }
  fs::remove_all(path);
}

std::vector<std::string> HostFile::contentsOfDirectory() const {
  std::vector<std::string> names;
  // Gives bare names without "." and "..", in whatever order the file system returns them.
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
  return names;
}

// Reads the whole file into memory with no size limit; a failed read is thrown with the code the
// reader stored.
Data HostFile::contentsOfFile() const {
  std::error_code error;
  auto bytes = readWholeFile(path, std::numeric_limits<std::size_t>::max(), &error);
  if (!bytes) throw fs::filesystem_error("read", path, error);
  return Data(bytes->begin(), bytes->end());
}

void HostFile::createDirectory() const {
  fs::create_directories(path);
  // An existing directory is fine. This check makes anything else at the path an error, even if
  // create_directories reports none.
  if (!fs::is_directory(path))
    throw fs::filesystem_error("mkdir", path, std::make_error_code(std::errc::not_a_directory));
}

// Follows links, so a link whose target is missing counts as not existing. A failed lookup doesn't
// throw; it shows in the flags.
ContainedFile::Existence HostFile::fileExists() const {
  std::error_code error;
  auto status = fs::status(path, error);
  return {fs::exists(status), fs::is_directory(status)};
}

void HostFile::move(const ContainedFile& destination) const {
  // The rename needs a second host path, so a destination of another kind, such as a mapped root,
  // is refused.
  auto host = dynamic_cast<const HostFile*>(&destination);
  if (!host) throw FileContainerError::destinationNotOnHostFilesystem(destination.description());
  // On POSIX a rename silently replaces an existing file, so an occupied destination is refused
  // first. A link there counts as occupied even when its target is missing.
  if (fs::exists(fs::symlink_status(host->path))) {
    throw fs::filesystem_error("move", path, host->path, std::make_error_code(std::errc::file_exists));
  }
  // Doesn't copy: a move to another file system fails with an exception.
  fs::rename(path, host->path);
}

// Neither direction clears its target first; the copy operations of ContainedRoot do that before
// calling.
void HostFile::populateWithContentsOfHostPath(const std::string& hostPath) const { copyItem(hostPath, path); }
void HostFile::populateHostPathWithContents(const std::string& hostPath) const { copyItem(path, hostPath); }

// An empty path or "." gives this same file again. Below "/base", "a/./b" gives "/base/a/b" and
// "../b" throws.
ContainedFilePtr HostFile::fileByAppendingPathComponent(const std::string& relative) const {
  auto inside = containedRelative(relative);
  if (!inside) throw FileContainerError::pathOutsideContainer(relative, description());
  return std::make_shared<HostFile>(inside->empty() ? path : path + "/" + *inside);
}

// A mapped root is just a list of names with no directory of its own, so operations that would
// read or change it as a file are refused. Real files begin one level down, where
// fileByAppendingPathComponent returns a HostFile.
void MappedHostFile::removeItem() const { throw FileContainerError::unsupportedOnVirtualRoot("removeItem()"); }
std::vector<std::string> MappedHostFile::contentsOfDirectory() const {
  std::vector<std::string> names;
  for (const auto& [name, directory] : mappingPaths) names.push_back(name);
  return names;
}
Data MappedHostFile::contentsOfFile() const { throw FileContainerError::unsupportedOnVirtualRoot("contentsOfFile()"); }
void MappedHostFile::createDirectory() const {
  throw FileContainerError::unsupportedOnVirtualRoot("createDirectory()");
}
void MappedHostFile::move(const ContainedFile&) const { throw FileContainerError::movingUnsupportedOnVirtualRoot(); }
void MappedHostFile::populateWithContentsOfHostPath(const std::string&) const {
  throw FileContainerError::unsupportedOnVirtualRoot("populate(withContentsOfHostPath:)");
}
void MappedHostFile::populateHostPathWithContents(const std::string&) const {
  throw FileContainerError::unsupportedOnVirtualRoot("populateHostPath(withContents:)");
}
std::string MappedHostFile::description() const {
  return "Root mapping: " + CollectionInformation::oneLineDescription(contentsOfDirectory());
}

// The first component picks the mapped directory and the rest is taken relative to it. With "app"
// mapped to "/data/app", "app/Docs/a.txt" gives "/data/app/Docs/a.txt" and "app" alone gives
// "/data/app". An empty path, "." or "/" gives the mapped root again.
ContainedFilePtr MappedHostFile::fileByAppendingPathComponent(const std::string& path) const {
  auto parts = components(path);
  if (parts.empty() || (parts.size() == 1 && (parts[0] == "." || parts[0] == "/"))) {
    return std::make_shared<MappedHostFile>(mappingPaths);
  }
  // The mapping name has to come first with no slash before it: for "/app/x" the first part is
  // "/", and that is what gets looked up.
  auto found = mappingPaths.find(parts[0]);
  if (found == mappingPaths.end()) throw FileContainerError::invalidRootPath(parts[0], contentsOfDirectory());
  std::string rest;
  for (std::size_t i = 1; i < parts.size(); ++i) rest += (i > 1 ? "/" : "") + parts[i];
  // Checked after the mapping name is taken off, so "app/../media" is refused and can't step from
  // one mapped directory into another.
  auto inside = containedRelative(rest);
  if (!inside) throw FileContainerError::pathOutsideContainer(path, "Host File " + found->second);
  return std::make_shared<HostFile>(inside->empty() ? found->second : found->second + "/" + *inside);
}

void FileContainerTailOperation::cancel() const { running_.terminate(SIGTERM, 1.0); }

namespace FileContainer {

ContainedRoot::ContainedRoot(const std::string& basePath)
    : rootFile_(std::make_shared<HostFile>(basePath)),
      queue_(SerialQueue::make("com.zembra.qzcontrolcore.file_container")) {}

ContainedRoot::ContainedRoot(std::map<std::string, std::string> pathMapping)
    : rootFile_(std::make_shared<MappedHostFile>(std::move(pathMapping))),
      queue_(SerialQueue::make("com.zembra.qzcontrolcore.file_container")) {}

// containerPath names the directory to copy into, and the item keeps its own name: "/tmp/a.txt"
// copied to "Docs" becomes "Docs/a.txt". A missing directory is created first.
void ContainedRoot::copyFromHost(const std::string& hostPath, const std::string& containerPath) {
  queue_->perform([&] {
    auto destination = rootFile_->fileByAppendingPathComponent(containerPath);
    if (!destination->fileExists().exists) destination->createDirectory();
    auto name = itemName(hostPath);
    if (name.empty())
      throw FileContainerError::copyIntoContainerFailed(hostPath, containerPath, "the source names no item");
    auto target = destination->fileByAppendingPathComponent(name);
    // The old item goes first so that a directory is replaced and not merged. removeItem throws
    // when nothing is there, which is normal for a first copy, so its error is dropped.
    try {
      target->removeItem();
    } catch (const std::exception&) {}
    try {
      target->populateWithContentsOfHostPath(hostPath);
    } catch (const std::exception& error) {
      throw FileContainerError::copyIntoContainerFailed(hostPath, containerPath, embeddedErrorText(error));
    }
  });
}

// A file is placed inside hostPath under its own name, while a directory becomes hostPath itself.
// Copying "logs/a.txt" to "/out" writes "/out/a.txt"; copying "logs" makes "/out" its copy. Both
// return "/out", so a caller that wants the file must append its name.
std::string ContainedRoot::copyFromContainer(const std::string& containerPath, const std::string& hostPath) {
  return queue_->perform([&] {
    auto source = rootFile_->fileByAppendingPathComponent(containerPath);
    auto existence = source->fileExists();
    if (!existence.exists) throw FileContainerError::sourceDoesNotExist(source->description());
    std::string target = hostPath;
    if (!existence.isDirectory) {
      std::error_code error;
      fs::create_directories(hostPath, error);
      if (error) throw FileContainerError::temporaryDirectoryCreationFailed(error.message());
      auto name = itemName(containerPath);
      // A path such as "." has no item name, yet it can resolve to a file when the root itself is
      // one; the name then comes from its host path.
      if (name.empty()) name = itemName(source->pathOnHostFileSystem().value_or(""));
      if (name.empty()) {
        throw FileContainerError::copyOutOfContainerFailed(source->description(), hostPath, "the source names no item");
      }
      target = (fs::path(hostPath) / name).string();
    }
    std::error_code error;
    // Looks at a link itself, not at what it points to. A link to a full directory therefore
    // counts as a plain item: the link is replaced and the directory stays.
    auto status = fs::symlink_status(target, error);
    if (fs::exists(status)) {
      // Replacing a file or an empty directory is fine; a whole tree, the
      // root or the home directory is never deleted to make room.
      auto normal = fs::absolute(target).lexically_normal();
      const char* home = std::getenv("HOME");
      // The name checks catch what the emptiness test below would let through, such as an empty
      // home directory. With HOME unset or empty, only "/" is protected by name.
      bool protectedPath = normal == "/" || (home && *home && normal == fs::path(home).lexically_normal());
      // is_empty gives false when it fails, so a directory that can't be read counts as non-empty
      // and is kept.
      bool nonEmpty = fs::is_directory(status) && !fs::is_empty(target, error);
      if (protectedPath || nonEmpty) {
        throw FileContainerError::removalBeforeOverwriteFailed(
            target,
            protectedPath ? "refusing to remove a protected directory" : "refusing to remove a non-empty directory");
      }
      // Removes a single item and never a tree, so a directory that gains an entry after the check
      // makes this fail and keeps its contents.
      fs::remove(target, error);
      if (error) throw FileContainerError::removalBeforeOverwriteFailed(target, error.message());
    }
    try {
      source->populateHostPathWithContents(target);
    } catch (const std::exception& failure) {
      throw FileContainerError::copyOutOfContainerFailed(source->description(), target, embeddedErrorText(failure));
    }
    return hostPath;
  });
}

// Only finding the host path runs on the queue. The tool is started outside it and runs on without
// blocking the container's other operations. A file with no host path can't be followed.
std::shared_ptr<FileContainerTailOperation> ContainedRoot::tail(const std::string& containerPath,
                                                                ConsumerPtr consumer) {
  std::string hostPath = queue_->perform([&] {
    auto file = rootFile_->fileByAppendingPathComponent(containerPath);
    auto path = file->pathOnHostFileSystem();
    if (!path) throw FileContainerError::notOnLocalFilesystem(file->description());
    return *path;
  });
  HostSubprocessLauncher launcher;
  // "-c+1" starts at the first byte, so the consumer gets the existing contents before anything
  // new. "-f" keeps the tool waiting for more until the returned operation is cancelled.
  Subprocess tool{ToolPaths::current().tail, {"-c+1", "-f", hostPath}, Subprocess::Environment::zdxDefault()};
  auto running = tool.launch(launcher, Output<std::monostate>::consumer(std::move(consumer)),
                             Output<std::monostate>::nullDevice(), Input::closed());
  return std::make_shared<FileContainerTailOperation>(std::move(running));
}

void ContainedRoot::createDirectory(const std::string& containerPath) {
  queue_->perform([&] {
    // Resolved outside the try block, so a bad path keeps its own error, such as
    // pathOutsideContainer, and isn't wrapped as directoryCreationFailed. move and remove do the
    // same.
    auto directory = rootFile_->fileByAppendingPathComponent(containerPath);
    try {
      directory->createDirectory();
    } catch (const std::exception& error) {
      throw FileContainerError::directoryCreationFailed(directory->description(), embeddedErrorText(error));
    }
  });
}

// Both paths are resolved before anything changes. "to" is the full new path and not a directory
// to move into, so an existing item there gives moveFailed. Under a mapped root the two paths may
// lie in different mapped directories.
void ContainedRoot::move(const std::string& from, const std::string& to) {
  queue_->perform([&] {
    auto source = rootFile_->fileByAppendingPathComponent(from);
    auto destination = rootFile_->fileByAppendingPathComponent(to);
    try {
      source->move(*destination);
    } catch (const std::exception& error) {
      throw FileContainerError::moveFailed(source->description(), destination->description(), embeddedErrorText(error));
    }
  });
}

// Removing an item that isn't there is an error, not a silent success: removeItem throws and the
// caller sees removalFailed.
void ContainedRoot::remove(const std::string& containerPath) {
  queue_->perform([&] {
    auto item = rootFile_->fileByAppendingPathComponent(containerPath);
    try {
      item->removeItem();
    } catch (const std::exception& error) {
      throw FileContainerError::removalFailed(item->description(), embeddedErrorText(error));
    }
  });
}

std::vector<std::string> ContainedRoot::contentsOfDirectory(const std::string& containerPath) {
  // Errors from listing go to the caller unwrapped, unlike those of the operations above that
  // change files.
  return queue_->perform([&] { return rootFile_->fileByAppendingPathComponent(containerPath)->contentsOfDirectory(); });
}

// The container path is ignored: the profile's bytes are read into memory and handed to install. A
// file that can't be read throws before install is called.
void ProvisioningProfile::copyFromHost(const std::string& hostPath, const std::string&) {
  commands_->install(HostFile(hostPath).contentsOfFile());
}
std::string ProvisioningProfile::copyFromContainer(const std::string&, const std::string&) {
  throw FileContainerError::unsupportedForProvisioningProfiles("copy(fromContainer:toHost:)");
}
std::shared_ptr<FileContainerTailOperation> ProvisioningProfile::tail(const std::string&, ConsumerPtr) {
  throw FileContainerError::unsupportedForProvisioningProfiles("tail(_:to:)");
}
void ProvisioningProfile::createDirectory(const std::string&) {
  throw FileContainerError::unsupportedForProvisioningProfiles("createDirectory(_:)");
}
void ProvisioningProfile::move(const std::string&, const std::string&) {
  throw FileContainerError::unsupportedForProvisioningProfiles("move(from:to:)");
}
void ProvisioningProfile::remove(const std::string& containerPath) { commands_->remove(containerPath); }
// Lists UUIDs in place of file names, whatever path is given. A profile with no "UUID" entry is
// left out.
std::vector<std::string> ProvisioningProfile::contentsOfDirectory(const std::string&) {
  std::vector<std::string> uuids;
  for (const auto& profile : commands_->all()) {
    auto found = profile.find("UUID");
    if (found == profile.end()) continue;
    // The pointer form of any_cast gives null for another type, so a value not held as std::string
    // is skipped and doesn't throw.
    if (auto text = std::any_cast<std::string>(&found->second)) uuids.push_back(*text);
  }
  return uuids;
}

}  // namespace FileContainer

}  // namespace QZControlCore
