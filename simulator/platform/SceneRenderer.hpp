// The renderer of a simulated device's scene: a background and filled
// rectangles (in display pixels) drawn into a surface's back buffer, then
// published whole, so watchers see a rendered frame and never part of one.
#pragma once

#include "platform/IOSurface.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace simplat {

struct SceneRect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  std::uint32_t argb = 0xff000000;
};

struct Scene {
  std::uint32_t background = 0xff202020;  ///< ARGB
  std::vector<SceneRect> rects;           ///< later ones on top
};

/// Draws the scene and publishes it; rectangles are clipped to the surface.
/// `drawn`, when given, is called after the background (0) and after each
/// rectangle (its position plus one).
void renderScene(IOSurface& surface, const Scene& scene, const std::function<void(std::size_t)>& drawn = nullptr);

/// The pixel at (x, y) as ARGB (the surface stores BGRA bytes).
std::uint32_t pixelAt(const IOSurface& surface, std::uint32_t x, std::uint32_t y);

}  // namespace simplat
