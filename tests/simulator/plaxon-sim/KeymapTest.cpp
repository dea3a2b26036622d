// Key names and typed text as keyboard events.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plaxon-sim/Keymap.hpp"

namespace PlaxonSim {
namespace {

using QZSimulatorControl::SimulatorHIDDirection;
using QZSimulatorControl::SimulatorHIDEvent;

/// "+N" for a key down, "-N" for a key up.
std::vector<std::string> strokes(const std::vector<SimulatorHIDEvent>& events) {
  std::vector<std::string> out;
  for (const auto& event : events) {
    // An event of another kind, such as a nested group, makes std::get throw, so the test fails
    // rather than skipping it.
    const auto& key = std::get<SimulatorHIDEvent::Keyboard>(event.value());
    out.push_back((key.direction == SimulatorHIDDirection::down ? "+" : "-") + std::to_string(key.keyCode));
  }
  return out;
}

std::pair<std::vector<std::string>, std::size_t> typed(const std::string& text) {
  // The sub-events are dereferenced unchecked: even an empty text has to give a group, one with no
  // strokes in it.
  auto [event, skipped] = Keymap::eventsTyping(text);
  return {strokes(*event.subEvents()), skipped};
}

using Strokes = std::vector<std::string>;

TEST(Keymap, Typing) {
  struct Case {
    std::string text;
    Strokes strokes;
    std::size_t skipped;
  };
  // "H" is Shift (225) down, 11 down and up, then Shift up, and Shift is pressed afresh for "!". A
  // tab is skipped and counted, while a newline and a carriage return both become key 40. An
  // accented letter counts once, whether it is one code point or two.
  const Case cases[] = {
      {"Hi!", {"+225", "+11", "-11", "-225", "+12", "-12", "+225", "+30", "-30", "-225"}, 0},
      {"a\tb", {"+4", "-4", "+5", "-5"}, 1},
      {"\xC3\xA9", {}, 1},          // é
      {"e\xCC\x81", {}, 1},         // e and a combining accent: one character
      {"\xF0\x9F\x98\x80", {}, 1},  // an emoji
      {"a\nb\rc", {"+4", "-4", "+40", "-40", "+5", "-5", "+40", "-40", "+6", "-6"}, 0},
      {"0 |~", {"+39", "-39", "+44", "-44", "+225", "+49", "-49", "-225", "+225", "+53", "-53", "-225"}, 0},
      {"", {}, 0},
  };
  for (const auto& c : cases) {
    auto [events, skipped] = typed(c.text);
    EXPECT_EQ(events, c.strokes) << c.text;
    EXPECT_EQ(skipped, c.skipped) << c.text;
  }
}

TEST(Keymap, NamedKeysAndCommands) {
  // Names match in any letter case.
  EXPECT_EQ(strokes(*Keymap::pressNamed("ESC")), (Strokes{"+41", "-41"}));
  EXPECT_EQ(strokes(*Keymap::pressNamed("Forward_Delete")), (Strokes{"+76", "-76"}));
  EXPECT_EQ(strokes(*Keymap::pressNamed("Page_Up")), (Strokes{"+75", "-75"}));
  EXPECT_EQ(strokes(*Keymap::pressNamed("select_all")), (Strokes{"+227", "+4", "-4", "-227"}));
  // Modifiers are released in the reverse of the order they were pressed in.
  EXPECT_EQ(strokes(*Keymap::pressNamed("redo")), (Strokes{"+227", "+225", "+29", "-29", "-225", "-227"}));
  // A name that is not in the map, even a plain letter, gives nothing rather than typed text.
  EXPECT_FALSE(Keymap::pressNamed("f1"));
  EXPECT_FALSE(Keymap::pressNamed("a"));
}

}  // namespace
}  // namespace PlaxonSim
