/*
 * Tests counting the lines of a transcript file and the stall probe that uses the count. The
 * counter takes an earlier count and reuses it while the file size is the same, so several tests
 * hand in deliberately wrong counts to see whether the file was read. The probe joins that count
 * with a directory digest, here supplied by a lambda so that no repository is needed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "session/status/transcript.hpp"

namespace plaxon::session::status {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory named after it, so the tests do not see each other's files.
class Transcript : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("transcript-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // A run that was cut short never reached TearDown, so leftovers are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text, bool append = false) {
    const auto path = (dir_ / name).string();
    // The stream is a temporary and closes at the end of this statement, so the text is in the
    // file before the path is returned.
    std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
    return path;
  }

  fs::path dir_;
};

TEST_F(Transcript, CountsLinesOfARegularFile) {
  // A last line without a line feed counts too: "a\nb" and "a\nb\n" both give 2.
  const struct {
    std::string text;
    std::uint64_t lines;
  } cases[] = {{"", 0}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n\n", 2}, {"{}\n{}\n{}", 3}};
  for (const auto& c : cases) {
    const auto path = write("t.jsonl", c.text);
    EXPECT_EQ(count_transcript_lines(path, std::nullopt), (TranscriptCount{c.lines, c.text.size()})) << c.text;
  }
}

TEST_F(Transcript, RecountsOnlyWhenTheSizeChanged) {
  const auto path = write("t.jsonl", "a\nb\n");
  // An unchanged size trusts the earlier count without reading.
  EXPECT_EQ(count_transcript_lines(path, TranscriptCount{40, 4}), (TranscriptCount{40, 4}));
  write("t.jsonl", "c\nd", true);
  // The file is now "a\nb\nc\nd", 7 bytes and 4 lines. An earlier size of 100 is also a change, so
  // a file that shrank is counted again.
  EXPECT_EQ(count_transcript_lines(path, TranscriptCount{40, 4}), (TranscriptCount{4, 7}));
  EXPECT_EQ(count_transcript_lines(path, TranscriptCount{40, 100}), (TranscriptCount{4, 7}));
}

TEST_F(Transcript, ReadsNoMoreThanTheCap) {
  const auto path = write("t.jsonl", "1\n2\n3\n4\n");
  // The first 4 bytes, "1\n2\n", hold 2 lines, while the size reported is still the full 8.
  EXPECT_EQ(count_transcript_lines(path, std::nullopt, 4), (TranscriptCount{2, 8}));
}

TEST_F(Transcript, RefusesAnythingButARegularFile) {
  const auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a writer an ordinary open would block this thread for good.
  const auto from_fifo = count_transcript_lines(fifo, std::nullopt);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().to_string(), "not a regular file: " + fifo);
  // A device like this has no end, so reading it would not stop by itself.
  EXPECT_FALSE(count_transcript_lines("/dev/zero", std::nullopt));
  EXPECT_FALSE(count_transcript_lines(dir_.string(), std::nullopt));
  const auto target = write("real.jsonl", "x\n");
  fs::create_symlink(target, dir_ / "link");
  // The link is refused although its target is a regular file.
  EXPECT_FALSE(count_transcript_lines((dir_ / "link").string(), std::nullopt));
  EXPECT_FALSE(count_transcript_lines((dir_ / "missing").string(), std::nullopt));
}

TEST_F(Transcript, TheProbeReportsTheDigestAndTheCount) {
  const auto path = write("t.jsonl", "a\nb\nc\n");
  StallProbeRequest request;
  request.generation = 7;
  request.directory = "/repo";
  request.transcript_path = path;
  const auto digest = [](const std::string& dir) { return "digest of " + dir; };
  const auto first = run_stall_probe(request, digest);
  EXPECT_EQ(first.generation, 7u);
  EXPECT_EQ(first.sample, (StallSample{"digest of /repo", "/repo", path, 3, 6}));
  // The file has 3 lines, but the baseline's size of 6 bytes matches, so its 90 is taken over.
  request.baseline = StallSample{"x", "/repo", path, 90, 6};
  EXPECT_EQ(run_stall_probe(request, digest).sample.transcript_lines, 90u);
  request.transcript_path = (dir_ / "fifo-or-nothing").string();
  // A transcript that cannot be counted gives 0 lines and does not make the probe fail; the
  // baseline's 90 is not used either.
  EXPECT_EQ(run_stall_probe(request, digest).sample.transcript_lines, 0u);
}

}  // namespace
}  // namespace plaxon::session::status
