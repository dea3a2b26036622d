// Mach-O descriptors from byte fixtures built here (thin in both byte
// orders, fat with good and broken slices), and the architecture adapter
// with fake lipo and otool.
#include <gtest/gtest.h>

#include <cstring>

#include "FakeTools.hpp"
#include "MachOFixtures.hpp"
#include "QZControlCore/artefacts/BinaryDescriptor.hpp"
#include "QZControlCore/runtime/Text.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"
#include "QZControlCore/target/Architecture.hpp"

namespace QZControlCore {
namespace {

using namespace MachOFixtures;

// Gives each test a temporary folder, so descriptors are read from real files instead of from
// memory.
class MachOTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of its statement and the
  // file is complete before the path is returned. Writing the same name again replaces the earlier
  // content.
  std::string write(const std::string& name, const Data& bytes) {
    auto path = folder.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path.string();
  }
  TemporaryFolder folder;
};

TEST_F(MachOTest, ThinImagesInBothByteOrdersNameTheirArchitectureUuidAndRunPaths) {
  // Both passes use the same file name and must satisfy the same expectations; only the byte order
  // of the magic, the header fields and the commands differs.
  for (bool bigEndian : {false, true}) {
    auto path = write(
        "tool",
        thinImage(ARM64, {uuidCommand(7), rpathCommand("@executable_path/../Frameworks"), rpathCommand("/usr/lib")},
                  bigEndian));
    BinaryDescriptor binary(path);
    EXPECT_EQ(binary.architectures(), std::set<BinaryArchitecture>{BinaryArchitecture::arm64});
    ASSERT_TRUE(binary.uuid().has_value());
    // uuidCommand(7) fills all sixteen bytes with 7, so the first byte is enough to tell which
    // UUID was read.
    EXPECT_EQ((*binary.uuid())[0], 7);
    EXPECT_EQ(binary.rpaths(), (std::vector<std::string>{"@executable_path/../Frameworks", "/usr/lib"}));
    EXPECT_EQ(binary.description(), "Name: tool | Path: " + path + " | Architectures: [arm64]");
  }
}

// The two slices differ in what they carry: the first has a run path but no UUID, the second has
// both. This shows for each property whether the reader goes on to later slices or stays with the
// first.
TEST_F(MachOTest, FatFilesReadEachSliceAndStopAtABrokenOne) {
  auto arm = thinImage(ARM64, {rpathCommand("/first")});
  auto intel = thinImage(X86_64, {uuidCommand(9), rpathCommand("/second")});
  // The first slice starts at 4096 and is 51 bytes long: 32 of header and 19 of run-path command.
  // Rounded up to the alignment, this puts the second slice at 8192.
  BinaryDescriptor both(write("both", fatFile({arm, intel})));
  // fatFile() records ARM64 for every slice in its table, so x86_64 can only come from the header
  // of the second slice itself.
  EXPECT_EQ(both.architectures(),
            (std::set<BinaryArchitecture>{BinaryArchitecture::arm64, BinaryArchitecture::x86_64}));
  EXPECT_EQ((*both.uuid())[0], 9) << "the UUID comes from the first slice that has one";
  EXPECT_EQ(both.rpaths(), std::vector<std::string>{"/first"}) << "run paths come from the first slice only";
  EXPECT_EQ(both.description(), "Name: both | Path: " + both.path() + " | Architectures: [arm64, x86_64]");

  // The second recorded offset lies far past the end of the file. Reading stops there without an
  // error, and the architecture found in the first slice is kept.
  BinaryDescriptor pastEnd(write("past", fatFile({arm, intel}, {4096, 0x7FFFFFF0})));
  EXPECT_EQ(pastEnd.architectures(), std::set<BinaryArchitecture>{BinaryArchitecture::arm64});

  // The first slice has no load commands at all. Its empty answer is final; "/second" in the next
  // slice is not used instead.
  BinaryDescriptor rpathsInSecond(write("second", fatFile({thinImage(ARM64, {}), intel})));
  EXPECT_TRUE(rpathsInSecond.rpaths().empty());
}

// Covers a zero command size, a string without an end mark and files cut short, where a reader
// that trusted the recorded sizes would loop or run over the end.
TEST_F(MachOTest, TruncatedAndOddCommandsNeverReadPastTheData) {
  // A zero-sized command ends the walk; the rpath after it is not read.
  auto image = thinImage(ARM64, {{0x99, {}}, rpathCommand("/never")});
  // The first command starts after the 32-byte header, and its size follows the four-byte type, so
  // bytes 36 to 39 are cleared. A walk that advanced by this size would stay on the same command
  // forever.
  std::memset(image.data() + 32 + 4, 0, 4);
  EXPECT_TRUE(BinaryDescriptor(write("zero", image)).rpaths().empty());

  // A run path without its terminating zero ends at the command's end.
  EXPECT_EQ(BinaryDescriptor(write("unterminated", thinImage(ARM64, {rpathCommand("/abc", false)}))).rpaths(),
            std::vector<std::string>{"/abc"});

  // Every prefix of a valid file is read without failing or overrunning.
  auto full = fatFile({thinImage(ARM64, {uuidCommand(1), rpathCommand("/x")}), thinImage(X86_64, {uuidCommand(2)})});
  // Starts at 4 so that the magic is complete. The step of 37 samples the 8248-byte file at
  // shifting places: lengths 4 and 41 cut the 48 bytes of fat header and slice table, later ones
  // the padding or a slice.
  for (std::size_t length = 4; length < full.size(); length += 37) {
    // The copy holds only the first length bytes, so a read beyond them leaves the buffer instead
    // of landing unnoticed in the rest of the valid file.
    Data prefix(full.begin(), full.begin() + length);
    EXPECT_NO_THROW(MachO::architectures(prefix.data(), prefix.size(), "p"));
    EXPECT_NO_THROW(MachO::uuid(prefix.data(), prefix.size(), "p"));
    EXPECT_NO_THROW(MachO::rpaths(prefix.data(), prefix.size(), "p"));
  }
}

TEST_F(MachOTest, FailuresNameThePathAndTheMagic) {
  // Two bytes are too few for a four-byte magic, so the error reports the magic as 0 rather than a
  // partial value.
  auto tiny = write("tiny", Data{0xCF, 0xFA});
  try {
    BinaryDescriptor d(tiny);
    FAIL();
  } catch (const BinaryDescriptorError& e) {
    EXPECT_EQ(e.description(), "Could not interpret magic '0' in file " + tiny);
  }
  // The first four characters "#!/b" are the bytes 23 21 2F 62 in hexadecimal. Read as a
  // little-endian number they are 0x622F2123, which is the 1647255843 in the message.
  auto script = write("script", dataFrom("#!/bin/sh\n"));
  try {
    BinaryDescriptor d(script);
    FAIL();
  } catch (const BinaryDescriptorError& e) {
    EXPECT_EQ(e.description(), "Could not interpret magic '1647255843' in file " + script);
  }
  auto missing = (folder.path() / "missing").string();
  try {
    BinaryDescriptor d(missing);
    FAIL();
  } catch (const BinaryDescriptorError& e) {
    EXPECT_EQ(e.description(), "Binary does not exist at path " + missing);
  }
  // This constructor takes its values as given and does not check the file, so it succeeds for a
  // missing path. rpaths() opens the file when called, and that is where the error appears.
  BinaryDescriptor memberwise("missing", {}, std::nullopt, missing);
  EXPECT_THROW(memberwise.rpaths(), BinaryDescriptorError);
}

// The two descriptors differ only in their UUID. Equal objects must also have equal hashes, or
// hashed containers would treat them as different.
TEST(BinaryDescriptorEquality, IgnoresTheUuid) {
  BinaryDescriptor a("t", {BinaryArchitecture::arm64}, BinaryUuid{1}, "/x/t");
  BinaryDescriptor b("t", {BinaryArchitecture::arm64}, BinaryUuid{2}, "/x/t");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
}

// The path stands two lines below "cmd LC_RPATH", after the cmdsize line. Of the three paths only
// the two starting with @executable_path are kept; /usr/lib/swift is left out. The last line
// mentions LC_RPATH with nothing after it and must add no entry.
TEST(RpathExtraction, ReadsTheSecondLineAfterEachRunPathCommand) {
  std::string listing =
      "Load command 12\n          cmd LC_RPATH\n      cmdsize 48\n         path @executable_path/../Frameworks (offset "
      "12)\n"
      "Load command 13\n          cmd LC_RPATH\n      cmdsize 40\n         path /usr/lib/swift (offset 12)\n"
      "Load command 14\n          cmd LC_RPATH\n      cmdsize 40\n         path @executable_path/lib (offset 12)\n"
      "     LC_RPATH cmd\n";
  EXPECT_EQ(ArchitectureProcessAdapter::extractRpaths(listing),
            (std::set<std::string>{"@executable_path/../Frameworks", "@executable_path/lib"}));
  // The value is the word that starts with @executable_path, wherever it stands in the line, and
  // it ends at the next blank. Without such a word there is no value.
  EXPECT_EQ(ArchitectureProcessAdapter::extractRpathValue("  path /a @executable_path/x y"), "@executable_path/x");
  EXPECT_EQ(ArchitectureProcessAdapter::extractRpathValue("path /a"), std::nullopt);
}

// Replaces lipo and otool by shell scripts, so the adapter is tested without real Mach-O files or
// Apple's tools.
class ArchitectureAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script logs its arguments, which lets a test prove that lipo was not run. For
    // -verify_arch it succeeds if the file's text contains ARM64; otherwise it copies the first
    // argument to the fifth, so the adapter must pass the output path in that position.
    tools.paths().lipo = writeScript(folder.path(), "lipo",
                                     "echo \"$@\" >> " + (folder.path() / "lipo.log").string() +
                                         "\n"
                                         "if [ \"$2\" = -verify_arch ]; then grep -q ARM64 \"$1\"; exit $?; fi\n"
                                         "cp \"$1\" \"$5\"");
    // Prints the same single run path whatever file it is asked about.
    tools.paths().otool = writeScript(folder.path(), "otool",
                                      "printf 'Load command 1\\n cmd LC_RPATH\\n cmdsize 1\\n path "
                                      "@executable_path/../Frameworks (offset 12)\\n'");
    tools.install();
    std::filesystem::create_directories(folder.path() / "X" / "Y");
    std::filesystem::create_directories(folder.path() / "A" / "B");
    std::filesystem::create_directories(folder.path() / "out");
    writeFile(folder.path() / "X" / "Y" / "tool", "ARM64 binary");
    // A/B/tool is a link to X/Y/tool, so a path taken relative to the link's directory differs
    // from one relative to the real directory.
    std::filesystem::create_symlink(folder.path() / "X" / "Y" / "tool", folder.path() / "A" / "B" / "tool");
  }
  TemporaryFolder folder;
  ToolTableScope tools;
};

