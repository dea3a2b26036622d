// Info.plist files through the property-list reader: a dictionary at the
// top reads, anything else reads as nothing, and a list nested past any
// real one is refused instead of running the stack out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "QZControlCore/artefacts/PropertyList.hpp"

namespace fs = std::filesystem;

namespace {

std::string xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<array>";
    close += "</array>";
  }
  return xml("<dict><key>k</key>" + open + close + "</dict>");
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
      {"larger than any Info.plist", xml("<dict><key>k</key><string>" + std::string(600 * 1024, 'x') + "</string></dict>"), false},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "Info.plist";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_EQ(QZControlCore::readPropertyListDictionary(file.string()).has_value(), c.reads) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
