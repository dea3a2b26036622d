/*
 * Converts between PlistValue trees and the bytes of a binary property list. Reading starts at the
 * trailer, which locates the offset table, and then follows object references recursively from the
 * top object; a Failure thrown anywhere on the way becomes the error text of the ReadResult.
 * Writing takes two passes: the tree is first numbered, because the width of a reference depends
 * on the object count, and then encoded in that same order while offsets are noted for the table.
 * Parser and Writer both keep state for a single run, so each call makes a new one.
 */
#include "platform/plist/BinaryPropertyList.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <set>

namespace simplat {

// Strings, data, dates, UIDs and containers give nothing. Integers beyond 2^53 may be rounded, as
// a double cannot hold them all.
std::optional<double> PlistValue::number() const {
  if (auto* i = std::get_if<std::int64_t>(&value)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&value)) return *d;
  if (auto* b = std::get_if<bool>(&value)) return *b ? 1.0 : 0.0;
  if (auto* u = std::get_if<PlistUnsigned>(&value)) return static_cast<double>(u->value);
  return std::nullopt;
}

namespace BinaryPropertyList {
namespace {

constexpr std::size_t headerSize = 8, trailerSize = 32;

// Thrown by the parsing code and caught in read(); other exceptions, such as a failed allocation,
// pass through to the caller.
struct Failure {
  std::string text;
};

// UTF-16 (big endian, as the format stores it) to UTF-8; lone surrogates
// are refused.
std::string utf8FromUTF16(const std::uint8_t* bytes, std::size_t units) {
  // The caller has to have checked that 2 * units bytes are readable.
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t unit = (std::uint32_t{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    std::uint32_t code = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) throw Failure{"truncated surrogate pair"};
      std::uint32_t low = (std::uint32_t{bytes[2 * i + 2]} << 8) | bytes[2 * i + 3];
      if (low < 0xDC00 || low > 0xDFFF) throw Failure{"unpaired surrogate"};
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The extra ++i then skips the low half.
      code = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw Failure{"unpaired surrogate"};
    }
    // The shortest form that holds the code is chosen: 0xE9 needs two bytes, C3 A9, and 0x1F600
    // needs four, F0 9F 98 80.
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// UTF-8 to UTF-16 code units; nothing when the text is not valid UTF-8.
std::optional<std::vector<std::uint16_t>> utf16FromUTF8(const std::string& text) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<std::uint8_t>(text[i]);
    std::uint32_t code = 0;
    std::size_t length = 0;
    // The lead byte's high bits give the sequence length and its remaining bits start the code. A
    // continuation byte in lead position matches none of these cases and is refused.
    if (c < 0x80) {
      code = c, length = 1;
    } else if ((c & 0xE0) == 0xC0) {
      code = c & 0x1F, length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      code = c & 0x0F, length = 3;
    } else if ((c & 0xF8) == 0xF0) {
      code = c & 0x07, length = 4;
    } else {
      return std::nullopt;
    }
    // Checked before the loop so that a sequence cut off by the end of the text is not read past
    // it.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3F);
    }
    i += length;
    if (code >= 0x10000) {
      // The reverse of the pairing above: 0x1F600 leaves 0xF600, which splits into D83D and DE00.
      code -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(code));
    }
  }
  return out;
}

