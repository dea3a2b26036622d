// The simulated platform's byte readers that any process of a world may
// feed: IOKit's binary property lists (a HID vendor event's report) and the
// XPC wire.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/IOKit.hpp"
#include "platform/XPC.hpp"

namespace {

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> list, std::string_view tail = {}) {
  std::vector<std::uint8_t> out(list.size() * 4);
  std::memcpy(out.data(), std::data(list), out.size());
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(IOKitBinary, ADictionaryRoundTripsAndItsKeysAreCStrings) {
  const simplat::IOPropertyDictionary dictionary{{"provider", std::string("com.apple")},
                                                 {"type", std::int64_t{-3}},
                                                 {"on", true},
                                                 {"raw", std::vector<std::uint8_t>{1, 2, 3}}};
  auto bytes = simplat::IOCFSerialize(dictionary, simplat::kIOCFSerializeToBinary);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(simplat::IOCFUnserializeBinary(*bytes), dictionary);

  // One entry whose value is `true`, after the symbol word and its bytes.
  auto withSymbol = [](std::uint32_t length, std::string_view symbol) {
    auto out = words({0xD3, 0x81000001u, 0x08000000u | length});
    out.insert(out.end(), symbol.begin(), symbol.end());
    auto value = words({0x8B000001u});
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  EXPECT_EQ(simplat::IOCFUnserializeBinary(withSymbol(2, std::string_view("a\0\0\0", 4))),
            (simplat::IOPropertyDictionary{{"a", true}}));
  EXPECT_FALSE(simplat::IOCFUnserializeBinary(withSymbol(2, std::string_view("ab\0\0", 4))))
      << "a symbol without its NUL is not read without its last byte";
  EXPECT_FALSE(simplat::IOCFUnserializeBinary(withSymbol(4, std::string_view("a\0b\0", 4))))
      << "a symbol holds no NUL before its end";
}

}  // namespace

TEST(XPCWire, EveryKindItReadsItAlsoWrites) {
  auto message = simplat::XPCObject::dictionary();
  auto list = simplat::XPCObject::array();
  list->append(simplat::XPCObject::null());
  list->append(nullptr);  // kept as a null
  list->append(simplat::XPCObject::string(std::nullopt));
  message->set("list", list);
  message->set("none", simplat::XPCObject::null());
  std::vector<std::uint8_t> bytes;
  ASSERT_NO_THROW(bytes = simplat::XPCWire::encode(*message));
  auto read = simplat::XPCWire::decode(bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(simplat::XPCWire::encode(*read), bytes);
  ASSERT_TRUE(read->get("list"));
  EXPECT_EQ(read->get("list")->count(), 3u);
  EXPECT_EQ(read->get("none")->type(), simplat::XPCType::null);
}

TEST(XPCWire, ARepeatedKeyKeepsItsPlaceAndTakesTheLaterValue) {
  // {"a": null, "b": true, "a": 7} as the wire has it: tags 9 (dictionary),
  // 10 (null), 1 (bool), 3 (uint64); counts and sizes 32-bit.
  std::vector<std::uint8_t> bytes{9, 3, 0, 0, 0, 1, 0, 0, 0, 'a', 10, 1, 0, 0, 0, 'b', 1, 1, 1, 0, 0, 0, 'a', 3};
  for (int i = 0; i < 8; ++i) bytes.push_back(i == 0 ? 7 : 0);
  auto read = simplat::XPCWire::decode(bytes);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries().size(), 2u);
  EXPECT_EQ(read->entries()[0].first, "a");
  EXPECT_EQ(read->entries()[0].second->uint64Value(), 7u);
  EXPECT_EQ(read->entries()[1].first, "b");
}
