// BinaryDescriptor: one Mach-O file on the host (name, architectures, build
// UUID, path) read from its headers. Thin files in both byte orders and fat
// files are understood; every read is bounds-checked, so truncated or odd
// files give fewer facts, never an out-of-bounds read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "QZControlCore/target/Architecture.hpp"

namespace QZControlCore {

class BinaryDescriptorError : public ControlCoreError {
 public:
  enum class Kind { binaryMissing, binaryUnreadable, magicUnrecognized };
  static BinaryDescriptorError binaryMissing(const std::string& path);
  static BinaryDescriptorError binaryUnreadable(const std::string& path);
  static BinaryDescriptorError magicUnrecognized(std::uint32_t magic, const std::string& path);
  Kind kind() const { return kind_; }

 private:
  BinaryDescriptorError(Kind kind, std::string text) : ControlCoreError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

using BinaryUuid = std::array<std::uint8_t, 16>;

namespace MachO {
/// Facts read from the bytes of a Mach-O file. Throws magicUnrecognized
/// (with `path` in the text) for bytes that are neither thin nor fat.
std::vector<BinaryArchitecture> architectures(const std::uint8_t* data, std::size_t size, const std::string& path);
std::optional<BinaryUuid> uuid(const std::uint8_t* data, std::size_t size, const std::string& path);
std::vector<std::string> rpaths(const std::uint8_t* data, std::size_t size, const std::string& path);
}  // namespace MachO

class BinaryDescriptor {
 public:
  /// Reads the file. Throws BinaryDescriptorError.
  explicit BinaryDescriptor(const std::string& path);
  BinaryDescriptor(std::string name, std::set<BinaryArchitecture> architectures, std::optional<BinaryUuid> uuid,
                   std::string path)
      : name_(std::move(name)), architectures_(std::move(architectures)), uuid_(uuid), path_(std::move(path)) {}

  const std::string& name() const { return name_; }
  const std::set<BinaryArchitecture>& architectures() const { return architectures_; }
  const std::optional<BinaryUuid>& uuid() const { return uuid_; }
  const std::string& path() const { return path_; }

  /// The LC_RPATH entries in load-command order (first slice of a fat file);
  /// reads the file again. Throws BinaryDescriptorError.
  std::vector<std::string> rpaths() const;
  std::string description() const;

  /// Name, path and architectures; the UUID takes no part.
  friend bool operator==(const BinaryDescriptor& a, const BinaryDescriptor& b) {
    return a.name_ == b.name_ && a.path_ == b.path_ && a.architectures_ == b.architectures_;
  }
  std::size_t hash() const;

 private:
  std::string name_;
  std::set<BinaryArchitecture> architectures_;
  std::optional<BinaryUuid> uuid_;
  std::string path_;
};

}  // namespace QZControlCore