// Borrows the bytes, which must stay alive during parse(); the values it returns own their
// contents. parse() has to fill in the trailer fields before any object is looked up.
class Parser {
 public:
  explicit Parser(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  PlistValue parse() {
    // Keeps the trailer pointer below from landing before the start of the data.
    if (size_ < headerSize + trailerSize) throw Failure{"too short for a binary property list"};
    if (std::memcmp(data_, "bplist00", headerSize) != 0) throw Failure{"not a binary property list"};
    const std::uint8_t* trailer = data_ + size_ - trailerSize;
    // The trailer's bytes 6 and 7 are the widths of table entries and references; three big-endian
    // 64-bit numbers follow: object count, top object and table offset.
    offsetSize_ = trailer[6];
    refSize_ = trailer[7];
    objectCount_ = unsignedAt(trailer + 8, 8);
    std::uint64_t top = unsignedAt(trailer + 16, 8);
    tableOffset_ = unsignedAt(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) throw Failure{"bad integer sizes"};
    std::uint64_t objectArea = size_ - trailerSize;
    if (objectCount_ == 0 || objectCount_ > objectArea) throw Failure{"bad object count"};
    if (top >= objectCount_) throw Failure{"top object out of range"};
    // The range of the table offset is tested first so that the subtraction cannot wrap, and
    // dividing avoids overflow in count times width. In a 100-byte file the area ends at 68, so a
    // table at 60 with 2-byte entries has room for 4 objects.
    if (tableOffset_ < headerSize || tableOffset_ > objectArea ||
        objectCount_ > (objectArea - tableOffset_) / offsetSize_) {
      throw Failure{"offset table out of range"};
    }
    return object(top, 0);
  }

 private:
  // Big endian, at most 8 bytes wide. It checks no bounds, so callers do that first.
  std::uint64_t unsignedAt(const std::uint8_t* p, std::size_t width) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
  }

  // The object's offset, which must lie between the header and the table.
  std::uint64_t offsetOf(std::uint64_t ref) const {
    // parse() has shown that the table holds objectCount_ entries, so this test alone keeps the
    // table read in bounds.
    if (ref >= objectCount_) throw Failure{"object reference out of range"};
    std::uint64_t offset = unsignedAt(data_ + tableOffset_ + ref * offsetSize_, offsetSize_);
    if (offset < headerSize || offset >= tableOffset_) throw Failure{"object offset out of range"};
    return offset;
  }

  // `count` bytes from `at` lie inside the object area.
  void need(std::uint64_t at, std::uint64_t count) const {
    // Compares against the space left, since at + count could wrap for a huge count from the file.
    if (at > tableOffset_ || count > tableOffset_ - at) throw Failure{"object runs past its area"};
  }

  // The length of a data, string or container object: the marker's low
  // nibble, or an integer object after it; `at` is moved past it.
  std::uint64_t length(std::uint8_t marker, std::uint64_t& at) const {
    std::uint64_t n = marker & 0x0F;
    // A nibble below 15 is the length itself. Otherwise 5F 11 01 2C reads as a two-byte integer,
    // giving length 300 and moving `at` by three. The result is still unchecked, so callers must
    // test it against the object area.
    if (n != 0x0F) return n;
    need(at, 1);
    std::uint8_t intMarker = data_[at];
    if ((intMarker & 0xF0) != 0x10 || (intMarker & 0x0F) > 3) throw Failure{"bad length"};
    std::size_t width = std::size_t{1} << (intMarker & 0x0F);
    need(at + 1, width);
    n = unsignedAt(data_ + at + 1, width);
    at += 1 + width;
    return n;
  }

