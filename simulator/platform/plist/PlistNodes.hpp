// Property lists as libplist trees, for the code that edits them with
// libplist: a binary list is read by the bounded reader of
// BinaryPropertyList.hpp (libplist 2.2 asserts on some hostile binary
// lists) and refused as it refuses; the XML form goes to libplist.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/plist/BinaryPropertyList.hpp"

namespace simplat::PlistNodes {

/// The tree of the list (the caller frees it with plist_free); null when
/// it cannot be read, or when a binary list holds a text with a NUL, which
/// libplist's strings and keys cannot carry.
plist_t read(const char* bytes, std::size_t size, std::string* error = nullptr);
inline plist_t read(const std::string& bytes, std::string* error = nullptr) {
  return read(bytes.data(), bytes.size(), error);
}

/// A date node of any value (libplist's own constructor takes whole seconds
/// as 32 bits).
plist_t date(const PlistDate& value);
/// An integer node above the signed 64-bit range that libplist writes as
/// such (its own constructor makes one that it writes as negative).
plist_t unsignedInteger(const PlistUnsigned& value);
/// Whether an integer node holds a value above the signed 64-bit range (a
/// 16-byte integer); plist_get_uint_val gives its bits either way.
bool isUnsignedInteger(plist_t node);

}  // namespace simplat::PlistNodes
