// Property lists as libplist trees, for the code that edits them with
// libplist: a binary list is read by the bounded reader of
// BinaryPropertyList.hpp (libplist 2.2 asserts on some hostile binary
// lists, a dictionary key holding a NUL among them) and refused as it
// refuses; the XML form goes to libplist.
#pragma once

#include <plist/plist.h>

#include <cstddef>
#include <string>

namespace simplat::PlistNodes {

/// The tree of the list (the caller frees it with plist_free); null when
/// it cannot be read, or when a binary list holds a text with a NUL, which
/// libplist's strings and keys cannot carry.
plist_t read(const char* bytes, std::size_t size, std::string* error = nullptr);
inline plist_t read(const std::string& bytes, std::string* error = nullptr) {
  return read(bytes.data(), bytes.size(), error);
}

}  // namespace simplat::PlistNodes
