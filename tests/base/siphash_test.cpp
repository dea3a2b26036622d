/*
 * Hashes fixed inputs with SipHash13, each split in two at every position, and expects finish() to
 * give the known value however the bytes were divided.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/siphash.hpp"

namespace plaxon {
namespace {

using namespace std::string_literals;

TEST(SipHash13, MatchesKnownValuesHoweverTheInputIsCut) {
  const struct {
    std::string input;
    std::uint64_t hash;
  } cases[] = {{"\xff"s, 3476900567878811119ull},
               {"abc\xff"s, 17224545590736200989ull},
               {"0123456789abcdef\xff"s, 4385730782170763467ull},
               {" M a.txt\n\xff"s, 7824561247538842348ull}};
  for (const auto& c : cases) {
    // Cuts 0 and size() make one of the two parts empty, so an empty add() has to leave the hash
    // unchanged.
    for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
      SipHash13 h;
      h.add(std::string_view(c.input).substr(0, cut));
      h.add(std::string_view(c.input).substr(cut));
      EXPECT_EQ(h.finish(), c.hash) << c.input << " cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace plaxon
