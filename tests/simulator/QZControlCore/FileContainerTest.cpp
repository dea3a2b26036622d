// File containers over scratch directories: copies in and out, the virtual
// root of named directories, paths that try to leave the root, and tails.
#include <gtest/gtest.h>

#include "FakeTools.hpp"
#include "QZControlCore/artefacts/FileContainer.hpp"
#include "QZControlCore/io/DataConsumer.hpp"

namespace QZControlCore {
namespace {

namespace fs = std::filesystem;

// Exercises the file containers against real directories in a scratch folder, comparing what lands
// on disk and the exact wording of errors. The fixture lays out a container root beside a separate
// host directory, so a path that climbs out of the root would reach real neighbouring files. Later
// tests build their own container over named roots, follow a growing file, and put a fake profile
// store behind the same container interface.
class FileContainerTest : public ::testing::Test {
 protected:
  FileContainerTest() {
    fs::create_directories(root);
    fs::create_directories(host);
    writeFile(host / "file.txt", "one");
  }
  // Declared first because root, host and container are all initialised from it, in that order.
  // The constructor body runs after them, so the container is built before its root directory
  // exists.
  TemporaryFolder folder;
  fs::path root = folder.path() / "root", host = folder.path() / "host";
  FileContainer::ContainedRoot container{root.string()};
};

TEST_F(FileContainerTest, CopiesInCreatingTheDirectoryAndReplacingAnEarlierCopy) {
  container.copyFromHost((host / "file.txt").string(), "a/b");
  EXPECT_EQ(readFile(root / "a/b/file.txt"), "one");
  writeFile(host / "file.txt", "two");
  container.copyFromHost((host / "file.txt").string(), "a/b");
  EXPECT_EQ(readFile(root / "a/b/file.txt"), "two");
  EXPECT_EQ(container.contentsOfDirectory("a/b"), std::vector<std::string>{"file.txt"});

  writeFile(host / "tree/leaf.txt", "leaf");
  // The path ends in a separator, so its plain filename() would be empty. The copy must still land
  // at a/b/tree and leave a/b/file.txt alone, rather than replace a/b with the contents of tree.
  container.copyFromHost((host / "tree").string() + "/", "a/b");
  EXPECT_EQ(readFile(root / "a/b/tree/leaf.txt"), "leaf");
  EXPECT_EQ(readFile(root / "a/b/file.txt"), "two") << "a trailing separator names the item, not the destination";

  // A regular file stands where the destination directory would have to be created, so the copy
  // has to fail.
  writeFile(root / "plain", "x");
  EXPECT_TRUE(errorOf([&] {
                container.copyFromHost((host / "file.txt").string(), "plain");
              }).starts_with("Could not copy from " + (host / "file.txt").string() + " to plain: "));
}

TEST_F(FileContainerTest, CopiesOutFilesIntoADirectoryAndDirectoriesOntoThePath) {
  writeFile(root / "d/inner.txt", "in");
  writeFile(root / "f.txt", "f");
  auto fileTarget = (folder.path() / "out1").string();
  // A file goes inside the destination, which is created as a directory, giving out1/f.txt. The
  // returned path is the destination as passed in, not the path of the copied file.
  EXPECT_EQ(container.copyFromContainer("f.txt", fileTarget), fileTarget);
  EXPECT_EQ(readFile(fs::path(fileTarget) / "f.txt"), "f");

  // A directory becomes the destination itself, so the result is out2/inner.txt and not
  // out2/d/inner.txt. A plain file already there is replaced.
  auto directoryTarget = folder.path() / "out2";
  writeFile(directoryTarget, "an old file in the way");
  container.copyFromContainer("d", directoryTarget.string());
  EXPECT_EQ(readFile(directoryTarget / "inner.txt"), "in");

  EXPECT_EQ(errorOf([&] { container.copyFromContainer("nothing", fileTarget); }),
            "Source path does not exist: Host File " + (root / "nothing").string());
}

TEST_F(FileContainerTest, CopyingOutNeverDeletesAHostTreeTheRootOrHome) {
  writeFile(root / "d/inner.txt", "in");
  writeFile(host / "keep/precious.txt", "keep");
  // Because a directory is copied onto the path itself, it would have to displace whatever is
  // there. A directory with contents is refused, and its contents stay.
  auto error = errorOf([&] { container.copyFromContainer("d", (host / "keep").string()); });
  EXPECT_TRUE(error.starts_with("Could not remove " + (host / "keep").string() + ": ")) << error;
  EXPECT_EQ(readFile(host / "keep/precious.txt"), "keep");

  fs::create_directories(host / "empty");
  container.copyFromContainer("d", (host / "empty").string());
  EXPECT_EQ(readFile(host / "empty/inner.txt"), "in") << "an empty directory may be replaced";

  auto fakeHome = folder.path() / "home";
  fs::create_directories(fakeHome);
  const char* savedHome = std::getenv("HOME");
  // Copied before setenv runs, since the pointer from getenv may no longer hold the old value once
  // the variable changes.
  std::string saved = savedHome ? savedHome : "";
  ::setenv("HOME", fakeHome.c_str(), 1);
  error = errorOf([&] { container.copyFromContainer("d", fakeHome.string()); });
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_TRUE(error.starts_with("Could not remove ")) << error;
  EXPECT_TRUE(fs::exists(fakeHome));
  EXPECT_TRUE(errorOf([&] { container.copyFromContainer("d", "/"); }).starts_with("Could not remove /: "));
}

TEST_F(FileContainerTest, PathsThatClimbAboveTheRootAreRefused) {
  writeFile(folder.path() / "outside.txt", "secret");
  // The paths climb at once, climb after going down (one level down and two up ends one above the
  // root), and climb behind a leading separator. Copying out and removing must both refuse them.
  for (std::string path : {"../outside.txt", "a/../../outside.txt", "/../outside.txt"}) {
    auto error = errorOf([&] { container.copyFromContainer(path, (folder.path() / "stolen").string()); });
    EXPECT_EQ(error, "Path " + path + " leaves the container root Host File " + root.string()) << path;
    EXPECT_TRUE(errorOf([&] { container.remove(path); }).starts_with("Path ")) << path;
  }
  // Checks the effects as well as the messages: the refused removals left the outside file, and
  // the refused copies created nothing.
  EXPECT_TRUE(fs::exists(folder.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(folder.path() / "stolen"));
  // ".." that stays inside is fine, and a leading "/" is relative to the root.
  writeFile(root / "a/x.txt", "x");
  EXPECT_EQ(container.contentsOfDirectory("a/../a"), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(container.contentsOfDirectory("/a"), std::vector<std::string>{"x.txt"});
}

TEST_F(FileContainerTest, MovesCreatesAndRemoves) {
  container.createDirectory("new/deep");
  writeFile(root / "m.txt", "m");
  container.move("m.txt", "new/deep/m.txt");
  EXPECT_EQ(readFile(root / "new/deep/m.txt"), "m");
  writeFile(root / "n.txt", "n");
  // Moving onto an existing file is an error, not an overwrite.
  EXPECT_TRUE(errorOf([&] {
                container.move("n.txt", "new/deep/m.txt");
              }).starts_with("Could not move item at Host File " + (root / "n.txt").string()));
  // Removes the directory with its nested contents; a second removal then reports an error,
  // because a missing item is not ignored.
  container.remove("new");
  EXPECT_FALSE(fs::exists(root / "new"));
  EXPECT_TRUE(errorOf([&] { container.remove("new"); }).starts_with("Could not remove item at path Host File "));
}

TEST_F(FileContainerTest, MappedRootsResolveThroughTheirNames) {
  fs::create_directories(folder.path() / "D");
  FileContainer::ContainedRoot mapped(
      std::map<std::string, std::string>{{"A", (folder.path() / "D").string()}, {"B", host.string()}});
  // The empty path, "." and "/" all mean the virtual root, whose listing is the mapped names and
  // not the contents of any host directory.
  for (std::string rootPath : {"", ".", "/"}) {
    EXPECT_EQ(mapped.contentsOfDirectory(rootPath), (std::vector<std::string>{"A", "B"}));
  }
  // No single host directory stands behind the virtual root, so operations that need one fail and
  // describe it by its mapping.
  EXPECT_EQ(
      errorOf([&] { mapped.createDirectory("."); }),
      "Could not create directory Root mapping: [A, B]: unsupportedOnVirtualRoot(operation: \"createDirectory()\")");
  EXPECT_EQ(errorOf([&] { mapped.tail("", std::make_shared<NullDataConsumer>()); }),
            "Cannot tail Root mapping: [A, B], it is not on the local filesystem");
  // Only the source is virtual here. The destination still resolves, with B/x shown in the message
  // as x under the host directory.
  EXPECT_EQ(errorOf([&] { mapped.move("/", "B/x"); }), "Could not move item at Root mapping: [A, B] to Host File " +
                                                           host.string() + "/x: movingUnsupportedOnVirtualRoot");
  EXPECT_EQ(errorOf([&] { mapped.contentsOfDirectory("C/x"); }), "'C' is not a valid root path out of [A, B]");
  // The first path component selects the root, and for "/A" that component is "/". A leading
  // separator is thus refused here, though a container with a single root accepts it.
  EXPECT_EQ(errorOf([&] { mapped.contentsOfDirectory("/A"); }), "'/' is not a valid root path out of [A, B]");
  // Once A is chosen, the rest is "../B", which climbs out of A's directory. That B is also a
  // mapped name does not help.
  EXPECT_TRUE(
      errorOf([&] { mapped.contentsOfDirectory("A/../B"); }).starts_with("Path A/../B leaves the container root"));

  mapped.createDirectory("A/sub");
  // The two names map to unrelated host directories, so this move crosses from one root to the
  // other.
  mapped.move("B/file.txt", "A/sub/file.txt");
  EXPECT_EQ(readFile(folder.path() / "D/sub/file.txt"), "one");
  FileContainer::ContainedRoot empty(std::map<std::string, std::string>{});
  EXPECT_EQ(errorOf([&] { empty.contentsOfDirectory("A"); }), "'A' is not a valid root path out of []");
}

TEST_F(FileContainerTest, TailsAFileUntilCancelled) {
  writeFile(root / "log.txt", "first\n");
  // Shared between the tail that delivers data and the test that polls it, hence the locked
  // container.
  auto buffer = std::make_shared<LockedVector<std::string>>();
  struct Collector final : DataConsumer {
    std::shared_ptr<LockedVector<std::string>> chunks;
    void consumeData(const Data& d) override { chunks->push(stringFrom(d)); }
    void consumeEndOfFile() override { chunks->push("<eof>"); }
    std::string description() const override { return "collector"; }
  };
  auto collector = std::make_shared<Collector>();
  collector->chunks = buffer;
  auto operation = container.tail("log.txt", collector);
  // Joins the chunks before searching, so the checks do not depend on how the tail splits its
  // output.
  auto text = [&] {
    std::string all;
    for (const auto& c : buffer->snapshot()) all += c;
    return all;
  };
  // Waiting for the existing line first proves the tail is running, so "second" must arrive by
  // following the file.
  ASSERT_TRUE(eventually([&] { return text().find("first") != std::string::npos; }));
  std::ofstream(root / "log.txt", std::ios::app) << "second\n";
  ASSERT_TRUE(eventually([&] { return text().find("second") != std::string::npos; }));
  operation->cancel();
  // The end-of-file mark must come last, after the delivered text.
  EXPECT_TRUE(eventually([&] { return text().ends_with("<eof>"); }));
  operation->cancel();  // a second cancel after the exit sends nothing and returns
}

class FakeProfiles final : public ProvisioningProfileCommands {
 public:
  std::vector<Dictionary> all() override {
    // The middle profile has a number where the UUID string belongs. The listing test expects just
    // U1 and U2, so such an entry is skipped rather than treated as an error.
    return {{{"UUID", std::string("U1")}}, {{"UUID", 7}}, {{"UUID", std::string("U2")}}};
  }
  Dictionary install(const Data& profile) override {
    installed.push_back(stringFrom(profile));
    return {};
  }
  Dictionary remove(const std::string& uuid) override {
    removed.push_back(uuid);
    return {};
  }
  std::vector<std::string> installed, removed;
};

TEST_F(FileContainerTest, ProvisioningProfilesIgnoreContainerPaths) {
  auto commands = std::make_shared<FakeProfiles>();
  FileContainer::ProvisioningProfile profiles(commands);
  // The file's contents, "one", reach install(); the destination path plays no part.
  profiles.copyFromHost((host / "file.txt").string(), "anywhere");
  EXPECT_EQ(commands->installed, std::vector<std::string>{"one"});
  EXPECT_EQ(profiles.contentsOfDirectory("x"), (std::vector<std::string>{"U1", "U2"}));
  profiles.remove("U1");
  EXPECT_EQ(commands->removed, std::vector<std::string>{"U1"});
  EXPECT_EQ(errorOf([&] { profiles.move("a", "b"); }), "move(from:to:) is not implemented for provisioning profiles");
}

}  // namespace
}  // namespace QZControlCore
