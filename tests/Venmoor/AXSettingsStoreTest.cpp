// The guest's accessibility settings: an update whose write fails (here the
// file size limit stops it), or whose file cannot be read, throws and leaves
// the settings as they were.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "Venmoor/platform/AXSettingsStore.hpp"

namespace fs = std::filesystem;

namespace {

TEST(AXSettingsStoreTest, AnUpdateWhoseWriteFailsKeepsTheSettings) {
  char pattern[] = "/tmp/ax-settings-test.XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  VenmoorPlatform::AXSettingsStore store((dir / "accessibility.json").string());
  store.update([](auto& settings) {
    settings.voiceOver = true;
    settings.reduceMotion = true;
  });

  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  small.rlim_cur = 8;
  ::setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(store.update([](auto& settings) { settings.reduceMotion = false; }), std::system_error);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  const auto settings = store.read();
  EXPECT_TRUE(settings.voiceOver);
  EXPECT_TRUE(settings.reduceMotion);
  // The settings file and its lock, no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AXSettingsStoreTest, AFileThatCannotBeReadIsNeverReplaced) {
  char pattern[] = "/tmp/ax-settings-test.XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const auto file = dir / "accessibility.json";
  VenmoorPlatform::AXSettingsStore store(file.string());
  for (const char* text : {R"({"voiceOver": true, "reduceMot)", "[true]"}) {
    std::ofstream(file) << text;
    EXPECT_THROW(store.update([](auto& settings) { settings.reduceMotion = true; }), std::runtime_error) << text;
    EXPECT_EQ(contents(file), text);
  }
  fs::remove(file);
  fs::create_symlink(file.filename(), file);  // a link to itself: ELOOP
  EXPECT_THROW(store.update([](auto& settings) { settings.reduceMotion = true; }), std::runtime_error);
  EXPECT_TRUE(fs::is_symlink(file));

  // Keys the guest does not know are the host's: they stay.
  fs::remove(file);
  std::ofstream(file) << R"({"voiceOver": true, "hostOnly": 3})";
  store.update([](auto& settings) { settings.reduceMotion = true; });
  EXPECT_TRUE(store.read().voiceOver);
  EXPECT_TRUE(store.read().reduceMotion);
  EXPECT_NE(contents(file).find(R"("hostOnly": 3)"), std::string::npos) << contents(file);
  fs::remove_all(dir);
}

}  // namespace
