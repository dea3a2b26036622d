// The client program beside the running daemon (see product.hpp).
#include "paths/product.hpp"

namespace plaxon::paths {

namespace fs = std::filesystem;

std::optional<fs::path> locate_product_binaries(std::string_view argv0) {
  fs::path self;
  std::error_code ec;
  if (!argv0.empty() && fs::path(argv0).is_absolute())
    self = fs::path(argv0);
  else
    self = fs::read_symlink("/proc/self/exe", ec);
  // An absolute argv0 leaves ec clear, so this one test serves both sources.
  if (ec || self.empty() || !self.has_parent_path()) return std::nullopt;
  const fs::path client = self.parent_path() / "plaxon";
  // A failed lookup also answers false. For example, /opt/bin/plaxond leads to /opt/bin/plaxon.
  if (!fs::is_regular_file(client, ec)) return std::nullopt;
  return client;
}

}  // namespace plaxon::paths