  PlistValue object(std::uint64_t ref, std::size_t depth) {
    if (depth > maximumDepth) throw Failure{"nesting too deep"};
    // Counts visits, not distinct objects: an object referenced twice is decoded and counted
    // twice.
    if (++decoded_ > maximumDecodedObjects) throw Failure{"too many objects"};
    std::uint64_t at = offsetOf(ref);
    need(at, 1);
    std::uint8_t marker = data_[at++];
    std::uint8_t kind = marker >> 4, low = marker & 0x0F;
    switch (kind) {
      case 0x0:
        if (marker == 0x08) return false;
        if (marker == 0x09) return true;
        throw Failure{"unsupported simple object"};
      case 0x1: {
        if (low > 4) throw Failure{"bad integer width"};
        // The low nibble is a power of two: 0 to 4 mean 1, 2, 4, 8 and 16 bytes.
        std::size_t width = std::size_t{1} << low;
        need(at, width);
        if (width == 16) {  // 128-bit: only values that fit 64 bits, unsigned
          if (unsignedAt(data_ + at, 8) != 0) throw Failure{"integer too large"};
          std::uint64_t v = unsignedAt(data_ + at + 8, 8);
          // Values that fit the signed range become std::int64_t even when stored in 16 bytes, so
          // PlistUnsigned here means a value above that range.
          if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return PlistUnsigned{v};
          return static_cast<std::int64_t>(v);
        }
        // Narrower integers are unsigned; eight bytes are two's complement.
        return static_cast<std::int64_t>(unsignedAt(data_ + at, width));
      }
      case 0x2: {
        if (low == 2) {
          need(at, 4);
          return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(unsignedAt(data_ + at, 4))));
        }
        if (low == 3) {
          need(at, 8);
          return std::bit_cast<double>(unsignedAt(data_ + at, 8));
        }
        throw Failure{"bad real width"};
      }
      case 0x3:
        if (marker != 0x33) throw Failure{"bad date"};
        need(at, 8);
        return PlistDate{std::bit_cast<double>(unsignedAt(data_ + at, 8))};
      case 0x4: {
        std::uint64_t n = length(marker, at);
        need(at, n);
        return PlistValue::Data(data_ + at, data_ + at + n);
      }
      case 0x5: {
        // Bytes are taken as they are, without an ASCII check, so text that encode() stored byte
        // for byte comes back unchanged.
        std::uint64_t n = length(marker, at);
        need(at, n);
        return std::string(reinterpret_cast<const char*>(data_ + at), n);
      }
      case 0x6: {
        std::uint64_t n = length(marker, at);
        // The length counts 16-bit units; this bound keeps 2 * n from wrapping before need() sees
        // it.
        if (n > tableOffset_ / 2) throw Failure{"object runs past its area"};
        need(at, 2 * n);
        return utf8FromUTF16(data_ + at, n);
      }
      case 0x8: {
        // Unlike for integers, the nibble is the byte count less one: 0x80 has one byte, 0x83
        // four.
        std::size_t width = std::size_t{low} + 1;
        if (width > 4) throw Failure{"UID wider than 32 bits"};
        need(at, width);
        return PlistUID{static_cast<std::uint32_t>(unsignedAt(data_ + at, width))};
      }
      // Kinds 0xA and 0xC both come back as an Array, so a set is written again as an array.
      case 0xA:
      case 0xC:
      case 0xD:
        return container(ref, kind, marker, at, depth);
      default:
        throw Failure{"unknown object type"};
    }
  }

  PlistValue container(std::uint64_t ref, std::uint8_t kind, std::uint8_t marker, std::uint64_t at, std::size_t depth) {
    std::uint64_t n = length(marker, at);
    std::uint64_t refs = kind == 0xD ? 2 : 1;
    // Dividing keeps the product below from wrapping, and the two checks together limit what
    // reserve() can be asked for by a false length.
    if (n > tableOffset_ / refSize_ / refs) throw Failure{"object runs past its area"};
    need(at, n * refs * refSize_);
    // Only containers still being decoded are in open_, so meeting one again means a cycle. One
    // shared by siblings is allowed, because it is erased when finished.
    if (!open_.insert(ref).second) throw Failure{"an object contains itself"};
    auto refAt = [&](std::uint64_t i) { return unsignedAt(data_ + at + i * refSize_, refSize_); };
    PlistValue result;
    if (kind == 0xD) {
      PlistValue::Dictionary dictionary;
      // All keys come first, then all values: with three entries, key 1 is in slot 1 and its value
      // in slot 4. For a repeated key the later value replaces the earlier.
      for (std::uint64_t i = 0; i < n; ++i) {
        PlistValue key = object(refAt(i), depth + 1);
        if (!key.string()) throw Failure{"a dictionary key is not a string"};
        dictionary[*key.string()] = object(refAt(n + i), depth + 1);
      }
      result = std::move(dictionary);
    } else {
      PlistValue::Array array;
      array.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t i = 0; i < n; ++i) array.push_back(object(refAt(i), depth + 1));
      result = std::move(array);
    }
    open_.erase(ref);
    return result;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t offsetSize_ = 0, refSize_ = 0;
  std::uint64_t objectCount_ = 0, tableOffset_ = 0;
  std::size_t decoded_ = 0;
  std::set<std::uint64_t> open_;  // containers on the path being decoded
};

