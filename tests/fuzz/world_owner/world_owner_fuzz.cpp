// World::openOwner on untrusted owner files: it answers a pidfd, no owner
// or an error that names the file, and never anything else.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "platform/World.hpp"

using plaxon::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A scratch world of its own for each input, removed before the next.
  char pattern[] = "/tmp/world-owner-fuzz.XXXXXX";
  const char* root = ::mkdtemp(pattern);
  check(root != nullptr, "a scratch world");
  const simplat::World scratch(root);
  {
    std::ofstream out(scratch.ownerFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    check(static_cast<bool>(out), "the owner file written");
  }
  try {
    auto owner = scratch.openOwner();
    check(owner.has_value(), "a world with an owner file has an owner or an error");
    check(*owner >= 0, "the owner is a pidfd");
    ::close(*owner);
  } catch (const std::runtime_error& refused) {
    check(std::string(refused.what()).find(scratch.ownerFile()) != std::string::npos, "the error names the file");
  }
  ::unlink(scratch.ownerFile().c_str());
  ::rmdir(root);
  return 0;
}
