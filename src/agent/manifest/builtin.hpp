// The seventeen manifests carried inside the executable, in their stored
// order (the order in which the catalogue reads them).
#pragma once

#include <span>
#include <string_view>

namespace plaxon::agent {

struct BuiltinManifest {
  std::string_view file;  // stored file name, named in log lines
  std::string_view text;  // the manifest JSON
};

std::span<const BuiltinManifest> builtin_manifests();

}  // namespace plaxon::agent
