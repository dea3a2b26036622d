// Randomised round trips: any mix of output restores to a terminal that
// encodes to the same bytes and goes on exactly like the original.
#include <gtest/gtest.h>

#include <random>

#include "output_pieces.hpp"
#include "vt/snapshot.hpp"
#include "vt/terminal.hpp"

namespace plaxon::vt {
namespace {

// About one token in six moves the cursor, to row 1..8 and column 1..14. That reaches past the 12
// x 6 screen, so positions that need clamping occur too. The other tokens are picked from the
// shared list of pieces.
std::string random_output(std::mt19937& rng, int tokens) {
  std::string out;
  for (int i = 0; i < tokens; ++i) {
    if (rng() % 6 == 0) {
      out += "\x1b[" + std::to_string(1 + rng() % 8) + ";" + std::to_string(1 + rng() % 14) + "H";
    } else {
      out += test::kOutputPieces[rng() % std::size(test::kOutputPieces)];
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
    // Every fifth round resizes to 5..16 columns and 3..8 rows, so snapshots are also taken just
    // after a shrink or a growth.
    if (round % 5 == 0) {
      ASSERT_TRUE(t.resize(static_cast<std::uint16_t>(5 + rng() % 12), static_cast<std::uint16_t>(3 + rng() % 6)));
    }
    const std::string snap = t.encode_snapshot();
    auto copy = snapshot::decode(snap);
    ASSERT_TRUE(copy) << copy.error().to_string();
    ASSERT_EQ(copy->encode_snapshot(), snap) << "round " << round;
    // State that the encoder leaves out would pass the check above. Feeding both terminals the
    // same further output brings such a difference to light.
    const std::string after = random_output(rng, 40);
    t.feed(after);
    copy->feed(after);
    ASSERT_EQ(copy->encode_snapshot(), t.encode_snapshot()) << "round " << round;
  }
}

TEST(SnapshotRoundTrip, RandomBytesNeverBreakTheModel) {
  std::mt19937 rng(99);
  // Escape, brackets and semicolons are repeated to make sequences more likely. The index below
  // uses sizeof minus one to leave out the closing NUL.
  const char alphabet[] = "\x1b\x1b\x1b[[[]];;;0123456789?>=<$ !\"hHlmMJKrsuqpcnt\x07\\PX_^G\r\n\b\x80\xc3\xe7\xff";
  for (int round = 0; round < 200; ++round) {
    auto t = Terminal::create(static_cast<std::uint16_t>(1 + rng() % 30), static_cast<std::uint16_t>(1 + rng() % 10));
    ASSERT_TRUE(t);
    // With answers on, the random queries also run the code that replies.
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
