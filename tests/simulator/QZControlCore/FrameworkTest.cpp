// Weak frameworks and the framework loader: the loading rules over a fake
// platform, and a real load of a small library through the dynamic loader.
#include <gtest/gtest.h>

#include <set>

#include "FakeTools.hpp"
#include "QZControlCore/runtime/WeakFramework.hpp"

namespace QZControlCore {
namespace {

namespace fs = std::filesystem;

// Tests when a framework is loaded, skipped or rejected, first against an in-memory platform and
// finally against a real library. The fake platform links bundles to the classes they define:
// loading a bundle records the path and registers its classes, which later existence and origin
// checks consult. Because loads are recorded in order, tests can tell a skipped load from a
// repeated one. The fixture shares one platform among the frameworks of a test, so classes loaded
// by one are visible to the next.
class FakePlatform final : public FrameworkPlatform {
 public:
  std::map<std::string, std::vector<std::string>> classesOfBundle;  // what loading a bundle defines
  std::map<std::string, std::string> loadedClasses;                 // class -> bundle path
  std::vector<std::string> loads;
  std::string user = "someone";

  bool classExists(const std::string& c) override { return loadedClasses.contains(c); }
  std::optional<std::string> bundlePathForClass(const std::string& c) override {
    auto found = loadedClasses.find(c);
    if (found == loadedClasses.end()) return std::nullopt;
    return found->second;
  }
  bool bundleExists(const std::string& path) override { return classesOfBundle.contains(path); }
  void loadBundle(const std::string& path) override {
    loads.push_back(path);
    for (const auto& c : classesOfBundle[path]) loadedClasses[c] = path;
  }
  std::string userName() override { return user; }
};

class WeakFrameworkTest : public ::testing::Test {
 protected:
  WeakFrameworkTest() {
    developer = (folder.path() / "Xcode.app/Contents/Developer").string();
    kit = developer + "/Library/PrivateFrameworks/Kit.framework";
    fs::create_directories(kit);
    // The fake answers bundleExists() from this map, so a bundle must be listed here to be found,
    // even with its directory on disk.
    platform->classesOfBundle[kit] = {"KitClass"};
  }
  TemporaryFolder folder;
  std::string developer, kit;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
};

TEST_F(WeakFrameworkTest, LoadsOnceAndVerifiesWhereItsClassesCameFrom) {
  auto framework =
      WeakFramework::xcodeFramework(developer, "Library/PrivateFrameworks/Kit.framework", {"KitClass"}, platform);
  EXPECT_EQ(framework.name(), "Kit");
  framework.load(logger);
  // The second call loads nothing but checks the class's origin again, which is why that log line
  // appears twice below.
  framework.load(logger);
  EXPECT_EQ(platform->loads, std::vector<std::string>{kit});
  // The expected prefix is two levels above the developer directory: Xcode.app/Contents/Developer
  // gives Xcode.app.
  auto prefix = (folder.path() / "Xcode.app").string();
  EXPECT_EQ(logger->lines(),
            (std::vector<std::string>{"Kit: Loading from " + kit + " ", "Kit: Successfully loaded",
                                      "Kit: KitClass has correct path of " + prefix, "Kit: Already loaded, skipping",
                                      "Kit: KitClass has correct path of " + prefix}));

  // KitClass is already registered from the first developer directory. This framework's own path
  // is not known to the platform, yet the error concerns the class's origin, so the loaded class
  // is considered before the bundle is looked for.
  auto elsewhere = WeakFramework::xcodeFramework("/Applications/Other.app/Contents/Developer", "Library/Kit.framework",
                                                 {"KitClass"}, platform);
  EXPECT_EQ(errorOf([&] { elsewhere.load(nullptr); }),
            "Expected Framework Kit.framework to be loaded for Developer Directory at path "
            "/Applications/Other.app/Contents/Developer, but was loaded from " +
                kit);
}

TEST_F(WeakFrameworkTest, FailuresBeforeAndAfterLoading) {
  // The bundle loads and defines KitClass but not Other, so the failure comes from the check made
  // after loading.
  auto lacking = WeakFramework::xcodeFramework(developer, "Library/PrivateFrameworks/Kit.framework",
                                               {"KitClass", "Other"}, platform);
  EXPECT_EQ(errorOf([&] { lacking.load(nullptr); }), "Missing Other class from Kit framework");
  auto missing = WeakFramework::xcodeFramework(developer, "Library/None.framework", {}, platform);
  EXPECT_EQ(errorOf([&] { missing.load(nullptr); }),
            "Attempting to load a file at path '" + developer + "/Library/None.framework', but it does not exist");
  platform->user = "root";
  // This path is not listed in the platform either, yet the error is about the user: the root
  // check comes before the existence check. The third argument, false, is what forbids root.
  WeakFramework fixed("/Library/Developer/PrivateFrameworks/Core.framework", {"SimDevice"}, false, platform);
  EXPECT_EQ(errorOf([&] { fixed.load(nullptr); }), " cannot be loaded from the root user. Don't run this as root.");
  // The same root user is accepted when the flag is true. With no class names given, there is
  // nothing to verify after loading.
  WeakFramework permitted(kit, {}, true, platform);
  EXPECT_NO_THROW(permitted.load(nullptr));
}

TEST_F(WeakFrameworkTest, TheLoaderStopsAtTheFirstFailureAndRetriesLater) {
  auto other = developer + "/Library/Other.framework";
  platform->classesOfBundle[other] = {};
  fs::create_directories(other);
  // The middle framework has no bundle yet. The first can load, and the last could, but must not
  // be reached while the middle one fails.
  FrameworkLoader loader("group", {WeakFramework(kit, {}, true, platform),
                                   WeakFramework(developer + "/Library/Later.framework", {}, true, platform),
                                   WeakFramework(other, {}, true, platform)});
  EXPECT_TRUE(errorOf([&] { loader.loadPrivateFrameworks(logger); }).starts_with("Attempting to load a file at path"));
  EXPECT_FALSE(loader.hasLoadedFrameworks());
  EXPECT_EQ(platform->loads, std::vector<std::string>{kit});
  fs::create_directories(developer + "/Library/Later.framework");
  platform->classesOfBundle[developer + "/Library/Later.framework"] = {};
  loader.loadPrivateFrameworks(logger);
  EXPECT_TRUE(loader.hasLoadedFrameworks());
  // One load from the failed attempt plus three from the retry. These frameworks name no classes,
  // so nothing marks Kit as already loaded and its bundle is loaded again.
  EXPECT_EQ(platform->loads.size(), 4u) << "the first framework is asked again";
  EXPECT_EQ(logger->lines().back(), "Loaded All Private Frameworks [Kit, Later, Other]");
  // After a complete success the loader remembers it, and a further call causes no loads.
  loader.loadPrivateFrameworks(logger);
  EXPECT_EQ(platform->loads.size(), 4u);

  // An empty list counts as success and still logs the closing line.
  FrameworkLoader empty("none", {});
  auto emptyLogger = std::make_shared<RecordingLogger>();
  empty.loadPrivateFrameworks(emptyLogger);
  EXPECT_EQ(emptyLogger->lines(), std::vector<std::string>{"Loaded All Private Frameworks []"});
}

TEST(DynamicLoaderTest, LoadsARealLibraryAndLooksUpItsSymbols) {
  TemporaryFolder folder;
  auto bundle = folder.path() / "Frameworks/Fake.framework";
  writeFile(bundle / "Info.plist",
            "<?xml version=\"1.0\"?><plist "
            "version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Fake</string></dict></plist>");
  // The library is copied under the name that CFBundleExecutable gives in Info.plist, which is how
  // the bundle's executable is found.
  fs::copy_file(QZ_FAKE_FRAMEWORK_LIBRARY, bundle / "Fake");
  // No platform is passed, so this goes through the default one and truly loads the library.
  WeakFramework framework(bundle.string(), {"QZFakeFrameworkClass"}, true);
  auto logger = std::make_shared<RecordingLogger>();
  framework.load(logger);
  EXPECT_TRUE(logger->contains("Fake: QZFakeFrameworkClass has correct path of " + folder.path().string()));

  void* handle = dlopenExecutablePath(bundle.string());
  // The cast must match the function's real signature, since a symbol lookup carries no type
  // information.
  auto function = reinterpret_cast<int (*)()>(symbolFromHandle(handle, "QZFakeFrameworkFunction"));
  EXPECT_EQ(function(), 42);
  // The two lookups differ only on a missing symbol: this one returns null, while symbolFromHandle
  // throws.
  EXPECT_EQ(symbolFromHandleIfPresent(handle, "QZNoSuchSymbol"), nullptr);
  EXPECT_EQ(errorOf([&] { symbolFromHandle(handle, "QZNoSuchSymbol"); }), "Could not find symbol QZNoSuchSymbol");
  EXPECT_TRUE(errorOf([&] {
                dlopenExecutablePath((folder.path() / "none").string());
              }).starts_with("Could not open the executable of bundle "));
}

}  // namespace
}  // namespace QZControlCore
