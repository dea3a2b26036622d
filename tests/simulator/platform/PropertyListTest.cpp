// Binary property lists: what the writer produces reads back, and the
// reader refuses hostile input (sizes, offsets, references, depth, cycles,
// expansion) with an error instead of crashing or looping.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/plist/BinaryPropertyList.hpp"
#include "platform/plist/PlistNodes.hpp"

namespace simplat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file of the given objects (already encoded, references one byte wide)
// with two-byte offsets and the given top object.
Bytes plist(const std::vector<Bytes>& objects, std::uint8_t top = 0) {
  // The file is laid out as header, objects, offset table and trailer. The header takes 8 bytes,
  // so the first object starts at offset 8 and its table entry is 00 08.
  Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  Bytes offsets;
  for (const auto& object : objects) {
    // The offset is taken before the object is appended, so it is the object's start. Numbers in
    // the format are big-endian, hence the high byte first.
    offsets.push_back(static_cast<std::uint8_t>(out.size() >> 8));
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  // The objects are complete here, so the current size is where the offset table starts. It has to
  // be taken before the table itself is added.
  auto table = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  Bytes trailer(32, 0);
  // Byte 6 is the width of an offset and byte 7 the width of a reference. The three numbers after
  // them take 8 bytes each, and only their low bytes are filled in. That limits the helper to 255
  // objects and a table that starts below 65536.
  trailer[6] = 2, trailer[7] = 1;
  trailer[15] = static_cast<std::uint8_t>(objects.size());
  trailer[23] = top;
  trailer[30] = static_cast<std::uint8_t>(table >> 8);
  trailer[31] = static_cast<std::uint8_t>(table);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(BinaryPropertyList, WhatIsWrittenReadsBack) {
  PlistValue::Dictionary nested;
  nested["text"] = "plain";
  // The first character beyond ASCII takes one UTF-16 unit, the second (U+1F514) a surrogate pair,
  // so both ways of storing them are covered.
  nested["unicode"] = "caf\xC3\xA9 \xF0\x9F\x94\x94";
  nested["numbers"] = PlistValue::Array{std::int64_t{-5}, std::int64_t{1} << 40, 2.5, true, false};
  nested["uid"] = PlistUID{300};
  nested["date"] = PlistDate{-978307200};
  nested["data"] = PlistValue::Data{0, 1, 2, 255};
  PlistValue::Array many;
  // The 300 numbers all differ, so there are more than 255 objects even if equal ones were stored
  // once.
  for (int i = 0; i < 300; ++i) many.push_back(i);  // references wider than one byte
  nested["many"] = many;
  PlistValue value(nested);
  auto read = BinaryPropertyList::read(BinaryPropertyList::write(value));
  ASSERT_TRUE(read.value) << read.error;
  EXPECT_EQ(*read.value, value);
}

TEST(BinaryPropertyList, HostileInputIsRefused) {
  // 0xA1 is an array of one element, and the byte after it is the reference: object 0 holds object
  // 0.
  Bytes selfContaining = plist({{0xA1, 0x00}});
  Bytes mutualCycle = plist({{0xA1, 0x01}, {0xA1, 0x00}});
  // The only object is number 0, so reference 5 names nothing.
  Bytes refPastTable = plist({{0xA1, 0x05}});
  // 0x5F is an ASCII string whose length follows as an integer: 0x10 announces one byte and 0xFF
  // says 255 characters, of which one is there.
  Bytes lengthPastEnd = plist({{0x5F, 0x10, 0xFF, 'a'}});
  Bytes topPastTable = plist({{0x09}}, 3);
  // The object is the single byte at 8, so the table starts at 9 and its one entry is bytes 9 and
  // 10. Changing byte 10 turns the offset from 8 into 240.
  Bytes badOffset = plist({{0x09}});
  badOffset[10] = 0xF0;  // the offset table entry points past the objects
  // The low half of the marker is a power of two: 0x18 means 2^8 = 256 bytes.
  Bytes wideInteger = plist({{0x18, 0}});
  // 0xD1 is a dictionary of one pair. Key and value both refer to object 1, which is the boolean
  // true.
  Bytes nonStringKey = plist({{0xD1, 0x01, 0x01}, {0x09}});
  Bytes truncated(BinaryPropertyList::write(PlistValue("text")));
  // A header and a trailer alone take 8 + 32 = 40 bytes, so 20 bytes cannot be a list. The XML
  // case below is refused for its size as well, before its header matters.
  truncated.resize(20);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  for (const auto& c : {Case{"self-containing array", selfContaining, "an object contains itself"},
                        Case{"two arrays containing each other", mutualCycle, "an object contains itself"},
                        Case{"reference past the table", refPastTable, "object reference out of range"},
                        Case{"string longer than the file", lengthPastEnd, "object runs past its area"},
                        Case{"top object past the table", topPastTable, "top object out of range"},
                        Case{"offset outside the objects", badOffset, "object offset out of range"},
                        Case{"integer of 256 bytes", wideInteger, "bad integer width"},
                        Case{"dictionary key that is no string", nonStringKey, "a dictionary key is not a string"},
                        Case{"truncated file", truncated, "too short for a binary property list"},
                        Case{"XML", Bytes{'<', '?', 'x', 'm', 'l'}, "too short for a binary property list"}}) {
    auto read = BinaryPropertyList::read(c.bytes);
    EXPECT_FALSE(read.value) << c.name;
    EXPECT_EQ(read.error, c.error) << c.name;
  }
}

TEST(BinaryPropertyList, NestingAndExpansionAreBounded) {
  // Each array holds the next one: deeper than the reader goes.
  std::vector<Bytes> deep;
  // Object i refers to object i + 1, which makes a chain without a cycle. Two levels more than the
  // limit are certain to cross it.
  for (std::size_t i = 0; i < BinaryPropertyList::maximumDepth + 2; ++i)
    deep.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
  // The chain ends in a plain boolean, so each reference is valid and the depth is the only thing
  // to refuse.
  deep.push_back({0x09});
  EXPECT_EQ(BinaryPropertyList::read(plist(deep)).error, "nesting too deep");

  // Each array holds the next one twice: a small file that would expand to
  // 2^40 objects.
  std::vector<Bytes> doubling;
  // 0xA2 is an array of two. The whole file takes 243 bytes and has no cycle, so the limit must
  // count objects as they are expanded, not as they are stored.
  for (std::uint8_t i = 0; i < 40; ++i)
    doubling.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.push_back({0x09});
  EXPECT_EQ(BinaryPropertyList::read(plist(doubling)).error, "too many objects");

  // These bytes have no header either, so the error shows that the size is checked first.
  EXPECT_EQ(BinaryPropertyList::read(Bytes(BinaryPropertyList::maximumBytes + 1, 0)).error,
            "larger than a property list may be");
}

// Writes a marker and then its number, high byte first. Without wide the first loop does not run
// and high is ignored, which leaves 8 bytes instead of 16.
Bytes bigEndian(std::uint8_t marker, std::uint64_t high, std::uint64_t low, bool wide) {
  Bytes out{marker};
  for (int shift = 56; wide && shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(high >> shift));
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(low >> shift));
  return out;
}
// A date is stored as the bits of a double that counts seconds from the start of 2001.
Bytes date(double seconds) { return bigEndian(0x33, 0, std::bit_cast<std::uint64_t>(seconds), false); }
Bytes wideInteger(std::uint64_t high, std::uint64_t low) { return bigEndian(0x14, high, low, true); }
Bytes text(const std::string& t) {
  // The low half of the marker holds the length, and 15 there would mean that the length follows.
  // Texts given to this helper therefore stay below 15 bytes.
  Bytes out{static_cast<std::uint8_t>(0x50 | t.size())};
  out.insert(out.end(), t.begin(), t.end());
  return out;
}
// A dictionary of "a" to the value and "b" to a text, as another program
// writes one.
Bytes besideAText(const Bytes& value) { return plist({{0xD2, 1, 2, 3, 4}, text("a"), text("b"), value, text("kept")}); }

using Node = std::unique_ptr<void, void (*)(plist_t)>;

// libplist allocates the buffer and leaves it to the caller, so it is copied and freed here. Where
// it yields no buffer the result is an empty string.
std::string xml(plist_t node) {
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(node, &out, &length);
  std::string text = out ? std::string(out, length) : "";
  std::free(out);
  return text;
}

// Binary lists contain NUL bytes, so the copy has to go by the length.
std::string binary(plist_t node) {
  char* out = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &out, &length);
  std::string bytes = out ? std::string(out, length) : "";
  std::free(out);
  return bytes;
}

