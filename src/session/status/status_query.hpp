// OSC 7501 status queries. Programs ask the daemon which status reports it
// understands with ESC "]7501;?" ended by BEL or ESC "\"; the session task
// answers every query in the program's output (the scanner keeps its state
// across output chunks). Client input and the terminal model's own answers
// have such sequences removed (strip_status_queries), so that a client
// terminal that echoes or answers a query never reaches the program with a
// second answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace plaxon::session::status {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kStatusQueryIntro = "\x1b]7501;?";
/// What follows the introducer in an answer, before the query's terminator.
inline constexpr std::string_view kStatusQueryFields =
    ":states=idle,working,done,blocked,error:kinds=permission,question,auth";
/// Longest query payload that strip_status_queries removes.
inline constexpr std::size_t kMaxStrippedPayload = 256;

/// The "]" of the first ESC "]" (the start of an OSC) in [at, end), an ESC
/// just before `at` not counting; null when there is none.
const std::uint8_t* next_osc_start(const std::uint8_t* at, const std::uint8_t* end);

/// Finds queries in program output. State 0: outside; 1 to 7: inside the
/// introducer; 8: in the payload; 9: ESC seen in the payload.
struct StatusQueryScanner {
  std::uint8_t state = 0;

  /// The answers to the queries completed in `chunk`, in order, for the
  /// program's input (empty when none). The chunk itself is not changed.
  Bytes scan(std::span<const std::uint8_t> chunk);
};

struct StrippedInput {
  Bytes bytes;  ///< the input before `incomplete`, queries removed
  /// Where an unfinished query begins, when one runs to the end of the input.
  std::optional<std::size_t> incomplete;
};

/// Removes every complete OSC 7501 query whose payload is printable ASCII of
/// at most 256 bytes, with its BEL or ESC "\" terminator.
StrippedInput strip_status_queries(std::span<const std::uint8_t> input);

/// The writer's input through strip_status_queries: `carry` (the held-back
/// tail of earlier input) goes in front, and a new unfinished tail is held
/// back in it: a query begun, or an introducer begun past ESC "]" (a lone
/// ESC or ESC "]" is a key press and flows at once). Returns the bytes for
/// the program, possibly none.
Bytes filter_writer_input(Bytes& carry, std::span<const std::uint8_t> input);

/// Whether `carry` holds only the start of an introducer, which goes to the
/// program when no more input comes within kPartialIntroHold.
bool holds_partial_intro(std::span<const std::uint8_t> carry);
inline constexpr std::chrono::milliseconds kPartialIntroHold{50};

/// The terminal model's own answers through strip_status_queries. They come
/// whole, so an unfinished query is no echo: it is kept as it is.
Bytes filter_model_answers(std::span<const std::uint8_t> answers);

}  // namespace plaxon::session::status
