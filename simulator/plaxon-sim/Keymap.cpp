// Typing walks the text by extended grapheme clusters (utf8proc), so a
// composed character or an emoji counts as one skipped character.
#include "plaxon-sim/Keymap.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include <utf8proc.h>

namespace PlaxonSim::Keymap {
namespace {

using QZSimulatorControl::SimulatorHIDDirection;
using QZSimulatorControl::SimulatorHIDEvent;
using Stroke = std::pair<std::uint32_t, bool>;

SimulatorHIDEvent key(SimulatorHIDDirection direction, std::uint32_t usage) {
  return SimulatorHIDEvent(SimulatorHIDEvent::Keyboard{direction, usage});
}

// Keys must be lower case with hyphens, because pressNamed brings names into that form before
// looking them up. Aliases such as "return" and "enter" share one usage.
const std::unordered_map<std::string, std::uint32_t>& named() {
  static const std::unordered_map<std::string, std::uint32_t> table{
      {"return", 40},  {"enter", 40},    {"escape", 41},
      {"esc", 41},     {"delete", 42},   {"backspace", 42},
      {"tab", 43},     {"space", 44},    {"forward-delete", 76},
      {"right", 79},   {"left", 80},     {"down", 81},
      {"up", 82},      {"home", 74},     {"end", 77},
      {"page-up", 75}, {"page-down", 78}};
  return table;
}

// Each entry holds the usage of a letter and whether shift is added; pressNamed supplies the
// command key. The usages follow the letter numbering of buildPrintable, so copy is c, 4 + 2 = 6,
// and undo and redo are both z, 29, differing only in shift.
const std::unordered_map<std::string, Stroke>& commands() {
  static const std::unordered_map<std::string, Stroke> table{{"select-all", {4, false}}, {"copy", {6, false}},
                                                             {"cut", {27, false}},       {"paste", {25, false}},
                                                             {"undo", {29, false}},      {"redo", {29, true}}};
  return table;
}

// Maps each character to a key usage and a shift flag, so two characters on the same key differ
// only in the flag.
std::unordered_map<char, Stroke> buildPrintable() {
  std::unordered_map<char, Stroke> table;
  std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (std::size_t i = 0; i < letters.size(); ++i) {
    // Letters are numbered in alphabetical order from 4: 'c' has index 2 and gives 6, and 'C' is
    // the same key with shift.
    auto usage = static_cast<std::uint32_t>(4 + i);
    table[letters[i]] = {usage, false};
    table[static_cast<char>(std::toupper(letters[i]))] = {usage, true};
  }
  // The two strings share an index and must stay the same length and in the same order. '1' gives
  // 30 and '@', at index 1, gives 31 with shift. '0' comes last because its usage, 39, follows
  // that of '9'.
  std::string digits = "1234567890", shifted = "!@#$%^&*()";
  for (std::size_t i = 0; i < digits.size(); ++i) {
    table[digits[i]] = {static_cast<std::uint32_t>(30 + i), false};
    table[shifted[i]] = {static_cast<std::uint32_t>(30 + i), true};
  }
  table[' '] = {44, false};
  struct Symbol {
    char plain, shift;
    std::uint32_t usage;
  };
  for (auto s : {Symbol{'-', '_', 45},
                 {'=', '+', 46},
                 {'[', '{', 47},
                 {']', '}', 48},
                 {'\\', '|', 49},
                 {';', ':', 51},
                 {'\'', '"', 52},
                 {'`', '~', 53},
                 {',', '<', 54},
                 {'.', '>', 55},
                 {'/', '?', 56}}) {
    table[s.plain] = {s.usage, false};
    table[s.shift] = {s.usage, true};
  }
  return table;
}

const std::unordered_map<char, Stroke>& printable() {
  static const auto table = buildPrintable();
  return table;
}

/// The text's grapheme clusters; invalid UTF-8 bytes are clusters of their own.
std::vector<std::string> clusters(const std::string& text) {
  std::vector<std::string> out;
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t size = static_cast<utf8proc_ssize_t>(text.size()), at = 0;
  // A previous value of -1 means there is no code point to join to, so the next one opens a
  // cluster. The state carries over between calls because some breaks, such as those in joined
  // emoji, depend on more than the last two code points.
  utf8proc_int32_t previous = -1, state = 0;
  while (at < size) {
    utf8proc_int32_t codepoint = 0;
    auto length = utf8proc_iterate(bytes + at, size - at, &codepoint);
    // A byte that cannot be decoded is passed on alone, and advancing by one guarantees that the
    // loop ends. Resetting previous keeps a following combining mark from joining it.
    if (length <= 0) {
      out.emplace_back(text.substr(static_cast<std::size_t>(at), 1));
      previous = -1;
      ++at;
      continue;
    }
    bool boundary = previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state);
    // The first code point is a boundary, so back() below has an element to extend. An 'e'
    // followed by U+0301 ends up as one cluster of three bytes.
    if (boundary) out.emplace_back();
    out.back().append(text, static_cast<std::size_t>(at), static_cast<std::size_t>(length));
    previous = codepoint;
    at += length;
  }
  return out;
}

void append(std::vector<SimulatorHIDEvent>& to, const std::vector<SimulatorHIDEvent>& events) {
  to.insert(to.end(), events.begin(), events.end());
}

}  // namespace

