// The guest's accessibility settings: an update whose write fails (here the
// file size limit stops it) throws and leaves the settings as they were.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <iterator>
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

}  // namespace
