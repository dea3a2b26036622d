// A binary property list that libplist 2.2 cannot take: a dictionary
// whose one key is UTF-16 text holding a NUL ("a\0"), mapped to 1.
// libplist's own parser asserts on it; the bounded reader reads it and
// the readers built on it refuse it.
#pragma once

#include <string>

namespace SimulatorTests {

inline std::string hostilePropertyList() {
  static const unsigned char bytes[] = {
      'b',  'p',  'l',  'i',  's',  't', '0', '0',  // header
      0xD1, 0x01, 0x02,                             // 8: dictionary, key 1, value 2
      0x62, 0x00, 0x61, 0x00, 0x00,                 // 11: UTF-16 text of 2: "a", NUL
      0x10, 0x01,                                   // 16: integer 1
      0x08, 0x0B, 0x10,                             // 18: offsets
      0,    0,    0,    0,    0,    0,   1,   1,    // trailer: offset and reference sizes
      0,    0,    0,    0,    0,    0,   0,   3,    // objects
      0,    0,    0,    0,    0,    0,   0,   0,    // top object
      0,    0,    0,    0,    0,    0,   0,   18,   // offset table
  };
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace SimulatorTests
