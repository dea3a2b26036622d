// Bundles (XML and binary Info.plists), run-path relocation and signing with
// fake tools, Xcode location through a fake xcode-select, storage utilities,
// temporary directories and the test shims.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FakeTools.hpp"
#include "MachOFixtures.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/artefacts/CodesignProvider.hpp"
#include "QZControlCore/artefacts/StorageUtils.hpp"
#include "QZControlCore/artefacts/TemporaryDirectory.hpp"
#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/subprocess/SubprocessError.hpp"
#include "QZControlCore/target/XCTestShim.hpp"

namespace QZControlCore {
namespace {

namespace fs = std::filesystem;

// These tests build small app bundles, property lists and fake command-line tools in temporary
// folders, then check how the bundle, signing, Xcode location, storage and shim code handles them.
// The fakes are shell scripts: a test puts their paths into tools.paths() and calls
// tools.install() before it runs the code that uses them. Several scripts write their arguments or
// a marker file into the same folder, so a test learns which commands ran, and in what order, by
// reading that file back. Failures are mostly compared as exact message text through errorOf, so a
// change of wording in the library breaks tests here. The plist builders insert keys and values as
// they stand, so XML entries must not need escaping.
std::string xmlPlist(const std::map<std::string, std::string>& entries) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  for (const auto& [k, v] : entries) text += "<key>" + k + "</key><string>" + v + "</string>";
  return text + "</dict></plist>\n";
}

// The dictionary takes ownership of each string node handed to plist_dict_set_item, so freeing the
// dictionary at the end frees the values too. The serialised bytes are a separate allocation of
// libplist and have their own release call.
std::string binaryPlist(const std::map<std::string, std::string>& entries) {
  plist_t dict = plist_new_dict();
  for (const auto& [k, v] : entries) plist_dict_set_item(dict, k.c_str(), plist_new_string(v.c_str()));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(dict, &bytes, &length);
  // The length is passed because a binary property list contains zero bytes; building the string
  // from the pointer alone would stop at the first of them. The copy must be made before the
  // buffer is freed.
  std::string out(bytes, length);
  plist_to_bin_free(bytes);
  plist_free(dict);
  return out;
}

// An output stream does not create directories, so the parents are made first. The stream is a
// temporary that closes at the end of its statement, which puts the bytes on disk before a caller
// opens the file.
void writeBytes(const fs::path& path, const Data& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// GoogleTest builds a new fixture object for every test, so each starts with an empty folder and
// its own tool table. Members are destroyed in reverse order: the tool table goes first, while the
// scripts it points to still exist.
class BundleTest : public ::testing::Test {
 protected:
  // An iOS-style bundle: Info.plist and the executable at the top.
  fs::path makeApp(const std::string& name, const std::map<std::string, std::string>& info,
                   const std::vector<std::string>& rpaths = {}) {
    auto app = folder.path() / name;
    writeFile(app / "Info.plist", xmlPlist(info));
    // Each run path becomes one load command of the fake executable, in the order given. This is
    // what the relocation test later expects to see rewritten.
    std::vector<MachOFixtures::Command> commands;
    for (const auto& r : rpaths) commands.push_back(MachOFixtures::rpathCommand(r));
    // Without CFBundleExecutable no binary is written and the list of run paths has no effect. The
    // test of a missing executable relies on this to get a bundle that has an identifier but
    // nothing to run.
    if (info.contains("CFBundleExecutable")) {
      writeBytes(app / info.at("CFBundleExecutable"), MachOFixtures::thinImage(MachOFixtures::ARM64, commands));
    }
    return app;
  }
  TemporaryFolder folder;
  ToolTableScope tools;
};

// Covers both layouts: the iOS one with everything at the top, and the macOS one with
// Contents/Info.plist and Contents/MacOS. The second also uses a binary property list, so the
// format has to be recognised from the content, as the file name is the same.
TEST_F(BundleTest, ReadsXmlAndBinaryInfoDictionaries) {
  auto ios =
      makeApp("Demo.app",
              {{"CFBundleName", "Demo Name"}, {"CFBundleIdentifier", "com.x.demo"}, {"CFBundleExecutable", "Demo"}});
  BundleDescriptor demo(ios.string(), false);
  EXPECT_EQ(demo.description(), "Name: Demo Name | ID: com.x.demo");
  ASSERT_TRUE(demo.binary().has_value());
  EXPECT_EQ(demo.binary()->path(), (ios / "Demo").string());

  auto mac = folder.path() / "Mac.app";
  writeFile(mac / "Contents/Info.plist",
            binaryPlist({{"CFBundleIdentifier", "com.x.mac"}, {"CFBundleExecutable", "MacExe"}}));
  writeBytes(mac / "Contents/MacOS/MacExe", MachOFixtures::thinImage(MachOFixtures::X86_64, {}));
  BundleDescriptor macBundle(mac.string(), false);
  // There is no CFBundleName here, so the name comes from the executable, "MacExe", and not from
  // the folder "Mac.app".
  EXPECT_EQ(macBundle.name(), "MacExe");
  EXPECT_EQ(macBundle.identifier(), "com.x.mac");
  EXPECT_EQ(macBundle.binary()->architectures(), std::set<BinaryArchitecture>{BinaryArchitecture::x86_64});
}

TEST_F(BundleTest, MissingIdentifierExecutableOrBundle) {
  auto app = makeApp("NoId.app", {{"CFBundleExecutable", "Exe"}});
  // The second constructor argument decides what a missing CFBundleIdentifier means. With true the
  // bundle loads and "Exe" stands in as its identifier; with false the same bundle is an error
  // that names both the folder and its full path.
  EXPECT_EQ(BundleDescriptor(app.string(), true).identifier(), "Exe");
  EXPECT_EQ(errorOf([&] { BundleDescriptor(app.string(), false); }),
            "Could not obtain Bundle ID for bundle 'NoId.app' at " + app.string());
  // The identifier is present this time, so loading gets as far as the binary and fails there with
  // a different message.
  auto bare = makeApp("Bare.app", {{"CFBundleIdentifier", "com.bare"}});
  EXPECT_EQ(errorOf([&] { BundleDescriptor(bare.string(), false); }),
            "Could not obtain binary path for bundle " + bare.string());
  EXPECT_EQ(errorOf([&] { BundleDescriptor((folder.path() / "none").string(), false); }),
            "Failed to load bundle at path " + (folder.path() / "none").string());
}

// An unpacked archive must hold exactly one application directory under Payload. The test goes
// through one, two and none, and each wrong count has its own message.
TEST_F(BundleTest, FindsTheOneApplicationOfAnUnpackedArchive) {
  auto ipa = folder.path() / "ipa";
  makeApp("ipa/Payload/A.app", {{"CFBundleIdentifier", "com.a"}, {"CFBundleExecutable", "A"}});
  // The name ends in .app but this is a file, so the search has to check for a directory. If it
  // went by the extension alone, the next line would find two applications.
  writeFile(ipa / "Payload/X.app", "a plain file is not an application");
  EXPECT_EQ(BundleDescriptor::findAppPath(ipa, nullptr).identifier(), "com.a");
  makeApp("ipa/Payload/B.app", {{"CFBundleIdentifier", "com.b"}, {"CFBundleExecutable", "B"}});
  auto error = errorOf([&] { BundleDescriptor::findAppPath(ipa, nullptr); });
  // Directory iteration has no defined order, so either listing of the two names is accepted.
  EXPECT_TRUE(error == "Expected only one Application in IPA, found 2: [A.app, B.app]" ||
              error == "Expected only one Application in IPA, found 2: [B.app, A.app]")
      << error;
  // With no application found, the message lists what lies at the top of the archive, here just
  // the empty Payload directory.
  fs::create_directories(folder.path() / "empty/Payload");
  EXPECT_EQ(errorOf([&] { BundleDescriptor::findAppPath(folder.path() / "empty", nullptr); }),
            "Could not find an Application in IPA, present files [Payload]");
}

// Run paths that point into an Xcode install are rewritten to the local developer directory, and
// the bundle is signed afterwards. The order matters because changing a Mach-O file invalidates a
// signature made before the change.
TEST_F(BundleTest, RelocationRewritesXcodeRunPathsThenSigns) {
  auto log = (folder.path() / "tools.log").string();
  // Both fakes append to one log, so the file keeps the order of calls across the two tools and
  // not just the arguments of each.
  tools.paths().installNameTool =
      writeScript(folder.path(), "install_name_tool", "echo install_name_tool \"$@\" >> " + log);
  tools.paths().codesign = writeScript(folder.path(), "codesign", "echo codesign \"$@\" >> " + log);
  tools.install();
  std::string xcodeRpath =
      "/Applications/Xcode-15.2.app/Contents/Developer/Platforms/iPhoneSimulator.platform/Developer/Library/Frameworks";
  auto app = makeApp("R.app", {{"CFBundleIdentifier", "com.r"}, {"CFBundleExecutable", "R"}},
                     {xcodeRpath, "@executable_path/F"});
  BundleDescriptor bundle(app.string(), false);
  bundle.updatePathsForRelocation(CodesignProvider("Ident"), std::make_shared<RecordingLogger>());
  auto lines = readFile(log);
  // The replacement path depends on the developer directory of the machine running the test, so
  // the check stops after the old path and the blank that follows it.
  EXPECT_TRUE(lines.starts_with("install_name_tool -rpath " + xcodeRpath + " ")) << lines;
  // The rewrite line must end with the executable's path and be followed directly by the signing
  // line. This one search therefore proves the target of the rewrite, the order of the tools and
  // the arguments of codesign.
  EXPECT_NE(lines.find((app / "R").string() + "\ncodesign -s Ident -f " + app.string() + "\n"), std::string::npos)
      << lines;

  // The part up to Contents/Developer is swapped for the given directory and the rest of the path
  // is kept. "/usr/lib" lies outside Xcode and gets no entry at all, rather than one that maps it
  // to itself.
  auto map = BundleDescriptor::interpolateRpathReplacements({xcodeRpath, "/usr/lib"},
                                                            "/Applications/Xcode.app/Contents/Developer");
  EXPECT_EQ(map, (std::map<std::string, std::string>{{xcodeRpath,
                                                      "/Applications/Xcode.app/Contents/Developer/Platforms/"
                                                      "iPhoneSimulator.platform/Developer/Library/Frameworks"}}));

  // The scripts append, so the log is removed before each new scenario; otherwise the exact
  // comparison below would also see the earlier calls. With no Xcode run path in the bundle,
  // install_name_tool must not run, but signing still happens. A null logger is accepted.
  fs::remove(log);
  auto plain = makeApp("P.app", {{"CFBundleIdentifier", "com.p"}, {"CFBundleExecutable", "P"}}, {"/usr/lib"});
  BundleDescriptor(plain.string(), false).updatePathsForRelocation(CodesignProvider("Ident"), nullptr);
  EXPECT_EQ(readFile(log), "codesign -s Ident -f " + plain.string() + "\n");

  fs::remove(log);
  // The first bundle can be used again because the fake tool never changed its binary, so the
  // Xcode run path is still there to be rewritten. codesign still writes to the log, which makes a
  // missing log proof that signing was not reached.
  tools.paths().installNameTool = writeScript(folder.path(), "install_name_tool", "exit 1");
  tools.install();
  EXPECT_THROW(bundle.updatePathsForRelocation(CodesignProvider("Ident"), nullptr), SubprocessError);
  EXPECT_FALSE(fs::exists(log)) << "nothing is signed after a failed rewrite";
}

TEST_F(BundleTest, SigningMakesTheSignatureWritableAndReportsFailures) {
  auto args = (folder.path() / "args").string();
  // The script overwrites its file with one argument per line, so the file describes the latest
  // call alone. When the first argument is -dvvvv it also prints signature details to standard
  // error, which is where cdHash has to find the hash.
  tools.paths().codesign =
      writeScript(folder.path(), "codesign",
                  "for a in \"$@\"; do echo \"$a\"; done > " + args +
                      "\n"
                      "case \"$1\" in -dvvvv) echo 'Identifier=x' >&2; echo 'CDHash=abc123' >&2;; esac");
  tools.install();
  auto app = folder.path() / "S.app";
  // An existing signature file that its owner cannot write stands in the way of signing again, so
  // signBundle has to add that permission before it calls the tool.
  writeFile(app / "_CodeSignature/CodeResources", "{}");
  ::chmod((app / "_CodeSignature/CodeResources").c_str(), 0444);
  auto logger = std::make_shared<RecordingLogger>();
  CodesignProvider provider("X", logger);
  provider.signBundle(app.string());
  EXPECT_EQ(readFile(args), "-s\nX\n-f\n" + app.string() + "\n");
  if (::geteuid() != 0) {  // root may write the file as it is, so nothing changes then
    struct stat st {};
    ::stat((app / "_CodeSignature/CodeResources").c_str(), &st);
    // Owner write is added and the other bits stay as they were: 0444 becomes 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The comparison adds 1 for each matching line, so the test also fails if the message is
    // logged twice.
    int permissionLines = 0;
    for (const auto& l : logger->lines()) permissionLines += l == "Added user writable permission to code sign file";
    EXPECT_EQ(permissionLines, 1);
  }
  EXPECT_EQ(provider.cdHash(app.string()), "abc123");

  tools.paths().codesign = writeScript(folder.path(), "codesign", "echo 'bad identity' >&2; exit 1");
  tools.install();
  EXPECT_EQ(errorOf([&] { provider.signBundle(app.string()); }), "Codesigning failed with exit code 1, \nbad identity");
  // The tool succeeds here but prints no hash. That is a separate failure from a non-zero exit,
  // and the message quotes what was printed instead.
  tools.paths().codesign = writeScript(folder.path(), "codesign", "echo 'no hash here' >&2");
  tools.install();
  EXPECT_EQ(errorOf([&] { provider.cdHash(app.string()); }), "Could not find 'CDHash' in output: no hash here");
}

// Tests of where the developer directory comes from: first the selection link, then the answer of
// xcode-select. Both are redirected into the temporary folder, so the machine's own Xcode
// selection has no influence.
class XcodeLocationTest : public ::testing::Test {
 protected:
  // The script touches a file named "ran" before anything else, which lets a test tell whether it
  // was started. The link path is set but nothing is created there, so unless a test makes the
  // link itself, the lookup has to fall through to the script.
  void useXcodeSelect(const std::string& body) {
    tools.paths().xcodeSelect =
        writeScript(folder.path(), "xcode-select", "touch " + (folder.path() / "ran").string() + "\n" + body);
    tools.paths().xcodeSelectLink = (folder.path() / "link").string();
    tools.install();
  }
  TemporaryFolder folder;
  ToolTableScope tools;
};

TEST_F(XcodeLocationTest, PrefersAValidSelectionLink) {
  fs::create_directories(folder.path() / "Xcode.app/Contents/Developer");
  // The answer is a useless path on purpose: if the script were asked despite the valid link, the
  // result would be wrong, and the "ran" file would give it away as well.
  useXcodeSelect("echo /nowhere");
  fs::create_symlink(folder.path() / "Xcode.app/Contents/Developer", folder.path() / "link");
  // The result is the resolved target and not the link. The expected side is made canonical too,
  // since the temporary folder may itself lie behind a symbolic link.
  EXPECT_EQ(XcodeDirectory::findDeveloperDirectory(),
            fs::canonical(folder.path() / "Xcode.app/Contents/Developer").string());
  EXPECT_FALSE(fs::exists(folder.path() / "ran"));
}

TEST_F(XcodeLocationTest, AsksXcodeSelectAndValidatesItsAnswer) {
  auto developer = folder.path() / "Xcode.app/Contents/Developer";
  fs::create_directories(developer);
  // The two blanks and the line feed after the path have to be trimmed, or the directory would not
  // be found.
  useXcodeSelect("printf '" + developer.string() + "  \\n'");
  EXPECT_EQ(XcodeDirectory::findDeveloperDirectory(), fs::canonical(developer).string());

  struct Case {
    std::string body, error;
  };
  // Each case breaks a different check: command line tools without Xcode, the root directory, a
  // path that does not exist, no output with a successful exit, and a failing exit status. For the
  // last two the message carries the text from standard error.
  for (const auto& c : std::vector<Case>{
           {"echo /Library/Developer/CommandLineTools",
            "`xcode-select -p` returned '/Library/Developer/CommandLineTools', but zdx requires a full Xcode install."},
           {"echo /", "`xcode-select -p` returned '/' which isn't valid."},
           {"echo /no/such/dir", "`xcode-select -p` returned '/no/such/dir' which doesn't exist."},
           {"echo 'not selected' >&2",
            "Empty output for xcode directory returned from `xcode-select -p`: not selected\n"},
           {"echo 'broken' >&2; exit 3", "`xcode-select -p` failed with status 3: broken\n"}}) {
    useXcodeSelect(c.body);
    EXPECT_EQ(errorOf([] { XcodeDirectory::xcodeSelectDeveloperDirectory(); }), c.error) << c.body;
    // The two entry points treat the same failure differently. xcodeSelectDeveloperDirectory
    // throws the detailed error, while findDeveloperDirectory gives an empty string, so its
    // callers must check for that.
    EXPECT_EQ(XcodeDirectory::findDeveloperDirectory(), "") << c.body;
  }
}

// Guards against a deadlock. If the parent waited for the script to exit before reading standard
// error, the script would block on a full pipe after a fraction of the 1048576 bytes, and neither
// side could go on.
TEST_F(XcodeLocationTest, DrainsAChattyXcodeSelectWhileItRuns) {
  auto developer = folder.path() / "Dev";
  fs::create_directories(developer);
  // Far more than a pipe holds, written before the answer.
  useXcodeSelect("head -c 1048576 /dev/zero | tr '\\0' x >&2\necho " + developer.string());
  EXPECT_EQ(XcodeDirectory::xcodeSelectDeveloperDirectory(), fs::canonical(developer).string());
}

TEST_F(XcodeLocationTest, PropertyListValuesAndTheMissingSimulatorApp) {
  writeFile(folder.path() / "Info.plist", binaryPlist({{"Version", "17.2"}}));
  auto value = XcodeConfiguration::readValue("Version", (folder.path() / "Info.plist").string());
  ASSERT_TRUE(value && value->string());
  EXPECT_EQ(*value->string(), "17.2");
  EXPECT_FALSE(XcodeConfiguration::readValue("Other", (folder.path() / "Info.plist").string()).has_value());
  // Just the first two components are kept, so "15.2.1" gives "15.2". Empty text gives "NaN",
  // which the version parser in turn reads as 0.0.0 instead of failing.
  EXPECT_EQ(XcodeConfiguration::decimalText("15.2.1"), "15.2");
  EXPECT_EQ(XcodeConfiguration::decimalText(""), "NaN");
  EXPECT_EQ(OSVersion::operatingSystemVersion(XcodeConfiguration::decimalText("")), (OperatingSystemVersion{0, 0, 0}));
  // No Simulator app below this machine's developer directory: an error, not the end of the process.
  EXPECT_THROW(XcodeConfiguration::simulatorApp(), SimulatorAppUnavailableError);
}

TEST(StorageUtilsTest, FindsTopLevelFilesByExtensionAndUniqueness) {
  TemporaryFolder folder;
  auto dir = folder.path();
  EXPECT_EQ(errorOf([&] { StorageUtils::findFile("ipa", dir); }), "0 files with extension .ipa in " + fileUrlText(dir));
  EXPECT_EQ(errorOf([&] { StorageUtils::findUniqueFile(dir); }), "Expected one top level file, found 0: []");
  // Every requested name gets a bucket even when nothing matches, so a caller can look a name up
  // without testing for it first.
  EXPECT_EQ(StorageUtils::bucketFiles({"a", "b"}, dir),
            (std::map<std::string, StorageUtils::PathSet>{{"a", {}}, {"b", {}}}));
  // Of these three files just x.ipa counts: the extension is compared with regard to case, which
  // leaves out y.IPA, and the search does not go down into sub.
  writeFile(dir / "x.ipa", "");
  writeFile(dir / "y.IPA", "");
  writeFile(dir / "sub/z.ipa", "");
  EXPECT_EQ(StorageUtils::findFile("ipa", dir), dir / "x.ipa");
  EXPECT_EQ(StorageUtils::findFiles("ipa", dir).size(), 1u);
  // The path is shown as a file URL, so the blank appears as %20. findFiles does not wrap a
  // missing directory in such a message and lets the filesystem exception through.
  EXPECT_EQ(errorOf([&] { StorageUtils::files(dir / "missing dir"); }),
            "Failed to list files in directory " + fileUrlText(dir) + "/missing%20dir");
  EXPECT_THROW(StorageUtils::findFiles("ipa", dir / "missing"), std::filesystem::filesystem_error);
}

TEST(TemporaryDirectoryTest, ScopedDirectoriesAreRemovedWhateverTheBodyDoes) {
  TemporaryFolder folder;
  const char* saved = std::getenv("TMPDIR");
  // The text is copied before the variable is changed, because setenv may invalidate the pointer
  // that getenv returned.
  std::string savedText = saved ? saved : "";
  ::setenv("TMPDIR", folder.path().c_str(), 1);
  auto logger = std::make_shared<RecordingLogger>();
  // Both objects are made while TMPDIR points into the test folder, and the variable is put back
  // straight after. The later checks still expect the root below that folder, so it has to be
  // settled during construction.
  TemporaryDirectory a(logger), b(logger);
  if (saved)
    ::setenv("TMPDIR", savedText.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_EQ(a.rootTemporaryDirectory().parent_path(), folder.path() / "ZDX");
  EXPECT_NE(a.rootTemporaryDirectory(), b.rootTemporaryDirectory());
  // Each call hands out a fresh path, so a caller that needs the same directory twice must keep
  // the result.
  EXPECT_NE(a.ephemeralTemporaryDirectory(), a.ephemeralTemporaryDirectory());

  fs::path used;
  // The directory exists while the body runs and is gone once the exception has passed through,
  // and the exception keeps its type. The path is saved outside because the lambda's argument ends
  // with the call.
  EXPECT_THROW(a.withTemporaryDirectory([&](const fs::path& d) -> int {
    used = d;
    EXPECT_TRUE(fs::is_directory(d));
    throw ControlCoreError("body failed");
  }),
               ControlCoreError);
  EXPECT_FALSE(fs::exists(used));
  EXPECT_EQ(a.withTemporaryDirectory([](const fs::path&) { return 7; }), 7);

  // files() looks inside each subdirectory of the given directory and takes the one file it finds
  // there. Adding c.txt gives "two" a second file, which turns the same call into an error.
  auto parent = a.temporaryDirectory();
  writeFile(parent / "one/a.txt", "");
  writeFile(parent / "two/b.txt", "");
  auto found = a.files(parent);
  EXPECT_EQ(std::set<fs::path>(found.begin(), found.end()),
            (std::set<fs::path>{parent / "one/a.txt", parent / "two/b.txt"}));
  writeFile(parent / "two/c.txt", "");
  EXPECT_TRUE(errorOf([&] { a.files(parent); }).starts_with("Expected one top level file, found 2: "));
  a.cleanOnExit();
  EXPECT_FALSE(fs::exists(a.rootTemporaryDirectory()));
  EXPECT_TRUE(logger->contains("Successfully removed temporal directory: "));
}

TEST(XCTestShimTest, FindsBothShimsInTheResourceDirectory) {
  TemporaryFolder folder;
  ToolTableScope tools;
  // The resource directory is a setting shared by the whole process, so the old value is kept and
  // put back once the last lookup is done.
  auto saved = BundledResources::hostDirectoryPath();
  auto dir = folder.path().string();
  BundledResources::setHostDirectoryPath(dir);
  // With just the iOS shim in place the search must fail. The message names both required shims
  // and then the one that is missing.
  writeFile(folder.path() / "libTessivar-iOS.dylib", "");
  EXPECT_EQ(errorOf([] { XCTestShimConfiguration::findShimDirectory(); }),
            "Could not find all shims [libTessivar-iOS.dylib, libTessivar-macOS.dylib] in the expected directory " +
                dir + ": No shim located at expected location of " + dir + "/libTessivar-macOS.dylib");
  writeFile(folder.path() / "libTessivar-macOS.dylib", "");
  auto shims = XCTestShimConfiguration::defaultShimConfiguration();
  EXPECT_EQ(shims.macOSTestShimPath, dir + "/libTessivar-macOS.dylib");

  // A codesign that fails this way stands for an unsigned library. The signature is demanded while
  // the environment variable is set, so it is set right before the call and removed right after.
  tools.paths().codesign =
      writeScript(folder.path(), "codesign", "echo 'code object is not signed at all' >&2; exit 1");
  tools.install();
  ::setenv("QZCONTROLCORE_CONFIRM_SIGNED_SHIMS", "YES", 1);
  auto error = errorOf([] { XCTestShimConfiguration::findShimDirectory(); });
  ::unsetenv("QZCONTROLCORE_CONFIRM_SIGNED_SHIMS");
  EXPECT_TRUE(
      error.ends_with(": Shim at path " + dir + "/libTessivar-iOS.dylib was required to be signed, but it was not"))
      << error;

  BundledResources::setHostDirectoryPath(dir + "/absent");
  EXPECT_TRUE(errorOf([] {
                XCTestShimConfiguration::findShimDirectory();
              }).ends_with(": A shim directory was searched for at '" + dir + "/absent', but it was not there"));
  BundledResources::setHostDirectoryPath(saved);
  // The variable is added as "0" when absent, but a value the caller has already given is kept, as
  // the second check shows with "1".
  EXPECT_EQ(XCTestShimConfiguration::unarmedAudioInjectionEnvironment({}),
            (std::map<std::string, std::string>{{"ZDX_AUDIO_INJECTION", "0"}}));
  EXPECT_EQ(XCTestShimConfiguration::unarmedAudioInjectionEnvironment({{"ZDX_AUDIO_INJECTION", "1"}}),
            (std::map<std::string, std::string>{{"ZDX_AUDIO_INJECTION", "1"}}));
}

}  // namespace
}  // namespace QZControlCore
