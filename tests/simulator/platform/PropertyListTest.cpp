// Binary property lists: what the writer produces reads back, and the
// reader refuses hostile input (sizes, offsets, references, depth, cycles,
// expansion) with an error instead of crashing or looping.
#include <gtest/gtest.h>

#include "platform/plist/BinaryPropertyList.hpp"

namespace simplat {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file of the given objects (already encoded, references one byte wide)
// with two-byte offsets and the given top object.
Bytes plist(const std::vector<Bytes>& objects, std::uint8_t top = 0) {
  Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  Bytes offsets;
  for (const auto& object : objects) {
    offsets.push_back(static_cast<std::uint8_t>(out.size() >> 8));
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  auto table = out.size();
  out.insert(out.end(), offsets.begin(), offsets.end());
  Bytes trailer(32, 0);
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
  nested["unicode"] = "caf\xC3\xA9 \xF0\x9F\x94\x94";
  nested["numbers"] = PlistValue::Array{std::int64_t{-5}, std::int64_t{1} << 40, 2.5, true, false};
  nested["uid"] = PlistUID{300};
  nested["date"] = PlistDate{-978307200};
  nested["data"] = PlistValue::Data{0, 1, 2, 255};
  PlistValue::Array many;
  for (int i = 0; i < 300; ++i) many.push_back(i);  // references wider than one byte
  nested["many"] = many;
  PlistValue value(nested);
  auto read = BinaryPropertyList::read(BinaryPropertyList::write(value));
  ASSERT_TRUE(read.value) << read.error;
  EXPECT_EQ(*read.value, value);
}

TEST(BinaryPropertyList, HostileInputIsRefused) {
  Bytes selfContaining = plist({{0xA1, 0x00}});
  Bytes mutualCycle = plist({{0xA1, 0x01}, {0xA1, 0x00}});
  Bytes refPastTable = plist({{0xA1, 0x05}});
  Bytes lengthPastEnd = plist({{0x5F, 0x10, 0xFF, 'a'}});
  Bytes topPastTable = plist({{0x09}}, 3);
  Bytes badOffset = plist({{0x09}});
  badOffset[10] = 0xF0;  // the offset table entry points past the objects
  Bytes wideInteger = plist({{0x18, 0}});
  Bytes nonStringKey = plist({{0xD1, 0x01, 0x01}, {0x09}});
  Bytes truncated(BinaryPropertyList::write(PlistValue("text")));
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
  for (std::size_t i = 0; i < BinaryPropertyList::maximumDepth + 2; ++i)
    deep.push_back({0xA1, static_cast<std::uint8_t>(i + 1)});
  deep.push_back({0x09});
  EXPECT_EQ(BinaryPropertyList::read(plist(deep)).error, "nesting too deep");

  // Each array holds the next one twice: a small file that would expand to
  // 2^40 objects.
  std::vector<Bytes> doubling;
  for (std::uint8_t i = 0; i < 40; ++i)
    doubling.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.push_back({0x09});
  EXPECT_EQ(BinaryPropertyList::read(plist(doubling)).error, "too many objects");

  EXPECT_EQ(BinaryPropertyList::read(Bytes(BinaryPropertyList::maximumBytes + 1, 0)).error,
            "larger than a property list may be");
}

}  // namespace
}  // namespace simplat
