// Randomised round trips: any mix of output restores to a terminal that
// encodes to the same bytes and goes on exactly like the original.
#include <gtest/gtest.h>

#include <random>

#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt {
namespace {

std::string random_output(std::mt19937& rng, int tokens) {
  static const char* const kPieces[] = {
      "hello",
      " ",
      "\r",
      "\n",
      "\r\n",
      "\b",
      "\t",
      "\xe7\x95\x8c",
      "e\xcc\x81",
      "\xf0\x9f\x98\x80",
      "\x1b[m",
      "\x1b[1;31m",
      "\x1b[7m",
      "\x1b[8m",
      "\x1b[28m",
      "\x1b[4:3m",
      "\x1b[21m",
      "\x1b[38;5;200m",
      "\x1b[48;2;1;2;3m",
      "\x1b[44m",
      "\x1b[K",
      "\x1b[1K",
      "\x1b[2K",
      "\x1b[J",
      "\x1b[2J",
      "\x1b[3X",
      "\x1b[2@",
      "\x1b[2P",
      "\x1b[L",
      "\x1b[M",
      "\x1b[2;4r",
      "\x1b[r",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1bM",
      "\x1b"
      "D",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?1047h",
      "\x1b[?1047l",
      "\x1b[?7l",
      "\x1b[?7h",
      "\x1b[?6h",
      "\x1b[?6l",
      "\x1b[?25l",
      "\x1b[?2004h",
      "\x1b[?1000h",
      "\x1b[?1006h",
      "\x1b[?1003l",
      "\x1b[4h",
      "\x1b[4l",
      "\x1b=",
      "\x1b>",
      "\x1b[>3u",
      "\x1b[<u",
      "\x1b[=5;2u",
      "\x1b[>4;1m",
      "\x1b[3 q",
      "\x1b]2;t\xc3\xa9st\x07",
      "\x1b]133;A\x07",
      "\x1b[S",
      "\x1b[T",
      "\x1b[?1h",
      "\x1b[20h",
      "\x1b[20l",
      "\x1b[s",
      "\x1b[u",
  };
  std::string out;
  for (int i = 0; i < tokens; ++i) {
    if (rng() % 6 == 0) {
      out += "\x1b[" + std::to_string(1 + rng() % 8) + ";" + std::to_string(1 + rng() % 14) + "H";
    } else {
      out += kPieces[rng() % std::size(kPieces)];
    }
  }
  return out;
}

TEST(SnapshotRoundTrip, RandomOutput) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 300; ++round) {
    auto made = Terminal::create(12, 6);
    ASSERT_TRUE(made);
    Terminal t = std::move(*made);
    const std::string before = random_output(rng, 60);
    t.feed(before);
    if (round % 5 == 0) {
      ASSERT_TRUE(t.resize(static_cast<std::uint16_t>(5 + rng() % 12), static_cast<std::uint16_t>(3 + rng() % 6)));
    }
    const std::string snap = t.encode_snapshot();
    auto copy = snapshot::decode(snap);
    ASSERT_TRUE(copy) << copy.error().to_string();
    ASSERT_EQ(copy->encode_snapshot(), snap) << "round " << round;
    const std::string after = random_output(rng, 40);
    t.feed(after);
    copy->feed(after);
    ASSERT_EQ(copy->encode_snapshot(), t.encode_snapshot()) << "round " << round;
  }
}

TEST(SnapshotRoundTrip, RandomBytesNeverBreakTheModel) {
  std::mt19937 rng(99);
  const char alphabet[] = "\x1b\x1b\x1b[[[]];;;0123456789?>=<$ !\"hHlmMJKrsuqpcnt\x07\\PX_^G\r\n\b\x80\xc3\xe7\xff";
  for (int round = 0; round < 200; ++round) {
    auto t = Terminal::create(static_cast<std::uint16_t>(1 + rng() % 30), static_cast<std::uint16_t>(1 + rng() % 10));
    ASSERT_TRUE(t);
    t->answers().answers_enabled = true;
    std::string bytes;
    for (int i = 0; i < 3000; ++i) bytes.push_back(alphabet[rng() % (sizeof(alphabet) - 1)]);
    t->feed(bytes);
    const std::string snap = t->encode_snapshot();
    auto copy = snapshot::decode(snap);
    ASSERT_TRUE(copy) << copy.error().to_string();
    EXPECT_EQ(copy->encode_snapshot(), snap);
    auto grid = t->read_render_grid();
    ASSERT_TRUE(grid);
    EXPECT_EQ(grid->cells.size(), std::size_t(t->rows()) * t->cols());
  }
}

}  // namespace
}  // namespace plaxon::vt
