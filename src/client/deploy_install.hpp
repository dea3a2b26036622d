// The install step of a remote deploy: choose the files to send (a prebuilt
// pair from --bin, the bundled binaries for the host's target beside this
// machine's daemon, this build's programs when the host's target is this
// machine's, or else a cross-build), copy each beside the remote
// daemon under its installed name plus ".new", and run the one line that
// swaps them into place together.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace plaxon::client {

struct InstallRequest {
  std::string host;
  std::optional<std::filesystem::path> bin;
  std::optional<std::string> target;
  bool client_only = false;
};

struct InstallFlags {
  bool daemon_installed = false;
  bool client_installed = false;
  bool client_replaced = false;
};

struct FilesToSend {
  std::filesystem::path daemon;
  std::optional<std::filesystem::path> client;
  std::optional<std::filesystem::path> helper;
};

/// The bundled binaries for `triple` found beside `local_daemon` (this
/// machine's daemon binary), if any. Errors: a bundled daemon without its
/// client, "resolving this executable".
Result<std::optional<FilesToSend>> bundled_files(const std::filesystem::path& local_daemon, const std::string& triple);

Result<InstallFlags> install_on_remote(const InstallRequest& request);

}  // namespace plaxon::client
