// IOKit's property-list serialisation, as far as the HID reports need it:
// IOCFSerialize with kIOCFSerializeToBinary of a flat dictionary whose values
// are strings, integers, booleans or data, and the reverse for the device
// side. Binary form: the signature word 0xD3, then one 32-bit word per
// object (type in bits 24-30, length in bits 0-23, bit 31 on the last object
// of a collection) followed by its bytes padded to 4: dictionaries (length:
// entries) alternate symbol keys (NUL-terminated) and values; numbers carry
// their bit width and 8 bytes; strings their bytes; booleans their value in
// the length field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace simplat {

using IOPropertyValue = std::variant<std::string, std::int64_t, bool, std::vector<std::uint8_t>, double>;
using IOPropertyDictionary = std::map<std::string, IOPropertyValue>;

inline constexpr unsigned kIOCFSerializeToBinary = 1;

/// Nothing when a value cannot be serialised (a number that is not a whole
/// 64-bit integer) or the option is not the binary one.
std::optional<std::vector<std::uint8_t>> IOCFSerialize(const IOPropertyDictionary& dictionary, unsigned options);
/// Nothing for bytes that are not one serialised flat dictionary.
std::optional<IOPropertyDictionary> IOCFUnserializeBinary(const std::vector<std::uint8_t>& bytes);

}  // namespace simplat
