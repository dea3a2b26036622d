// SimulatorMediaCommands: photos, videos and contact cards from host files
// added to a booted simulator's media library and address book through
// CoreSimulator's add-media call. A file's type comes from its extension
// (the content type the host reports for it; an unreadable file has none),
// and the whole list is checked before anything is added: pictures and
// movies go in one call, in input order, then the contact cards in another.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorMediaError : public SimulatorControlError {
 public:
  enum class Kind { unknownMediaPaths, addMediaFailed, addContactsFailed, noMediaProvided };
  static SimulatorMediaError unknownMediaPaths(const std::vector<std::string>& paths);
  static SimulatorMediaError addMediaFailed(const std::vector<std::string>& paths, const std::string& underlying);
  static SimulatorMediaError addContactsFailed(const std::vector<std::string>& paths, const std::string& underlying);
  static SimulatorMediaError noMediaProvided();
  Kind kind() const { return kind_; }
  /// The error of the platform call, when there was one.
  const std::string& underlying() const { return underlying_; }

 private:
  SimulatorMediaError(Kind kind, std::string text, std::string underlying = {})
      : SimulatorControlError(std::move(text)), kind_(kind), underlying_(std::move(underlying)) {}
  Kind kind_;
  std::string underlying_;
};

class SimulatorMediaCommands {
 public:
  explicit SimulatorMediaCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  /// Adds the files (host paths).
  void upload(const std::vector<std::string>& paths) const;

  /// The uniform type of a file: its extension's type, none for a file that
  /// cannot be read or an unknown extension.
  static std::optional<std::string> contentType(const std::string& path);
  /// Whether `type` is `target` or one of its kinds (any image type
  /// conforms to "public.image", any movie type to "public.movie").
  static bool conforms(const std::string& type, const std::string& target);

 private:
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl
