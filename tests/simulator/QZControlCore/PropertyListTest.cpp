// Info.plist files through the property-list reader: a dictionary at the
// top reads, anything else reads as nothing, a list nested past any real
// one is refused instead of running the stack out, and a binary list reads
// as its XML form does (a key holding a NUL is refused, not aborted on).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/artefacts/PropertyList.hpp"

namespace fs = std::filesystem;

namespace {

// The body goes in as it stands, with no escaping, so callers pass finished markup.
std::string xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

// Puts that many arrays, one inside the other, under the single key k. nested(2) gives a
// dictionary holding <array><array></array></array>, so the dictionary itself is one more level on
// top of the depth asked for.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<array>";
    close += "</array>";
  }
  return xml("<dict><key>k</key>" + open + close + "</dict>");
}

// A binary property list of the objects (object 0 at the top), with one-byte
// offsets and references.
std::string bplist(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::string offsets;
  for (const auto& object : objects) {
    // Taken before the object is appended, so this is where the object starts. The header is 8
    // bytes, so object 0 is at 8, and a 9-byte object 0 puts object 1 at 17. One byte per offset
    // means everything before the table must stay under 256 bytes.
    offsets += static_cast<char>(out.size());
    out += object;
  }
  // Read before the offsets are appended, because the trailer must point at the start of the
  // table.
  const auto table = static_cast<char>(out.size());
  out += offsets;
  // The trailer is 32 bytes: six zeros, the offset size and the reference size (1 each), then
  // three big-endian 8-byte numbers for the object count, the top object (0) and the table's
  // place. Seven zeros and one byte make each small number.
  out += std::string(6, '\0') + "\x01\x01";
  out += std::string(7, '\0') + static_cast<char>(objects.size());
  out += std::string(8, '\0');
  out += std::string(7, '\0') + table;
  return out;
}

// The low half of the marker holds the length up to 14; 15 there means that an integer object with
// the length follows. "com.example.app" has exactly 15 characters, so it already takes the longer
// form.
std::string ascii(const std::string& text) {
  if (text.size() < 15) return static_cast<char>(0x50 | text.size()) + text;
  return std::string("\x5F\x10", 2) + static_cast<char>(text.size()) + text;
}

// The length counts UTF-16 units, not bytes, and has to stay under 15 because there is no long
// form here. Units are written high byte first: ö becomes 00 F6.
std::string utf16(const std::u16string& text) {
  std::string out(1, static_cast<char>(0x60 | text.size()));
  for (char16_t unit : text) {
    out += static_cast<char>(unit >> 8);
    out += static_cast<char>(unit & 0xFF);
  }
  return out;
}

std::optional<QZControlCore::PropertyListValue::Dictionary> readAs(const fs::path& file, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the reader opens the file.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  return QZControlCore::readPropertyListDictionary(file.string());
}

TEST(PropertyListTest, ABinaryListReadsAsItsXMLFormAndANulInAKeyIsRefused) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/plist-test.XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const auto file = dir / "Info.plist";
  // {"CFBundleIdentifier": "com.example.app", "Größe": 300, "on": true, "list": [0.5, "x"]}
  const auto binary =
      bplist({std::string("\xD4\x01\x02\x03\x04\x05\x06\x07\x08", 9), ascii("CFBundleIdentifier"), utf16(u"Größe"),
              ascii("on"), ascii("list"), ascii("com.example.app"), std::string("\x11\x01\x2C", 3), "\x09",
              "\xA2\x09\x0A", std::string("\x23\x3F\xE0\0\0\0\0\0\0", 9), ascii("x")});
  // In the bytes above, D4 opens a dictionary of four entries: references 1 to 4 are the keys and
  // 5 to 8 their values. Object 6 is 0x012C, which is 300, and object 8 is an array pointing at
  // objects 9 and 10.
  const auto fromBinary = readAs(file, binary);
  const auto fromXML = readAs(file, xml("<dict><key>CFBundleIdentifier</key><string>com.example.app</string>"
                                        "<key>Größe</key><integer>300</integer><key>on</key><true/>"
                                        "<key>list</key><array><real>0.5</real><string>x</string></array></dict>"));
  ASSERT_TRUE(fromBinary && fromXML);
  ASSERT_EQ(fromBinary->size(), 4u);
  EXPECT_EQ(*fromBinary->at("CFBundleIdentifier").string(), "com.example.app");
  // This compares which kind of value each key holds, not the value itself, so the numbers are
  // checked one by one below.
  for (const auto& [key, value] : *fromXML) {
    ASSERT_TRUE(fromBinary->contains(key)) << key;
    EXPECT_EQ(fromBinary->at(key).value.index(), value.value.index()) << key;
  }
  EXPECT_EQ(std::get<std::int64_t>(fromBinary->at("Größe").value), 300);
  EXPECT_EQ(std::get<double>((*fromBinary->at("list").array())[0].value), 0.5);

  // libplist aborts the process on these keys.
  const std::string nulKeys[] = {utf16(std::u16string(u"a\0b", 3)), std::string("\x53"
                                                                                "a\0b",
                                                                                4)};
  // D1 01 02 is a dictionary of one entry, key in object 1 and value in object 2. The keys above
  // carry explicit lengths because a plain literal would end at the NUL. The printed size tells
  // them apart: 7 bytes for the UTF-16 key, 4 for the ASCII one.
  for (const auto& key : nulKeys) EXPECT_FALSE(readAs(file, bplist({"\xD1\x01\x02", key, ascii("x")}))) << key.size();
  fs::remove_all(dir);
}

TEST(PropertyListTest, OnlyADictionaryWithinTheDepthReads) {
  char pattern[] = "/tmp/plist-test.XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  struct Case {
    const char* name;
    std::string bytes;
    bool reads;
  };
  const Case cases[] = {
      {"dictionary", xml("<dict><key>CFBundleIdentifier</key><string>com.example.app</string></dict>"), true},
      {"array at the top", xml("<array><string>x</string></array>"), false},
      {"not a property list", "hello", false},
      {"nested as deep as allowed", nested(200), true},
      {"nested deeper than allowed", nested(300), false},
      {"nested far deeper", nested(200000), false},
      {"larger than any Info.plist",
       xml("<dict><key>k</key><string>" + std::string(600 * 1024, 'x') + "</string></dict>"), false},
  };
  // Every case overwrites the same file, and truncation keeps a long case from leaving its tail
  // behind a shorter one. The two nested cases of 200 and 300 hold the depth limit between them
  // without fixing its exact value.
  for (const auto& c : cases) {
    const fs::path file = dir / "Info.plist";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(QZControlCore::readPropertyListDictionary(file.string()).has_value(), c.reads) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
