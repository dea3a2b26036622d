// The live command-line entries: each calls its service without an output
// collector (the service prints its own results), and "repl" loads a shim
// library from the guest's resources directory and hands the process to it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>

#include "Venmoor/Support/AccessibilityService.hpp"
#include "Venmoor/Support/CommandLine.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace fs = std::filesystem;

std::int32_t CommandLineServices::contacts(const std::string& action) { return contactsAction(action, nullptr); }

std::int32_t CommandLineServices::health(const std::string& action, const std::optional<std::string>& bundleID,
                                         const std::vector<std::string>& typeIDs) {
  try {
    return healthAction(action, bundleID, typeIDs, nullptr);
  } catch (const std::exception&) {
    return 1;
  }
}

std::int32_t CommandLineServices::deliveredNotifications(const std::string& action,
                                                         const std::optional<std::string>& bundleID) {
  return deliveredNotificationsAction(action, bundleID, deliveredNotificationsDirectory_,
                                      deliveredNotificationsTimeout_, nullptr);
}

std::int32_t CommandLineServices::dns(const std::string& action, const std::vector<std::string>& arguments) {
  return networkConfigurationAction(NetworkConfigurationKind::dns, action, arguments, nullptr);
}

std::int32_t CommandLineServices::dynamicStore(const std::string& action, const std::vector<std::string>& arguments) {
  auto readStandardInput = [] {
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  };
  return dynamicStoreAction(action, arguments, readStandardInput, nullptr);
}

std::int32_t CommandLineServices::photos(const std::string& action) { return photoLibraryAction(action, nullptr); }

std::int32_t CommandLineServices::notifications(const std::string& action, const std::optional<std::string>& bundleID) {
  return notificationSettingsAction(action, bundleID, nullptr).value_or(1);
}

std::int32_t CommandLineServices::privacy(const std::string& action, const std::vector<std::string>& arguments) {
  return privacyAction(action, arguments);
}

std::int32_t CommandLineServices::proxy(const std::string& action, const std::vector<std::string>& arguments) {
  return networkConfigurationAction(NetworkConfigurationKind::proxy, action, arguments, nullptr);
}

std::int32_t CommandLineServices::accessibility(const std::string& action, const std::vector<std::string>& arguments) {
  auto writeLine = [](std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) return false;
    if (std::fputc('\n', stdout) == EOF) return false;
    return std::fflush(stdout) == 0;
  };
  return AccessibilityService::handleAction(action, arguments, writeLine);
}

std::int32_t CommandLineServices::orientation(const std::string& action, const std::vector<std::string>& arguments) {
  return orientationAction(action, arguments);
}

namespace {

std::optional<fs::path> resourcesDirectory() {
  std::error_code error;
  auto program = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto directory = fs::canonical(program.parent_path(), error);
  if (error) return std::nullopt;
  return directory;
}

/// Opens a library that may run in this process: a real path inside the
/// guest's resources directory, a regular file owned by this user that
/// neither group nor others may write. The descriptor is what gets loaded,
/// so the checked file is the loaded file. Nothing (and `reason`) otherwise.
std::optional<int> openTrustedLibrary(const std::string& path, std::string& reason) {
  auto resources = resourcesDirectory();
  if (!resources) {
    reason = "the guest's resources directory is unknown";
    return std::nullopt;
  }
  std::error_code error;
  auto real = fs::canonical(path, error);
  if (error) {
    reason = error.message();
    return std::nullopt;
  }
  auto relative = real.lexically_relative(*resources);
  if (relative.empty() || *relative.begin() == "..") {
    reason = "not inside the guest's resources directory " + resources->string();
    return std::nullopt;
  }
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    reason = std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & (S_IWGRP | S_IWOTH))) {
    ::close(fd);
    reason = "not a regular file of this user that only its owner may write";
    return std::nullopt;
  }
  return fd;
}

/// dlopen of a checked library; the handle, or nothing with the loader's or
/// the check's text.
void* loadLibrary(const std::string& path, std::string& reason) {
  auto fd = openTrustedLibrary(path, reason);
  if (!fd) return nullptr;
  // The loader knows a library by the name it was opened under; the
  // descriptor of a loaded library stays open so that no later library is
  // opened under the same /proc/self/fd name and taken for it.
  auto handle = ::dlopen(("/proc/self/fd/" + std::to_string(*fd)).c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    ::close(*fd);
    const char* text = ::dlerror();
    reason = text ? text : "(null)";
  }
  return handle;
}

}  // namespace

std::int32_t CommandLineServices::repl(const std::optional<std::string>& argument, const std::string& libraryPath,
                                       const std::vector<std::string>& additionalLibraryPaths) {
  std::string reason;
  void* shim = loadLibrary(libraryPath, reason);
  if (!shim) {
    VenmoorPlatform::systemLog("Failed to load the shim at " + libraryPath + ": " + reason);
    return 1;
  }
  for (const auto& path : additionalLibraryPaths) {
    if (!loadLibrary(path, reason)) {
      VenmoorPlatform::systemLog("Failed to load " + path + ": " + reason);
      return 1;
    }
  }
  ::dlerror();
  void* symbol = ::dlsym(shim, "QZReplServeSocket");
  if (!symbol) {
    const char* text = ::dlerror();
    VenmoorPlatform::systemLog(std::string("The shim is missing QZReplServeSocket: ") + (text ? text : "(null)"));
    return 1;
  }
  // QZReplServeSocket(const char* argument, const char* const* extra, int count)
  using Entry = int (*)(const char*, const char* const*, int);
  const char* const noArguments[] = {nullptr};
  return reinterpret_cast<Entry>(symbol)(argument ? argument->c_str() : nullptr, noArguments, 0);
}

}  // namespace VenmoorSupport
