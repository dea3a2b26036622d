// One table of the host tools and fixed host paths that QZControlCore runs or
// reads. Every caller reads the current table; tests install one that points
// at small fake programs and scratch directories.
#pragma once

#include <string>

namespace QZControlCore {

struct ToolPaths {
  std::string codesign = "/usr/bin/codesign";
  std::string lipo = "/usr/bin/lipo";
  std::string otool = "/usr/bin/otool";
  std::string installNameTool = "/usr/bin/install_name_tool";
  std::string xcodeSelect = "/usr/bin/xcode-select";
  std::string sample = "/usr/bin/sample";
  std::string tail = "/usr/bin/tail";
  /// Empty: the developer directory joined with "/usr/bin/xctrace".
  std::string xctrace;
  std::string xcodeSelectLink = "/var/db/xcode_select_link";

  /// The table in force.
  static ToolPaths current();
  /// Replaces the table for the whole process.
  static void install(ToolPaths paths);
};

/// A fresh random UUID in upper-case text form (8-4-4-4-12).
std::string makeUuidString();

}  // namespace QZControlCore