// Keeps pointers into the caller's tree, which must not change or go away during run(). The lists
// and current_ are not reset, so a Writer serves one run.
class Writer {
 public:
  std::vector<std::uint8_t> run(const PlistValue& root) {
    // Has to come first: encode() needs the child lists and a reference width based on the final
    // count.
    flatten(root);
    std::size_t count = objects_.size();
    refSize_ = count < 0x100 ? 1 : count < 0x10000 ? 2 : 4;
    std::vector<std::uint8_t> out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const auto* value : objects_) {
      offsets.push_back(out.size());
      encode(*value, out);
    }
    std::uint64_t tableOffset = out.size();
    // Every object starts before the table, so a width that holds the table's offset holds them
    // all; a table at 300 gives 2-byte entries.
    std::size_t offsetSize = tableOffset < 0x100 ? 1 : tableOffset < 0x10000 ? 2 : tableOffset < 0x100000000 ? 4 : 8;
    for (auto offset : offsets) putUnsigned(out, offset, offsetSize);
    std::uint8_t trailer[trailerSize] = {};
    trailer[6] = static_cast<std::uint8_t>(offsetSize);
    trailer[7] = static_cast<std::uint8_t>(refSize_);
    std::vector<std::uint8_t> tail;
    putUnsigned(tail, count, 8);
    // The top object is number 0, because flatten() numbers the root before anything else.
    putUnsigned(tail, 0, 8);
    putUnsigned(tail, tableOffset, 8);
    std::copy(tail.begin(), tail.end(), trailer + 8);
    out.insert(out.end(), std::begin(trailer), std::end(trailer));
    return out;
  }

 private:
  static void putUnsigned(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t width) {
    // Most significant byte first: 300 in two bytes is 01 2C.
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  // Objects are numbered depth first: a container, then its contents.
  std::size_t flatten(const PlistValue& value) {
    // The number is taken before the recursion adds more objects. Child numbers gather in local
    // vectors and are stored by index afterwards, since children_ may reallocate meanwhile.
    std::size_t index = objects_.size();
    objects_.push_back(&value);
    children_.emplace_back();
    if (auto* array = value.array()) {
      std::vector<std::size_t> refs;
      for (const auto& item : *array) refs.push_back(flatten(item));
      children_[index] = std::move(refs);
    } else if (auto* dictionary = value.dictionary()) {
      keys_.reserve(keys_.size() + dictionary->size());
      std::vector<std::size_t> keyRefs, valueRefs;
      for (const auto& [key, item] : *dictionary) {
        // Map keys are plain strings, so each gets a PlistValue of its own for objects_ to point
        // to. Holding them by unique_ptr keeps those addresses fixed when keys_ grows.
        keys_.push_back(std::make_unique<PlistValue>(key));
        keyRefs.push_back(flatten(*keys_.back()));
        valueRefs.push_back(flatten(item));
      }
      // Numbering alternates key and value, but the format wants keys first: a root {"a": 1, "b":
      // 2} has keys 1 and 3, values 2 and 4, and stores 1 3 2 4.
      keyRefs.insert(keyRefs.end(), valueRefs.begin(), valueRefs.end());
      children_[index] = std::move(keyRefs);
    }
    return index;
  }

  static void putMarker(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t length) {
    // A nibble of 15 announces a separate length, so 14 is the longest inline one. An array of 20
    // starts AF 10 14.
    if (length < 0x0F) {
      out.push_back(static_cast<std::uint8_t>((kind << 4) | length));
      return;
    }
    out.push_back(static_cast<std::uint8_t>((kind << 4) | 0x0F));
    putInteger(out, static_cast<std::int64_t>(length));
  }

  static void putInteger(std::vector<std::uint8_t>& out, std::int64_t v) {
    // Narrow forms are read back as unsigned, so negative numbers take all eight bytes: 200
    // becomes 10 C8, while -1 becomes 13 and eight FF bytes.
    if (v >= 0 && v < 0x100) {
      out.push_back(0x10), putUnsigned(out, static_cast<std::uint64_t>(v), 1);
    } else if (v >= 0 && v < 0x10000) {
      out.push_back(0x11), putUnsigned(out, static_cast<std::uint64_t>(v), 2);
    } else if (v >= 0 && v < 0x100000000) {
      out.push_back(0x12), putUnsigned(out, static_cast<std::uint64_t>(v), 4);
    } else {
      out.push_back(0x13), putUnsigned(out, static_cast<std::uint64_t>(v), 8);
    }
  }

  void encode(const PlistValue& value, std::vector<std::uint8_t>& out) {
    std::size_t index = current_++;  // objects are encoded in their numbering order
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            out.push_back(v ? 0x09 : 0x08);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            putInteger(out, v);
          } else if constexpr (std::is_same_v<T, double>) {
            out.push_back(0x23), putUnsigned(out, std::bit_cast<std::uint64_t>(v), 8);
          } else if constexpr (std::is_same_v<T, std::string>) {
            bool ascii = std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
            auto units = ascii ? std::nullopt : utf16FromUTF8(v);
            if (ascii || !units) {  // text that is not UTF-8 is stored byte for byte
              putMarker(out, 0x5, v.size());
              out.insert(out.end(), v.begin(), v.end());
            } else {
              // The length is in 16-bit units, not bytes or characters: a lone 0xE9 is written 61
              // 00 E9, and a character beyond 0xFFFF counts as two.
              putMarker(out, 0x6, units->size());
              for (auto unit : *units) putUnsigned(out, unit, 2);
            }
          } else if constexpr (std::is_same_v<T, PlistValue::Data>) {
            putMarker(out, 0x4, v.size());
            out.insert(out.end(), v.begin(), v.end());
          } else if constexpr (std::is_same_v<T, PlistDate>) {
            out.push_back(0x33), putUnsigned(out, std::bit_cast<std::uint64_t>(v.sinceReferenceDate), 8);
          } else if constexpr (std::is_same_v<T, PlistUID>) {
            out.push_back(0x83), putUnsigned(out, v.index, 4);
          } else if constexpr (std::is_same_v<T, PlistUnsigned>) {
            // The upper eight bytes are zero, which the parser requires of a 16-byte integer.
            out.push_back(0x14), putUnsigned(out, 0, 8), putUnsigned(out, v.value, 8);
          } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
            putMarker(out, 0xA, v.size());
            for (auto ref : children_[index]) putUnsigned(out, ref, refSize_);
          } else {
            // The marker counts entries, while the child list written after it holds two
            // references for each.
            putMarker(out, 0xD, v.size());
            for (auto ref : children_[index]) putUnsigned(out, ref, refSize_);
          }
        },
        value.value);
  }

  // Indexed by object number, as is children_; the pointers lead into the caller's tree or to
  // keys_.
  std::vector<const PlistValue*> objects_;
  std::vector<std::vector<std::size_t>> children_;
  std::vector<std::unique_ptr<PlistValue>> keys_;
  std::size_t refSize_ = 1, current_ = 0;
};

}  // namespace

ReadResult read(const std::vector<std::uint8_t>& bytes) {
  // A list of exactly maximumBytes is still accepted.
  if (bytes.size() > maximumBytes) return {std::nullopt, "larger than a property list may be"};
  try {
    return {Parser(bytes.data(), bytes.size()).parse(), ""};
  } catch (const Failure& failure) {
    return {std::nullopt, failure.text};
  }
}

ReadResult read(const std::string& bytes) { return read(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

std::vector<std::uint8_t> write(const PlistValue& value) { return Writer().run(value); }

}  // namespace BinaryPropertyList
}  // namespace simplat
