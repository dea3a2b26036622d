/*
 * Tests how status queries, ESC "]7501;?" up to BEL or ESC backslash, are answered in a program's
 * output and removed from input. The scanner keeps its place between reads and returns the answers
 * due. The strip function works on one buffer and reports where an unfinished query starts; the
 * writer filter builds on the same idea with a carry buffer that the caller keeps from one input
 * to the next. Since a read may end at any byte, many of the cases cut a query in pieces.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "session/status/status_query.hpp"

namespace plaxon::session::status {
namespace {

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The two answers differ only in their end, which repeats the terminator of the query: BEL for
// BEL, ESC backslash for ESC backslash.
const std::string kAnswerBel = "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\a";
const std::string kAnswerSt = "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\";

// One scanner takes all the chunks, so a query begun in one chunk can finish in a later one.
std::string scan_chunks(const std::vector<std::string>& chunks) {
  StatusQueryScanner scanner;
  std::string answers;
  for (const auto& chunk : chunks) answers += text(scanner.scan(bytes(chunk)));
  return answers;
}

// The scanner's states taken byte by byte, with no skipping ahead.
std::string answers_byte_by_byte(std::string_view output) {
  // States 0 to 7 count the introducer bytes matched so far, 8 is inside the payload, and 9
  // follows an ESC seen there.
  const std::string_view intro = "\x1b]7501;?";
  std::size_t state = 0;
  std::string answers;
  for (const char c : output) {
    const auto b = static_cast<unsigned char>(c);
    if (state < 8) {
      // A byte that does not fit may itself be the ESC of a new introducer, so matching goes back
      // to 1 for an ESC and to 0 for anything else.
      state = c == intro[state] ? state + 1 : c == '\x1b' ? 1 : 0;
    } else if (state == 8) {
      if (c == '\a') {
        answers += kAnswerBel;
        state = 0;
      } else if (c == '\x1b') {
        // Not decided yet: this ESC may belong to the terminator or open another sequence.
        state = 9;
      } else if (b < 0x20 || b > 0x7e) {
        state = 0;
      }
    } else if (c == '\\') {
      answers += kAnswerSt;
      state = 0;
    } else {
      // The ESC was no terminator. With a "]" it already makes the first two bytes of a new
      // introducer, hence state 2; a second ESC counts as one byte, hence state 1.
      state = c == ']' ? 2 : c == '\x1b' ? 1 : 0;
    }
  }
  return answers;
}

TEST(StatusQueryScanner, AnswersQueriesSplitAcrossChunks) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string answers;
  };
  // In "esc then a new query" the first query is given up at the second ESC "]", so there is one
  // answer, not two. The bracket cases check that a read starting with "]" counts only if the read
  // before it ended in ESC.
  const Case cases[] = {
      {"bel", {"out\x1b]7501;?\a"}, kAnswerBel},
      {"bel in the next read", {"\x1b]7501;?", "\a"}, kAnswerBel},
      {"split introducer", {"ab\x1b]75", "01;?", "\a"}, kAnswerBel},
      {"esc backslash", {"\x1b]7501;?\x1b\\"}, kAnswerSt},
      {"esc and backslash apart", {"\x1b]7501;?", "\x1b", "\\"}, kAnswerSt},
      {"with a payload", {"\x1b]7501;?v=1\a"}, kAnswerBel},
      {"two in one chunk", {"\x1b]7501;?\a\x1b]7501;?\x1b\\"}, kAnswerBel + kAnswerSt},
      {"a report is no query", {"\x1b]7501;working\a"}, ""},
      {"other osc", {"\x1b]0;title\a"}, ""},
      {"esc restarts", {"\x1b\x1b]7501;?\a"}, kAnswerBel},
      {"line feed abandons", {"\x1b]7501;?\n", "\a"}, ""},
      {"esc then a new query", {"\x1b]7501;?\x1b]7501;?\a"}, kAnswerBel},
      {"esc ends the read before it", {"ab\x1b", "]7501;?\a"}, kAnswerBel},
      {"bracket without esc", {"]7501;?\a"}, ""},
      {"bracket after other text", {"\x1bx]7501;?\a", "]7501;?\a"}, ""},
      {"esc esc ends the read", {"\x1b\x1b", "]7501;?\a"}, kAnswerBel},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_chunks(c.chunks), c.answers) << c.name;
}

TEST(StatusQueryScanner, AnswersDoNotDependOnWhereReadsSplit) {
  // Random output built from pieces of queries; every split must answer the same.
  const std::string pieces[] = {"\x1b]7501;?", "\x1b]75", "01;?", "\a", "\x1b", "\\", "x", "\n", "]", "7501;?"};
  // A fixed seed, so a failing round comes up again on the next run.
  std::mt19937 random(7501);
  std::size_t answered = 0;
  for (int round = 0; round < 500; ++round) {
    std::string output;
    for (int i = 0; i < 40; ++i) output += pieces[random() % std::size(pieces)];
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < output.size();) {
      // Reads of 1 to 7 bytes are shorter than the 8-byte introducer, so each whole introducer
      // gets split at least once.
      const std::size_t n = 1 + random() % 7;
      chunks.push_back(output.substr(at, n));
      at += n;
    }
    const std::string whole = scan_chunks({output});
    ASSERT_EQ(scan_chunks(chunks), whole) << ::testing::PrintToString(output);
    // Comparing the splits with each other would miss a mistake common to both, so the plain state
    // machine above gives a second opinion.
    ASSERT_EQ(whole, answers_byte_by_byte(output)) << ::testing::PrintToString(output);
    answered += whole.size();
  }
  // Guards against a test that passes because the random output held hardly any complete queries.
  // The sum is in bytes, hence the factor.
  EXPECT_GT(answered, 100 * kAnswerBel.size());
}

TEST(StripStatusQueries, RemovesCompleteQueriesOnly) {
  const std::string p256(256, 'x'), p300(300, 'x');
  struct Case {
    const char* name;
    std::string input;
    std::string kept;
    std::optional<std::size_t> incomplete;
  };
  // The incomplete offset counts in the input, not in the kept bytes: in "after a removed one" the
  // first query takes 8 + 1 bytes, so the second starts at 9 although nothing is kept. A payload
  // of 300 bytes is too long for a query and stays, even when it runs to the end, which bounds
  // what a caller has to hold back.
  const Case cases[] = {
      {"bel", "a\x1b]7501;?\ab", "ab", std::nullopt},
      {"esc backslash", "a\x1b]7501;?x=1\x1b\\b", "ab", std::nullopt},
      {"two", "\x1b]7501;?\a-\x1b]7501;?\a", "-", std::nullopt},
      {"256-byte payload", "a\x1b]7501;?" + p256 + "\ab", "ab", std::nullopt},
      {"300-byte payload", "a\x1b]7501;?" + p300 + "\ab", "a\x1b]7501;?" + p300 + "\ab", std::nullopt},
      {"300 bytes to the end", "a\x1b]7501;?" + p300, "a\x1b]7501;?" + p300, std::nullopt},
      {"other terminator", "\x1b]7501;?x\r", "\x1b]7501;?x\r", std::nullopt},
      {"esc and another byte", "\x1b]7501;?x\x1b[A", "\x1b]7501;?x\x1b[A", std::nullopt},
      {"runs to the end", "ab\x1b]7501;?xy", "ab", 2},
      {"esc at the very end", "ab\x1b]7501;?\x1b", "ab", 2},
      {"after a removed one", "\x1b]7501;?\a\x1b]7501;?", "", 9},
      {"not 7501", "\x1b]7502;?\a", "\x1b]7502;?\a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto out = strip_status_queries(bytes(c.input));
    EXPECT_EQ(text(out.bytes), c.kept) << c.name;
    EXPECT_EQ(out.incomplete, c.incomplete) << c.name;
  }
}

TEST(FilterWriterInput, HoldsAnUnfinishedQueryForTheNextInput) {
  Bytes carry;
  EXPECT_EQ(text(filter_writer_input(carry, bytes("plain\r"))), "plain\r");
  EXPECT_EQ(text(filter_writer_input(carry, bytes("ls\x1b]7501;?st"))), "ls");
  EXPECT_EQ(text(carry), "\x1b]7501;?st");
  EXPECT_EQ(text(filter_writer_input(carry, bytes("ates"))), "");
  // The ESC may be the first half of the terminator, so it is held as well; the backslash in the
  // next input completes the query and only the "\r" goes on.
  EXPECT_EQ(text(filter_writer_input(carry, bytes("\x1b"))), "");
  EXPECT_EQ(text(filter_writer_input(carry, bytes("\\\r"))), "\r");
  EXPECT_TRUE(carry.empty());
  // A carried tail that turns out not to be a query reaches the program.
  filter_writer_input(carry, bytes("\x1b]7501;?x"));
  // A "\r" cannot be part of a query, so the held bytes are released ahead of it in their old
  // order.
  EXPECT_EQ(text(filter_writer_input(carry, bytes("\r"))), "\x1b]7501;?x\r");
  EXPECT_TRUE(carry.empty());
}

TEST(FilterWriterInput, HoldsAnIntroducerStartedPastEscBracket) {
  // A query cut anywhere past its ESC "]" is removed; a read ending in ESC
  // or ESC "]" (Escape, Alt+]) is not held.
  const std::string query = "ab\x1b]7501;?\acd";
  for (std::size_t cut = 0; cut <= query.size(); ++cut) {
    Bytes carry;
    std::string out = text(filter_writer_input(carry, bytes(query.substr(0, cut))));
    out += text(filter_writer_input(carry, bytes(query.substr(cut))));
    EXPECT_TRUE(carry.empty()) << cut;
    // The ESC is at index 2, so a cut at 3 leaves ESC at the end of the first input and a cut at 4
    // leaves ESC "]". Both are sent on at once, and the rest alone is no query.
    EXPECT_EQ(out, cut == 3 || cut == 4 ? query : "abcd") << cut;
  }
  struct Case {
    const char* input;
    const char* out;
    const char* held;
  };
  // "]76" has left the introducer and passes straight through, while "]750" after a complete query
  // can still become one and is held.
  const Case cases[] = {
      {"x\x1b", "x\x1b", ""},       {"x\x1b]", "x\x1b]", ""},
      {"x\x1b]7", "x", "\x1b]7"},   {"x\x1b]7501;", "x", "\x1b]7501;"},
      {"x\x1b]76", "x\x1b]76", ""}, {"\x1b]7501;?\a\x1b]750", "", "\x1b]750"},
  };
  for (const auto& c : cases) {
    Bytes carry;
    EXPECT_EQ(text(filter_writer_input(carry, bytes(c.input))), c.out) << c.input;
    EXPECT_EQ(text(carry), c.held) << c.input;
    EXPECT_EQ(holds_partial_intro(carry), *c.held != 0) << c.input;
  }
  // Held bytes that the next input does not complete go on with it.
  Bytes carry = bytes("\x1b]75");
  EXPECT_EQ(text(filter_writer_input(carry, bytes("x"))), "\x1b]75x");
  EXPECT_TRUE(carry.empty());
  // False once the introducer is complete: only a query's payload is still open then.
  EXPECT_FALSE(holds_partial_intro(bytes("\x1b]7501;?x")));
}

// There is no carry here, so an unfinished query passes through instead of being held back.
TEST(FilterModelAnswers, RemovesQueriesAndKeepsAnUnfinishedTail) {
  EXPECT_EQ(text(filter_model_answers(bytes("\x1b[0n\x1b]7501;?\a\x1b]7501;?x"))), "\x1b[0n\x1b]7501;?x");
}

}  // namespace
}  // namespace plaxon::session::status