// Shift goes down before the key and comes up after it, so that the key is read as shifted and no
// modifier stays pressed. With shift, usage 4 gives four events: shift down, 4 down, 4 up, shift
// up.
std::vector<SimulatorHIDEvent> press(std::uint32_t usage, bool shift) {
  std::vector<SimulatorHIDEvent> events;
  if (shift) events.push_back(key(SimulatorHIDDirection::down, leftShift));
  events.push_back(key(SimulatorHIDDirection::down, usage));
  events.push_back(key(SimulatorHIDDirection::up, usage));
  if (shift) events.push_back(key(SimulatorHIDDirection::up, leftShift));
  return events;
}

std::optional<std::vector<SimulatorHIDEvent>> pressNamed(const std::string& name) {
  std::string normal = name;
  // The parameter is an unsigned char because tolower is undefined for negative values, which
  // bytes above 127 may have as plain char. "Page_Up" becomes "page-up" and presses 75.
  std::transform(normal.begin(), normal.end(), normal.begin(),
                 [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
  if (auto found = named().find(normal); found != named().end()) return press(found->second, false);
  if (auto found = commands().find(normal); found != commands().end()) {
    // Command encloses the whole press. Redo therefore gives six events: command down, shift down,
    // 29 down, 29 up, shift up, command up.
    std::vector<SimulatorHIDEvent> events{key(SimulatorHIDDirection::down, leftCommand)};
    append(events, press(found->second.first, found->second.second));
    events.push_back(key(SimulatorHIDDirection::up, leftCommand));
    return events;
  }
  return std::nullopt;
}

std::pair<SimulatorHIDEvent, std::size_t> eventsTyping(const std::string& text) {
  std::vector<SimulatorHIDEvent> events;
  std::size_t skipped = 0;
  for (const auto& cluster : clusters(text)) {
    // Line ends are not in the printable table, so they are handled first and press the same usage
    // as the named return key.
    if (cluster == "\n" || cluster == "\r") {
      append(events, press(40, false));
      continue;
    }
    // Only single-byte clusters are looked up. Taking the first byte of a longer one would type a
    // bare 'e' for an 'e' with a combining accent, instead of counting it as skipped.
    auto found = cluster.size() == 1 ? printable().find(cluster[0]) : printable().end();
    if (found == printable().end()) {
      ++skipped;
      continue;
    }
    append(events, press(found->second.first, found->second.second));
  }
  // The strokes travel as one composite event in text order. For "héllo", four letters give eight
  // key events and the skipped count is 1. Empty text gives an empty composite and a count of 0.
  return {SimulatorHIDEvent(SimulatorHIDEvent::Composite{std::move(events)}), skipped};
}

}  // namespace PlaxonSim::Keymap