TEST(BinaryPropertyList, AnIntegerAboveTheSignedRangeKeepsItsValue) {
  // These are the smallest value that no longer fits a signed 64-bit integer and the largest
  // unsigned one. Integers of 8 bytes are signed in the format, so such values are written with
  // 16.
  for (std::uint64_t value : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    auto read = BinaryPropertyList::read(besideAText(wideInteger(0, value)));
    ASSERT_TRUE(read.value) << read.error;
    EXPECT_EQ(read.value->dictionary()->at("a"), PlistValue(PlistUnsigned{value}));
    // A double cannot hold 2^64 - 1 exactly; the cast on the right rounds it to 2^64 and the same
    // rounding is expected of number().
    EXPECT_EQ(read.value->dictionary()->at("a").number(), static_cast<double>(value));
    auto again = BinaryPropertyList::read(BinaryPropertyList::write(*read.value));
    ASSERT_TRUE(again.value) << again.error;
    EXPECT_EQ(*again.value, *read.value);
    // What other programs read in the written list.
    auto written = BinaryPropertyList::write(*read.value);
    plist_t theirs = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(written.data()), static_cast<std::uint32_t>(written.size()), &theirs);
    ASSERT_TRUE(theirs);
    Node owned(theirs, plist_free);
    EXPECT_NE(xml(theirs).find("<integer>" + std::to_string(value) + "</integer>"), std::string::npos) << xml(theirs);
  }
  // High 1 and low 0 make 2^64, the first value that no longer fits 64 bits.
  EXPECT_EQ(BinaryPropertyList::read(besideAText(wideInteger(1, 0))).error, "integer too large");
}

