// The client repair marker: host keys, the file format, back-off and the
// wording of delays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/deploy_repair.hpp"

namespace plaxon::client {
namespace {

// Covers the record that holds back repeated client repairs on a host. A host name becomes a file
// name, the file holds a version, a failure count and the time of the next try, and each failure
// doubles the wait up to a limit. The last test follows one marker file through recording,
// waiting, a version change, damage and removal, passing the time in as a number so that nothing
// has to sleep.
TEST(RepairMarker, HostKeysReplaceEveryOtherCharacterAndNeverNameADirectory) {
  // Replacement goes by character and not by byte: the two bytes of the accented letter give one
  // underscore, and so does a lone invalid byte. A single or double dot would name a directory, so
  // its dots are replaced, while three dots are an ordinary name and stay.
  const std::pair<std::string, std::string> cases[] = {
      {"me@box.lan", "me_box.lan"},
      {"a b/c", "a_b_c"},
      {"A-z_9.", "A-z_9."},
      {"h\xc3\xa9x", "h_x"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"", ""},
      {"\xff", "_"},
  };
  for (const auto& [host, key] : cases) EXPECT_EQ(repair_host_key(host), key) << host;
}

TEST(RepairMarker, ReadingAcceptsThreeUnsignedWordsOnly) {
  EXPECT_EQ(parse_repair_marker("1.2.3 2 100"), (RepairMarker{"1.2.3", 2, 100}));
  // Leading blanks, a plus sign and words after the third are all accepted.
  EXPECT_EQ(parse_repair_marker(" 1.2 +3 7 extra\n"), (RepairMarker{"1.2", 3, 7}));
  // 4294967296 is one more than 32 bits can hold, so it is refused and not wrapped to 0; the
  // largest value that fits is accepted below.
  for (const char* bad : {"1.2 -1 7", "1.2 1x 7", "1.2 + 7", "1.2 4294967296 7", "1.2 1", "", "1.2 1 -"})
    EXPECT_FALSE(parse_repair_marker(bad)) << bad;
  EXPECT_TRUE(parse_repair_marker("1.2 4294967295 7"));
}

TEST(RepairMarker, DelaysDoubleToSixHoursAndAreWorded) {
  // The delay is 60 seconds doubled for each attempt after the first: attempt 9 gives 60 * 256 =
  // 15360, and attempt 10 would give 30720 but stops at 21600. Attempt 40 shows that a large count
  // stays at the limit.
  const std::pair<std::uint32_t, std::uint64_t> delays[] = {{1, 60}, {2, 120}, {9, 15360}, {10, 21600}, {40, 21600}};
  for (const auto& [attempts, delay] : delays) EXPECT_EQ(repair_delay(attempts), delay) << attempts;
  // Minutes are rounded down, so 119 seconds is still a minute and 5459 is 90 minutes. From 91
  // minutes, which is 5460 seconds, the wording changes to hours.
  const std::pair<std::uint64_t, const char*> words[] = {{59, "shortly"},    {60, "a minute"},     {119, "a minute"},
                                                         {120, "2 minutes"}, {5459, "90 minutes"}, {5460, "2 hours"},
                                                         {21600, "6 hours"}};
  for (const auto& [seconds, text] : words) EXPECT_EQ(format_retry_delay(seconds), text) << seconds;
}

TEST(RepairMarker, FailuresCountPerVersionAndGateTheNextTry) {
  const auto dir = std::filesystem::temp_directory_path() / ("plaxon-repair-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither parent directory exists yet, so the first recorded failure has to create them.
  const std::optional<std::filesystem::path> path = dir / "client-repair" / "host";

  EXPECT_EQ(record_client_failure(path, "1.0", 1000), 60u);
  EXPECT_EQ(read_repair_marker(*path), (RepairMarker{"1.0", 1, 1060}));
  // The second failure sets the next try to 1000 + 120 = 1120, which leaves 119 seconds at 1001
  // and no wait at 1120 itself.
  EXPECT_EQ(record_client_failure(path, "1.0", 1000), 120u);
  EXPECT_EQ(repair_wait(read_repair_marker(*path), "1.0", 1001), 119u);
  EXPECT_FALSE(repair_wait(read_repair_marker(*path), "1.0", 1120));
  EXPECT_FALSE(repair_wait(read_repair_marker(*path), "1.1", 1001)) << "an older build's marker delays nothing";

  EXPECT_EQ(record_client_failure(path, "1.1", 2000), 60u) << "another version starts again at 1";
  // The count cannot be parsed, so the marker reads as absent and its far-off time holds nothing
  // back.
  std::ofstream(*path) << "1.1 1x 99999";
  EXPECT_FALSE(repair_wait(read_repair_marker(*path), "1.1", 0));
  // Without a path there is nowhere to keep a count, and the first delay is still returned.
  EXPECT_EQ(record_client_failure(std::nullopt, "1.1", 0), 60u);

  remove_repair_marker(path);
  EXPECT_FALSE(std::filesystem::exists(*path));
  // Removing a marker that is already gone must be harmless.
  remove_repair_marker(path);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plaxon::client
