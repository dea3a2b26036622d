// File containers: operations on paths relative to a root, for one file area
// of a target. ContainedFile is one item (HostFile: a host path;
// MappedHostFile: a virtual root of named host directories); ContainedRoot
// runs every operation on its serial queue. Paths never leave their root:
// they are normalised, and a ".." that climbs above the root is refused.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/io/DataConsumer.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/subprocess/RunningSubprocess.hpp"

namespace QZControlCore {

// Gives callers one way to copy, list, move, delete and follow files in a target's storage areas.
// A FileCommands method lends an AsyncFileContainer to a callback, which works through that
// interface alone. ContainedRoot answers from a root ContainedFile and a queue: a path is resolved
// to a child item, and the item does the work. ProvisioningProfile answers from a
// ProvisioningProfileCommands object instead, with no file tree behind it. Operations return plain
// values or nothing, so failures travel as exceptions, with FileContainerError telling the cases
// apart.
struct FileContainerKind {
  std::string rawValue;
  // Compares rawValue alone, so a kind built at run time from the same text equals the constant.
  friend bool operator==(const FileContainerKind&, const FileContainerKind&) = default;
  // The struct is still incomplete here, so these are declarations only; a new name also needs a
  // definition in one source file.
  static const FileContainerKind application, auxillary, crashes, diskImages, group, mdmProfiles, media,
      provisioningProfiles, root, springboardIcons, symbols, wallpaper, xctest, dylib, dsym, framework;
};

// The constructor is private, so an error is made through a factory, which keeps the kind, the
// message and the text form in step. Code that reacts to a failure should test kind() and not the
// wording.
class FileContainerError : public ControlCoreError {
 public:
  // Each case shares its name with one static factory below; a new case needs both.
  enum class Kind {
    copyIntoContainerFailed,
    sourceDoesNotExist,
    temporaryDirectoryCreationFailed,
    removalBeforeOverwriteFailed,
    copyOutOfContainerFailed,
    notOnLocalFilesystem,
    directoryCreationFailed,
    moveFailed,
    removalFailed,
    unsupportedForProvisioningProfiles,
    destinationNotOnHostFilesystem,
    unsupportedOnVirtualRoot,
    invalidRootPath,
    movingUnsupportedOnVirtualRoot,
    pathOutsideContainer
  };
  // The cause is passed as text, not as an exception; embeddedErrorText gives the text form of a
  // caught one.
  static FileContainerError copyIntoContainerFailed(const std::string& source, const std::string& destination,
                                                    const std::string& e);
  static FileContainerError sourceDoesNotExist(const std::string& source);
  static FileContainerError temporaryDirectoryCreationFailed(const std::string& e);
  static FileContainerError removalBeforeOverwriteFailed(const std::string& path, const std::string& e);
  static FileContainerError copyOutOfContainerFailed(const std::string& source, const std::string& destination,
                                                     const std::string& e);
  static FileContainerError notOnLocalFilesystem(const std::string& file);
  static FileContainerError directoryCreationFailed(const std::string& directory, const std::string& e);
  static FileContainerError moveFailed(const std::string& source, const std::string& destination, const std::string& e);
  static FileContainerError removalFailed(const std::string& path, const std::string& e);
  static FileContainerError unsupportedForProvisioningProfiles(const std::string& operation);
  static FileContainerError destinationNotOnHostFilesystem(const std::string& destination);
  static FileContainerError unsupportedOnVirtualRoot(const std::string& operation);
  static FileContainerError invalidRootPath(const std::string& component, const std::vector<std::string>& available);
  static FileContainerError movingUnsupportedOnVirtualRoot();
  /// A container path whose ".." components climb above the container root.
  static FileContainerError pathOutsideContainer(const std::string& path, const std::string& root);

  Kind kind() const { return kind_; }
  /// The case name with its labelled payload, as wrapping errors embed it.
  const std::string& defaultTextForm() const { return textForm_; }

