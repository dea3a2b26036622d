// The platform's name registry: which frameworks exist (platform.json),
// which classes, selectors and symbols each one brings, and which of them
// are loaded in this process. Faults (faults.json) remove frameworks,
// classes, selectors and symbols, so every "missing" path of the callers can
// be reached. The registry is also the FrameworkPlatform that QZControlCore's
// WeakFramework loads through: a framework is opened by its path inside the
// world and its classes become visible once it is loaded.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "QZControlCore/runtime/WeakFramework.hpp"
#include "platform/World.hpp"

namespace simplat {

class Registry final : public QZControlCore::FrameworkPlatform {
 public:
  /// The process's registry over World::current(). Its first use points
  /// the host-path table (the Xcode selection link) into the world.
  static std::shared_ptr<Registry> shared();

  bool classExists(const std::string& className) override;
  std::optional<std::string> bundlePathForClass(const std::string& className) override;
  bool bundleExists(const std::string& path) override;
  void loadBundle(const std::string& path) override;
  std::string userName() override;

  /// The class exists and answers the selector ("+name" class message,
  /// "-name" instance message).
  bool respondsTo(const std::string& className, const std::string& selector);
  bool symbolExists(const std::string& symbol);

  /// The framework's directory inside the world.
  std::string frameworkHostPath(const std::string& frameworkName) const;

 private:
  std::optional<std::string> frameworkOfClass(const std::string& className) const;
  bool frameworkAvailable(const std::string& frameworkName) const;
  std::mutex lock_;
  std::set<std::string> loaded_;
};

}  // namespace simplat
