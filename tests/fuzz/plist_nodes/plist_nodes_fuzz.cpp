// Binary property lists through PlistNodes::read and through libplist's own
// parser: a list that one reads, the other reads to the same tree, but for
// what the bounded reader refuses on purpose (below) and a UTF-16 text of no
// characters, which libplist 2.2 refuses. libplist asserts on some hostile
// lists, so a list the bounded reader refuses goes to it in a child process.
#include <plist/plist.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/plist/PlistNodes.hpp"

using plaxon::fuzz::check;
using simplat::PlistValue;

namespace {

using Node = std::unique_ptr<void, void (*)(plist_t)>;

const char* const nulText = "the property list holds a text with a NUL character";

bool holdsNul(const PlistValue& value) {
  if (auto* text = value.string()) return text->find('\0') != std::string::npos;
  if (auto* array = value.array()) {
    for (const auto& item : *array)
      if (holdsNul(item)) return true;
  }
  if (auto* dictionary = value.dictionary()) {
    for (const auto& [key, item] : *dictionary)
      if (key.find('\0') != std::string::npos || holdsNul(item)) return true;
  }
  return false;
}

// Refusals of lists that libplist may read but no program writes: the
// bounds, a container inside itself, an object outside the area between
// the header and the offset table, integer widths past 8 bytes in the
// trailer, an integer whose high half is set (libplist keeps only the low
// half), a UID wider than the keyed archiver's 32 bits, and UTF-16 that is
// not text (libplist drops the lone surrogate).
bool refusedOnPurpose(const std::string& reason) {
  for (const char* bound :
       {"nesting too deep", "too many objects", "an object contains itself", "larger than a property list may be",
        "object offset out of range", "bad integer sizes", "integer too large", "UID wider than 32 bits",
        "unpaired surrogate", "truncated surrogate pair"})
    if (reason == bound) return true;
  return false;
}

// Whether an object of the list is a UTF-16 text of no characters; the list
// is one the bounded reader read, so its trailer and offset table are sound.
bool holdsEmptyUTF16(const std::uint8_t* data, std::size_t size) {
  auto at = [&](std::size_t offset, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | data[offset + i];
    return v;
  };
  const std::size_t trailer = size - 32, width = data[trailer + 6];
  const auto count = at(trailer + 8, 8), table = at(trailer + 24, 8);
  for (std::uint64_t i = 0; i < count; ++i) {
    auto offset = at(static_cast<std::size_t>(table + i * width), width);
    if (offset < trailer && data[offset] == 0x60) return true;
  }
  return false;
}

std::string written(plist_t node, bool xml) {
  char* out = nullptr;
  std::uint32_t length = 0;
  if (xml)
    plist_to_xml(node, &out, &length);
  else
    plist_to_bin(node, &out, &length);
  std::string bytes = out ? std::string(out, length) : "";
  std::free(out);
  return bytes;
}

// The entries of a dictionary, the last of a repeated key standing (as the
// bounded reader keeps it).
std::map<std::string, plist_t> entries(plist_t dictionary) {
  std::map<std::string, plist_t> out;
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dictionary, &it);
  for (;;) {
    char* key = nullptr;
    plist_t item = nullptr;
    plist_dict_next_item(dictionary, it, &key, &item);
    if (!item) break;
    out[key ? key : ""] = item;
    std::free(key);
  }
  std::free(it);
  return out;
}

bool same(plist_t ours, plist_t theirs) {
  auto type = plist_get_node_type(ours);
  if (type != plist_get_node_type(theirs)) return false;
  switch (type) {
    case PLIST_ARRAY: {
      auto n = plist_array_get_size(ours);
      if (n != plist_array_get_size(theirs)) return false;
      for (std::uint32_t i = 0; i < n; ++i)
        if (!same(plist_array_get_item(ours, i), plist_array_get_item(theirs, i))) return false;
      return true;
    }
    case PLIST_DICT: {
      auto a = entries(ours), b = entries(theirs);
      if (a.size() != b.size()) return false;
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    case PLIST_STRING: {
      std::uint64_t m = 0, n = 0;
      const char* a = plist_get_string_ptr(ours, &m);
      const char* b = plist_get_string_ptr(theirs, &n);
      return std::string(a, m) == std::string(b, n);
    }
    case PLIST_DATA: {
      std::uint64_t m = 0, n = 0;
      const char* a = plist_get_data_ptr(ours, &m);
      const char* b = plist_get_data_ptr(theirs, &n);
      return m == n && (m == 0 || std::memcmp(a, b, m) == 0);
    }
    case PLIST_UINT: {
      // The value and its sign as written out: above 2^63 - 1 only a
      // 16-byte integer is unsigned.
      std::uint64_t a = 0, b = 0;
      plist_get_uint_val(ours, &a);
      plist_get_uint_val(theirs, &b);
      return a == b && written(ours, true) == written(theirs, true);
    }
    default:  // reals, dates (bit for bit), booleans, UIDs
      return written(ours, false) == written(theirs, false);
  }
}

// Whether libplist reads the bytes to a tree, in a child: it may assert, or
// build a tree that expands without bound.
bool libplistReads(const std::uint8_t* data, std::size_t size) {
  pid_t child = ::fork();
  check(child >= 0, "fork");
  if (child == 0) {
    ::alarm(1);
    plist_t tree = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &tree);
    ::_exit(tree ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) check(errno == EINTR, "waitpid");
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8 || std::memcmp(data, "bplist00", 8) != 0) return 0;  // XML goes to libplist on both sides
  std::string error;
  Node ours(simplat::PlistNodes::read(reinterpret_cast<const char*>(data), size, &error), plist_free);
  check(static_cast<bool>(ours) == error.empty(), "a tree or a reason");
  auto bounded = simplat::BinaryPropertyList::read(std::string(reinterpret_cast<const char*>(data), size));
  if (!bounded.value) {
    check(!ours && error == bounded.error, "the bounded reader's refusal");
    if (!refusedOnPurpose(error)) check(!libplistReads(data, size), "libplist reads a list the reader refuses");
    return 0;
  }
  if (!ours) {
    check(error == nulText && holdsNul(*bounded.value), "refused only for a NUL");
    return 0;
  }
  check(!holdsNul(*bounded.value), "a NUL read");
  plist_t tree = nullptr;
  plist_from_bin(reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(size), &tree);
  Node theirs(tree, plist_free);
  if (!theirs) {
    check(holdsEmptyUTF16(data, size), "libplist reads what the reader reads");
    return 0;
  }
  check(same(ours.get(), theirs.get()), "the same tree as libplist's");
  return 0;
}