 private:
  // The readable message goes to the base class, while textForm is kept here for errors that wrap
  // this one.
  FileContainerError(Kind kind, std::string text, std::string textForm)
      : ControlCoreError(std::move(text)), kind_(kind), textForm_(std::move(textForm)) {}
  Kind kind_;
  std::string textForm_;
};

/// The text form of an error embedded in a wrapping error's text.
std::string embeddedErrorText(const std::exception& error);

// A handle to a place, not proof that something is there: fileExists() has to be asked. The
// operations are const because they change the file system and leave the handle as it was.
class ContainedFile {
 public:
  virtual ~ContainedFile() = default;
  virtual void removeItem() const = 0;
  virtual std::vector<std::string> contentsOfDirectory() const = 0;
  virtual Data contentsOfFile() const = 0;
  virtual void createDirectory() const = 0;
  // Read isDirectory only when exists is true. The answer describes the moment of the call, and
  // another process may change the item afterwards.
  struct Existence {
    bool exists;
    bool isDirectory;
  };
  virtual Existence fileExists() const = 0;
  // The destination may be of another implementation, so its host path has to be asked for through
  // pathOnHostFileSystem(), which is empty for a mapped root.
  virtual void move(const ContainedFile& destination) const = 0;
  // Here hostPath is the source and this item the destination; populateHostPathWithContents goes
  // the other way.
  virtual void populateWithContentsOfHostPath(const std::string& hostPath) const = 0;
  virtual void populateHostPathWithContents(const std::string& hostPath) const = 0;
  /// The item `path` names below this one; a path that climbs above this
  /// item is refused with pathOutsideContainer.
  virtual std::shared_ptr<ContainedFile> fileByAppendingPathComponent(const std::string& path) const = 0;
  // In both implementations below exactly one of this and pathMapping() holds a value, which tells
  // a real host item from a virtual root.
  virtual std::optional<std::string> pathOnHostFileSystem() const = 0;
  virtual std::optional<std::map<std::string, std::string>> pathMapping() const = 0;
  virtual std::string description() const = 0;
};
using ContainedFilePtr = std::shared_ptr<ContainedFile>;

class HostFile final : public ContainedFile {
 public:
  // Stores the text without touching the disk, so a path that does not exist is accepted. In the
  // initialiser the outer name is the member and the inner one the parameter.
  explicit HostFile(std::string path) : path(std::move(path)) {}
  // Const, so a handle cannot be pointed elsewhere after construction; another path needs another
  // HostFile.
  const std::string path;
  void removeItem() const override;
  std::vector<std::string> contentsOfDirectory() const override;
  Data contentsOfFile() const override;
  void createDirectory() const override;
  Existence fileExists() const override;
  void move(const ContainedFile& destination) const override;
  void populateWithContentsOfHostPath(const std::string& hostPath) const override;
  void populateHostPathWithContents(const std::string& hostPath) const override;
  ContainedFilePtr fileByAppendingPathComponent(const std::string& path) const override;
  // Returned whether or not anything exists there: HostFile("/tmp/a") yields "/tmp/a" even before
  // that item is created.
  std::optional<std::string> pathOnHostFileSystem() const override { return path; }
  std::optional<std::map<std::string, std::string>> pathMapping() const override { return std::nullopt; }
  std::string description() const override { return "Host File " + path; }
};

class MappedHostFile final : public ContainedFile {
 public:
  explicit MappedHostFile(std::map<std::string, std::string> mappingPaths) : mappingPaths(std::move(mappingPaths)) {}
  // Maps each visible name to its host directory. As a std::map it holds a name once and iterates
  // in sorted order.
  const std::map<std::string, std::string> mappingPaths;
  void removeItem() const override;
  std::vector<std::string> contentsOfDirectory() const override;
  Data contentsOfFile() const override;
  void createDirectory() const override;
  // Answers without looking at mappingPaths, so false here does not mean that the mapping is
  // empty.
  Existence fileExists() const override { return {false, false}; }
  void move(const ContainedFile& destination) const override;
  void populateWithContentsOfHostPath(const std::string& hostPath) const override;
  void populateHostPathWithContents(const std::string& hostPath) const override;
  ContainedFilePtr fileByAppendingPathComponent(const std::string& path) const override;
  std::optional<std::string> pathOnHostFileSystem() const override { return std::nullopt; }
  // Hands out a copy. An empty mapping still gives an optional that holds a value, so test the
  // optional and not the size to recognise a virtual root.
  std::optional<std::map<std::string, std::string>> pathMapping() const override { return mappingPaths; }
  std::string description() const override;
};

/// A running `tail -f` of a container file.
class FileContainerTailOperation {
 public:
  // Takes over a process that was already started. No destructor here calls cancel(), so whoever
  // wants the tail stopped must call it before letting go of the handle.
  explicit FileContainerTailOperation(RunningSubprocess running) : running_(std::move(running)) {}
  /// SIGTERM, then SIGKILL after 1.0 second; never fails.
  void cancel() const;
  // The system may reuse this number once the process has ended and been reaped, so do not signal
  // it later on the strength of a stored copy.
  pid_t processIdentifier() const { return running_.processIdentifier; }

