// The binary property-list reader on untrusted bytes: a list that reads
// writes back to bytes that read to a value that writes the same bytes.
#include <cstdint>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "platform/plist/BinaryPropertyList.hpp"

using plaxon::fuzz::check;
namespace bplist = simplat::BinaryPropertyList;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  auto read = bplist::read(bytes);
  check(read.value.has_value() != !read.error.empty(), "a value or a reason");
  if (!read.value) return 0;
  const auto once = bplist::write(*read.value);
  auto back = bplist::read(once);
  check(back.value.has_value(), "a written list reads");
  // Compared as written bytes: a real that is NaN equals nothing.
  check(bplist::write(*back.value) == once, "property list round trip");
  return 0;
}
