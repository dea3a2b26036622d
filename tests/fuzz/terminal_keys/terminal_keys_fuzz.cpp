// The terminal-key readers: DetachScanner over keyboard bytes and
// AltScreenTracker over the output written to the user's terminal. The
// first input byte cuts the rest into pieces (1 to 16 bytes, or whole).
//
// Checks: the scanner finds the first detach key outside a bracketed paste
// where a plain reading of the whole input does, and its paste state after
// scan() and follow() is that reading's, however the input is cut; the
// tracker reads the same mode, origin mode and title pushes whole, cut,
// and byte by byte (its skip over sequences it does not follow changes
// nothing); the counts stay within kMaxTitleUndo, and the bytes that undo
// them and leave the alternate screen are read as doing so.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../replay/fuzz_check.hpp"
#include "base/terminal_keys.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

std::vector<std::string_view> pieces(std::string_view input, std::size_t size) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < input.size(); at += size) out.push_back(input.substr(at, size));
  return out;
}

// The paste state after each byte, read from the marks as they stand in
// the whole input; and the first detach key outside a paste.
struct Plain {
  bool in_paste = false;
  std::optional<std::size_t> detach;
};

Plain plain_reading(std::string_view input, std::size_t upto) {
  Plain out;
  for (std::size_t i = 0; i < upto; ++i) {
    if (!out.in_paste && input[i] == kDetachKey && !out.detach) out.detach = i;
    // A mark ends at byte i: the state changes after it.
    if (i + 1 >= kPasteStart.size()) {
      const auto tail = input.substr(i + 1 - kPasteStart.size(), kPasteStart.size());
      if (tail == kPasteStart) out.in_paste = true;
      if (tail == kPasteEnd) out.in_paste = false;
    }
  }
  return out;
}

void detach_keys(std::string_view input, std::size_t cut) {
  const Plain whole = plain_reading(input, input.size());
  // scan() piece after piece until it finds a key: the same key, and the
  // state of the bytes before it.
  DetachScanner scanner;
  std::optional<std::size_t> found;
  std::size_t offset = 0;
  for (auto piece : pieces(input, cut)) {
    if (auto at = scanner.scan(piece)) {
      found = offset + *at;
      break;
    }
    offset += piece.size();
  }
  check(found == whole.detach, "scan finds the first detach key outside a paste");
  const std::size_t seen = found.value_or(input.size());
  check(scanner.in_paste() == plain_reading(input, seen).in_paste, "scan's paste state is that of the bytes it read");
  // follow() takes the rest, detach keys included.
  if (found) {
    for (auto piece : pieces(input.substr(*found), cut)) scanner.follow(piece);
    check(scanner.in_paste() == whole.in_paste, "scan then follow reads the paste state of the whole input");
  }
  DetachScanner follower;
  for (auto piece : pieces(input, cut)) follower.follow(piece);
  check(follower.in_paste() == whole.in_paste, "follow reads the paste state of the whole input");
}

bool same(const AltScreenTracker& a, const AltScreenTracker& b) {
  return a.mode() == b.mode() && a.origin() == b.origin() && a.titles() == b.titles();
}

void output(std::string_view input, std::size_t cut) {
  AltScreenTracker whole, cut_up, bytewise;
  whole.scan(input);
  for (auto piece : pieces(input, cut)) cut_up.scan(piece);
  for (auto piece : pieces(input, 1)) bytewise.scan(piece);
  check(same(whole, cut_up), "the tracker reads the same whole and cut");
  check(same(whole, bytewise), "the tracker reads the same whole and byte by byte");
  const int mode = whole.mode();
  check(mode == 0 || mode == 47 || mode == 1047 || mode == 1049, "the mode is one that enters the alternate screen");
  for (int count : whole.titles()) check(count >= -kMaxTitleUndo && count <= kMaxTitleUndo, "title counts bounded");

  AltScreenTracker undo;
  undo.scan(undo_title_pushes(whole.titles()));
  for (std::size_t form = 0; form < whole.titles().size(); ++form)
    check(undo.titles()[form] == -whole.titles()[form], "the undo bytes pop each push and push each pop");
  if (mode != 0) {
    AltScreenTracker entered;
    entered.scan("\x1b[?" + std::to_string(mode) + "h");
    check(entered.mode() == mode, "the mode's own sequence enters it");
    entered.scan(leave_alt_screen(mode));
    check(entered.mode() == 0, "leave_alt_screen leaves it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % 17 == 0 ? size : data[0] % 17;
  const auto input = fuzz::text(data + 1, size - 1);
  detach_keys(input, cut);
  output(input, cut);
  return 0;
}
