// Scratch directories below a private root, <TMPDIR>/ZDX/<UUID>, created
// with the instance; every directory handed out is a fresh UUID-named child.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/logging/ControlCoreLogger.hpp"
#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

class TemporaryDirectoryError : public ControlCoreError {
 public:
  TemporaryDirectoryError(const std::filesystem::path& directory, std::string underlying);
  const std::string& underlying() const { return underlying_; }

 private:
  std::string underlying_;
};

class TemporaryDirectory {
 public:
  /// Creates the root; a failure is logged, not raised.
  explicit TemporaryDirectory(LoggerPtr logger);

  const LoggerPtr& logger() const { return logger_; }
  const std::filesystem::path& rootTemporaryDirectory() const { return root_; }

  /// A new child, created (a failure is only logged).
  std::filesystem::path temporaryDirectory() const;
  /// A new child's path; nothing is created.
  std::filesystem::path ephemeralTemporaryDirectory() const;

  /// Runs `body` in a new child directory and removes it afterwards, whether
  /// the body returned or threw. Throws TemporaryDirectoryError when the
  /// directory cannot be created (the body is then not run).
  template <class Body>
  auto withTemporaryDirectory(Body&& body) const -> std::invoke_result_t<Body, const std::filesystem::path&> {
    auto directory = createScoped();
    struct Remover {
      const TemporaryDirectory& owner;
      std::filesystem::path directory;
      ~Remover() { owner.removeScoped(directory); }
    } remover{*this, directory};
    return body(directory);
  }

  /// The single item of every entry of `directory`. Throws StorageUtilsError.
  std::vector<std::filesystem::path> files(const std::filesystem::path& directory) const;
  /// Removes the root; failures are logged.
  void cleanOnExit() const;

 private:
  std::filesystem::path createScoped() const;
  void removeScoped(const std::filesystem::path& directory) const;
  LoggerPtr logger_;
  std::filesystem::path root_;
};

}  // namespace QZControlCore