 private:
  RunningSubprocess running_;
};

class AsyncFileContainer {
 public:
  virtual ~AsyncFileContainer() = default;
  // Arguments run source first, then destination, so the host path comes first here and second in
  // copyFromContainer. Both are strings, and the compiler will not notice a swap.
  virtual void copyFromHost(const std::string& hostPath, const std::string& containerPath) = 0;
  /// Returns `hostPath`.
  virtual std::string copyFromContainer(const std::string& containerPath, const std::string& hostPath) = 0;
  // Returns while the tail is still running, so output can reach the consumer after this call; the
  // handle is the means to end it.
  virtual std::shared_ptr<FileContainerTailOperation> tail(const std::string& containerPath, ConsumerPtr consumer) = 0;
  virtual void createDirectory(const std::string& containerPath) = 0;
  virtual void move(const std::string& from, const std::string& to) = 0;
  virtual void remove(const std::string& containerPath) = 0;
  virtual std::vector<std::string> contentsOfDirectory(const std::string& containerPath) = 0;
  // By default a container reports neither a host path nor a mapping. ProvisioningProfile keeps
  // both defaults, while ContainedRoot passes on the answers of its root item.
  virtual std::optional<std::string> pathOnHostFileSystem() const { return std::nullopt; }
  virtual std::optional<std::map<std::string, std::string>> pathMapping() const { return std::nullopt; }
};

/// A target's provisioning-profile operations; dictionaries hold plist-like values.
class ProvisioningProfileCommands {
 public:
  using Dictionary = std::map<std::string, std::any>;
  virtual ~ProvisioningProfileCommands() = default;
  // Values are std::any, so a reader must any_cast to the exact stored type; the reference form
  // throws std::bad_any_cast on a mismatch.
  virtual std::vector<Dictionary> all() = 0;
  // Takes the bytes of the profile, not a path to it.
  virtual Dictionary install(const Data& profile) = 0;
  virtual Dictionary remove(const std::string& uuid) = 0;
};

namespace FileContainer {

class ContainedRoot final : public AsyncFileContainer {
 public:
  explicit ContainedRoot(const std::string& basePath);
  explicit ContainedRoot(std::map<std::string, std::string> pathMapping);
  // The root must not be null, since the two accessors below dereference it unchecked. Containers
  // given the same queue also take turns with each other, not just within themselves.
  ContainedRoot(ContainedFilePtr rootFile, QueuePtr queue) : rootFile_(std::move(rootFile)), queue_(std::move(queue)) {}

  void copyFromHost(const std::string& hostPath, const std::string& containerPath) override;
  /// Refuses to delete "/", the home directory or a non-empty directory at
  /// the host target (removalBeforeOverwriteFailed).
  std::string copyFromContainer(const std::string& containerPath, const std::string& hostPath) override;
  std::shared_ptr<FileContainerTailOperation> tail(const std::string& containerPath, ConsumerPtr consumer) override;
  void createDirectory(const std::string& containerPath) override;
  void move(const std::string& from, const std::string& to) override;
  void remove(const std::string& containerPath) override;
  std::vector<std::string> contentsOfDirectory(const std::string& containerPath) override;
  // Asks the root item directly on the calling thread, without going through queue_; HostFile and
  // MappedHostFile answer from const members.
  std::optional<std::string> pathOnHostFileSystem() const override { return rootFile_->pathOnHostFileSystem(); }
  std::optional<std::map<std::string, std::string>> pathMapping() const override { return rootFile_->pathMapping(); }

 private:
  ContainedFilePtr rootFile_;
  QueuePtr queue_;
};

// Works on installed profiles instead of files. Its commands object can list, install and remove,
// but has nothing for directories, moves or tailing; unsupportedForProvisioningProfiles is the
// error for such operations.
class ProvisioningProfile final : public AsyncFileContainer {
 public:
  explicit ProvisioningProfile(std::shared_ptr<ProvisioningProfileCommands> commands)
      : commands_(std::move(commands)) {}
  void copyFromHost(const std::string& hostPath, const std::string& containerPath) override;
  std::string copyFromContainer(const std::string&, const std::string&) override;
  std::shared_ptr<FileContainerTailOperation> tail(const std::string&, ConsumerPtr) override;
  void createDirectory(const std::string&) override;
  void move(const std::string&, const std::string&) override;
  void remove(const std::string& containerPath) override;
  std::vector<std::string> contentsOfDirectory(const std::string& containerPath) override;

 private:
  // Shared ownership keeps the commands object alive for as long as this container exists.
  std::shared_ptr<ProvisioningProfileCommands> commands_;
};

}  // namespace FileContainer

/// A target's file areas; each runs `body` with a container for one area.
class FileCommands {
 public:
  using Body = std::function<void(AsyncFileContainer&)>;
  virtual ~FileCommands() = default;
  // The body borrows the container by reference and should not keep its address after returning.
  // Body returns void, so results have to leave through captured variables.
  virtual void withContainerApplication(const std::string& bundleID, const Body& body) = 0;
  virtual void withAuxiliary(const Body& body) = 0;
  virtual void withApplicationContainers(const Body& body) = 0;
  virtual void withGroupContainers(const Body& body) = 0;
  virtual void withRootFilesystem(const Body& body) = 0;
  virtual void withMediaDirectory(const Body& body) = 0;
  // The body sees only the AsyncFileContainer interface, so it must be ready for operations that
  // this kind of area refuses.
  virtual void withProvisioningProfiles(const Body& body) = 0;
  virtual void withMDMProfiles(const Body& body) = 0;
  virtual void withSpringboardIconLayout(const Body& body) = 0;
  virtual void withWallpaper(const Body& body) = 0;
  virtual void withDiskImages(const Body& body) = 0;
  virtual void withSymbols(const Body& body) = 0;
};

}  // namespace QZControlCore
