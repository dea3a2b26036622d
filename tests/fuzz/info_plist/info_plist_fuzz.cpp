// An app's Info.plist, XML or binary, through the property-list reader and
// the bundle loader: a file gives a dictionary or nothing, the same each
// time, and a bundle shows exactly what the reader read.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "QZControlCore/artefacts/PropertyList.hpp"

using plaxon::fuzz::check;
namespace fs = std::filesystem;

namespace {

// Declared ahead because the two overloads call each other: a dictionary compares its values, and
// a value may itself be a dictionary.
bool same(const QZControlCore::PropertyListValue& a, const QZControlCore::PropertyListValue& b);

bool same(const QZControlCore::PropertyListValue::Dictionary& a,
          const QZControlCore::PropertyListValue::Dictionary& b) {
  if (a.size() != b.size()) return false;
  // Entries are paired by position, so equal dictionaries must iterate in the same order. Only i
  // is tested against its end; the size check above keeps j in range.
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || !same(i->second, j->second)) return false;
  return true;
}

// Reals compared by their bits: a NaN equals nothing.
bool same(const QZControlCore::PropertyListValue& a, const QZControlCore::PropertyListValue& b) {
  // Once the indexes match, b holds the same alternative as a, so the std::get calls and the
  // dereferences of b's pointers below cannot miss.
  if (a.value.index() != b.value.index()) return false;
  if (auto* x = std::get_if<double>(&a.value)) {
    const double y = std::get<double>(b.value);
    return std::memcmp(x, &y, sizeof y) == 0;
  }
  if (auto* x = a.array()) {
    const auto& y = *b.array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same((*x)[i], y[i])) return false;
    return true;
  }
  if (auto* x = a.dictionary()) return same(*x, *b.dictionary());
  if (auto* x = a.string()) return *x == *b.string();
  if (auto* x = std::get_if<std::int64_t>(&a.value)) return *x == std::get<std::int64_t>(b.value);
  if (auto* x = std::get_if<bool>(&a.value)) return *x == std::get<bool>(b.value);
  return true;  // both empty
}

const fs::path& bundle() {
  // Made once, on the first call, and shared by every later input in the process. mkdtemp writes
  // the final name over the X's, so the pattern has to be a writable array.
  static const fs::path dir = [] {
    char pattern[] = "/tmp/info-plist-fuzz.XXXXXX";
    const char* made = ::mkdtemp(pattern);
    check(made != nullptr, "a private directory");
    return fs::path(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path info = bundle() / "Info.plist";
  {
    // The inner block closes the stream, and so flushes it, before the reader opens the file.
    // Truncation matters because the path is reused: 10 bytes written after a 100-byte input must
    // leave a 10-byte file.
    std::ofstream out(info, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto first = QZControlCore::readPropertyListDictionary(info.string());
  const auto second = QZControlCore::readPropertyListDictionary(info.string());
  check(first.has_value() == second.has_value() && (!first || same(*first, *second)), "the same file reads the same");
  const auto opened = QZControlCore::PlatformBundle::open(bundle().string());
  check(opened.has_value(), "a directory opens as a bundle");
  // Where the reader gave nothing, the bundle must still open and show an empty dictionary.
  check(same(opened->infoDictionary(), first.value_or(QZControlCore::PropertyListValue::Dictionary{})),
        "the bundle shows what the reader read");
  return 0;
}