// Every value a binary list can hold reads to the tree libplist's own
// parser makes of the same bytes (dates of any value, integers of 16 bytes);
// a list is refused only for what it holds.
TEST(PlistNodes, BinaryListsReadAsLibplistReadsThem) {
  struct Case {
    const char* name;
    Bytes value;
  };
  // The dates are seconds from 2001: -3187296000 is 36890 days earlier, the start of 1900. The
  // last case is eight bytes of 0xFF, which has to read as -1 and not as a large unsigned number.
  for (const auto& c :
       {Case{"NSDate.distantFuture, 4001-01-01", date(63113904000.0)},
        Case{"a birth date in 1900", date(-3187296000.0)}, Case{"NSDate.distantPast, 0001-01-01", date(-63114076800.0)},
        Case{"half a second past 2^31 - 1 s", date(2147483647.5)}, Case{"a fraction before 2001", date(-0.25)},
        Case{"no date", date(std::nan(""))},
        Case{"an unsigned integer of 16 bytes", wideInteger(0, std::uint64_t{1} << 63)},
        Case{"a negative integer of 8 bytes", bigEndian(0x13, 0, ~std::uint64_t{0}, false)}}) {
    auto bytes = besideAText(c.value);
    std::string error;
    plist_t ours = PlistNodes::read(reinterpret_cast<const char*>(bytes.data()), bytes.size(), &error);
    ASSERT_TRUE(ours) << c.name << ": " << error;
    // The tree belongs to the caller. With an owner it is freed even when a later ASSERT leaves
    // the test early.
    Node ownedOurs(ours, plist_free);
    plist_t theirs = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()), &theirs);
    ASSERT_TRUE(theirs) << c.name;
    Node ownedTheirs(theirs, plist_free);
    EXPECT_EQ(xml(ours), xml(theirs)) << c.name;
    // Dates in XML carry no fractions of a second, so a difference such as the half second above
    // would show only in the binary form.
    EXPECT_EQ(binary(ours), binary(theirs)) << c.name;
  }

  // What libplist cannot carry, or what is no list, is refused for what it is.
  Bytes nulKey = plist({{0xD1, 1, 2}, text(std::string("a\0b", 3)), {0x09}});
  // The lengths are given explicitly, because a string made from the literal alone would stop at
  // the NUL. Here the NUL is the last character, in the key above it is in the middle.
  Bytes nulText = plist({{0xA1, 1}, text(std::string("a\0", 2))});
  struct Refusal {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  for (const auto& c : {Refusal{"a key holding a NUL", nulKey, "the property list holds a text with a NUL character"},
                        Refusal{"a text holding a NUL", nulText, "the property list holds a text with a NUL character"},
                        Refusal{"an integer past 64 bits", besideAText(wideInteger(1, 0)), "integer too large"},
                        Refusal{"a cut list", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x09},
                                "too short for a binary property list"}}) {
    std::string error;
    plist_t node = PlistNodes::read(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size(), &error);
    EXPECT_FALSE(node) << c.name;
    // A tree returned against expectation is still freed, so the failure does not leak as well.
    if (node) plist_free(node);
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace
}  // namespace simplat
