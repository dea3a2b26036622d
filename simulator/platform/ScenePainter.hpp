// Paints what a simulated device's screen shows: the frontmost app's
// accessibility scene (every visible element with a frame as a box by its
// kind, its label, or a text field's value, as text in a small built-in
// bitmap font), or the home screen when no app is in front. The result is
// a renderer scene in interface pixels (points times the display's scale),
// turned onto the panel by the display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/SceneRenderer.hpp"
#include "platform/ax/AXScene.hpp"

namespace simplat {

/// `width` and `height` are the interface's size in points.
Scene paintScreen(const std::optional<ax::Scene>& app, double width, double height, double scale);

/// Adds the text in the font with each font pixel `unit` interface pixels
/// wide, its top left corner at (x, y); characters outside printable ASCII
/// show as "?". Returns the width drawn, in pixels.
std::int32_t paintText(Scene& scene, const std::string& text, std::int32_t x, std::int32_t y, std::int32_t unit,
                       std::uint32_t argb);
/// The width and height of the text in font pixels (6 per character, 7 high).
inline std::int32_t textWidthUnits(const std::string& text) {
  return text.empty() ? 0 : static_cast<std::int32_t>(text.size()) * 6 - 1;
}
inline constexpr std::int32_t textHeightUnits = 7;

}  // namespace simplat
