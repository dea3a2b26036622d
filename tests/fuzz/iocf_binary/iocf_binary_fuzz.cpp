// IOKit's binary property-list form of a flat dictionary, as a HID vendor
// event carries it to simdeviced. A dictionary that reads serialises to
// bytes that read to the same dictionary and serialise the same again; its
// keys are C strings (no NUL inside); the bytes read are the input's own
// (no more than it holds).
#include <cstdint>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "platform/IOKit.hpp"

using plaxon::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const auto read = simplat::IOCFUnserializeBinary(bytes);
  if (!read) return 0;
  for (const auto& [key, value] : *read) check(key.find('\0') == std::string::npos, "a key is a C string");
  const auto written = simplat::IOCFSerialize(*read, simplat::kIOCFSerializeToBinary);
  check(written.has_value(), "a dictionary that reads serialises");
  check(written->size() <= bytes.size(), "what reads is no larger written");
  const auto again = simplat::IOCFUnserializeBinary(*written);
  check(again == read, "serialised, it reads the same");
  check(simplat::IOCFSerialize(*again, simplat::kIOCFSerializeToBinary) == written, "and serialises the same");
  return 0;
}