TEST_F(ArchitectureAdapterTest, ThinsIntoTheDirectoryWithSearchPathsOfTheRealDirectory) {
  auto thinned = ArchitectureProcessAdapter::thinExecutable(
      (folder.path() / "A/B/tool").string(), {Architecture::arm64},
      ArchitectureProcessAdapter::hostMachineSupportedArchitectures(), folder.path() / "out");
  auto name = std::filesystem::path(thinned.path).filename().string();
  // The name is the original "tool", 36 characters in between and ".arm64", 46 in all.
  EXPECT_TRUE(name.starts_with("tool") && name.ends_with(".arm64") && name.size() == 4 + 36 + 6) << name;
  EXPECT_TRUE(std::filesystem::exists(thinned.path));
  // @executable_path stands for X/Y, where the link leads, and not for A/B. The ".." is left in
  // the text, so the strings are compared unresolved.
  auto expected = (folder.path() / "X/Y").string() + "/../Frameworks";
  EXPECT_EQ(thinned.environment,
            (std::map<std::string, std::string>{{"DYLD_FRAMEWORK_PATH", expected}, {"DYLD_LIBRARY_PATH", expected}}));
}

TEST_F(ArchitectureAdapterTest, FailuresRunNoFurtherTools) {
  try {
    // The binary offers only x86_64 and the host takes only arm64, so selection fails before a
    // tool is needed. The missing lipo.log below confirms it.
    ArchitectureProcessAdapter::thinExecutable("/x", {Architecture::x86_64}, {Architecture::arm64}, folder.path());
    FAIL();
  } catch (const ArchitectureAdapterError& e) {
    EXPECT_EQ(e.description(), "Could not select an architecture from [x86_64] compatible with [arm64]");
  }
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "lipo.log"));

  // The text lacks ARM64, so the fake lipo refuses -verify_arch. The empty output folder then
  // shows that the copying step was not reached.
  writeFile(folder.path() / "intel", "x86 only");
  auto intel = (folder.path() / "intel").string();
  try {
    ArchitectureProcessAdapter::thinExecutable(intel, {Architecture::arm64}, {Architecture::arm64},
                                               folder.path() / "out");
    FAIL();
  } catch (const ArchitectureAdapterError& e) {
    EXPECT_EQ(e.description(), "Desired architecture arm64 not found in " + intel + " binary");
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "out"));
}

}  // namespace
}  // namespace QZControlCore
