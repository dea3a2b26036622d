// What a fuzz target checks beyond "no crash": a failed check names itself
// on standard error and aborts, which the fuzzer records as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace plaxon::fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace plaxon::fuzz
