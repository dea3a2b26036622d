// The renderer of a simulated device's scene: a background and filled
// rectangles (in display pixels) drawn into a surface, after which the
// surface's seed moves on so watchers see a rendered frame.
#pragma once

#include "platform/IOSurface.hpp"

#include <cstdint>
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

/// Draws the scene; rectangles are clipped to the surface.
void renderScene(IOSurface& surface, const Scene& scene);

/// The pixel at (x, y) as ARGB (the surface stores BGRA bytes).
std::uint32_t pixelAt(const IOSurface& surface, std::uint32_t x, std::uint32_t y);

}  // namespace simplat
