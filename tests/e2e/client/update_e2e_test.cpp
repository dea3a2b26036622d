// `plaxon update` against a release directory on this machine (a file://
// download base): installing a release, a tampered download, an unknown or
// malformed version, and the check flag.
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace plaxon::e2e_client {
namespace {

constexpr const char* kTarget = "x86_64-unknown-linux-musl";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = sandbox.dir() / "inst";
    release_ = sandbox.dir() / "rel" / "v9.9.9" / "linux";
    fs::create_directories(install_);
    fs::create_directories(release_);
    // plaxon-tailnet is left out here, so finding it after an update shows that update adds
    // programs as well as replacing them.
    for (const char* program : {"plaxon", "plaxond"}) fs::copy_file(bin_dir() / program, install_ / program);
    // Each release program is the built one with a trailer, so an installed
    // copy is told apart from the one it replaced.
    for (const char* program : {"plaxon", "plaxond", "plaxon-tailnet"}) {
      const auto asset = release_ / (std::string(program) + "-" + kTarget);
      // The plaxon-tailnet asset is filled with the bytes of plaxond; the tests look at its name,
      // checksum and trailer, and do not run it.
      const auto source = bin_dir() / (std::string(program) == "plaxon-tailnet" ? "plaxond" : program);
      fs::copy_file(source, asset);
      // Append mode keeps the program's own bytes. The loader ignores what follows them, so an
      // updated copy can still run.
      std::ofstream(asset, std::ios::app) << "\nrelease 9.9.9\n";
    }
    fs::create_directories(sandbox.dir() / "rel" / "linux");
    std::ofstream(sandbox.dir() / "rel" / "linux" / "latest") << "9.9.9\n";
    // Must follow the trailers, since the checksums have to cover the final bytes.
    write_sums();
    sandbox.set_env("PLAXON_DOWNLOAD_BASE", "file://" + (sandbox.dir() / "rel").string() + "/");
  }

  // The cd makes the listed names bare file names. A failed ASSERT returns from this helper alone,
  // but gtest then skips the test body.
  void write_sums() {
    const auto run = sandbox.program(
        {"/bin/sh", "-c", "cd " + release_.string() + " && sha256sum -b *-" + kTarget + " > SHA256SUMS"});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  ProgramRun update(std::vector<std::string> args) {
    // Runs the copy in install_, so the files replaced are the sandbox's and not those of the
    // build.
    args.insert(args.begin(), {(install_ / "plaxon").string(), "update"});
    return sandbox.program(args);
  }

  bool installed(const char* program) { return read_file(install_ / program).ends_with("\nrelease 9.9.9\n"); }

  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(install_)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so the names are sorted to compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  Sandbox sandbox;
  fs::path install_, release_;
};

TEST_F(Update, InstallsTheNewestReleaseBesideTheClientAndHandsOver) {
  const auto check = update({"--check"});
  ASSERT_EQ(check.status, 0) << check.err;
  EXPECT_TRUE(contains(check.out, "newest:       9.9.9\nRun plaxon update to install 9.9.9.\n")) << check.out;
  EXPECT_FALSE(installed("plaxond"));

  const auto run = update({});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "Downloading plaxon 9.9.9 for x86_64-unknown-linux-musl\n    checksums match\n"));
  EXPECT_TRUE(contains(run.out, "Installed plaxon 9.9.9 in " + install_.string())) << run.out;
  EXPECT_TRUE(contains(run.out, "no daemon is running")) << run.out;
  EXPECT_TRUE(installed("plaxond") && installed("plaxon") && installed("plaxon-tailnet"));
  // '-' sorts before 'd', which puts plaxon-tailnet ahead of plaxond.
  EXPECT_EQ(listing(), (std::vector<std::string>{"plaxon", "plaxon-tailnet", "plaxond"})) << "no staging left";
}

TEST_F(Update, ATamperedDownloadChangesNothing) {
  // SHA256SUMS was written in SetUp, so these extra bytes make the client's asset alone differ
  // from its listed sum.
  std::ofstream(release_ / (std::string("plaxon-") + kTarget), std::ios::app) << "tampered";
  // The leading v is accepted: the failure below is about the checksum, not the version.
  const auto run = update({"--version", "v9.9.9"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, std::string("plaxon-") + kTarget + " failed its checksum (got ")) << run.err;
  EXPECT_FALSE(installed("plaxond")) << "the daemon passed its checksum but must not be installed alone";
  EXPECT_EQ(listing(), (std::vector<std::string>{"plaxon", "plaxond"}));
}

TEST_F(Update, UnknownMalformedAndRefusedVersionsOrBases) {
  const auto unknown = update({"--version", "9.9.8"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(contains(unknown.err, "plaxon 9.9.8 has no Linux build at file://")) << unknown.err;
  EXPECT_EQ(listing(), (std::vector<std::string>{"plaxon", "plaxond"}));

  // Used as part of a path, this text would climb out of the release directory, so it must fail as
  // a version.
  const auto malformed = update({"--version", "9.9.9/../../x"});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_TRUE(contains(malformed.err, "9.9.9/../../x is not a version like 0.75.0")) << malformed.err;

  sandbox.set_env("PLAXON_DOWNLOAD_BASE", "http://example.invalid/rel");
  const auto insecure = update({"--version", "9.9.9"});
  EXPECT_EQ(insecure.status, 1);
  EXPECT_TRUE(contains(insecure.err, "refusing the download base http://example.invalid/rel")) << insecure.err;
}

}  // namespace
}  // namespace plaxon::e2e_client
