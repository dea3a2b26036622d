/*
 * Fills a scene's background and rectangles into the surface's back buffer in list order, without
 * blending, so a later rectangle replaces what it covers, and publishes once at the end. pixelAt
 * reads one pixel back and undoes the byte order that fill writes.
 */
#include "platform/SceneRenderer.hpp"

#include <algorithm>
#include <functional>

namespace simplat {

namespace {
void fill(IOSurface& surface, std::uint8_t* base, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1,
          std::uint32_t argb) {
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, surface.width());
  y1 = std::min<std::int64_t>(y1, surface.height());
  // Clipping a rectangle that lies wholly outside leaves an empty range, for instance x0 120 and
  // x1 100 on a surface 100 wide.
  if (x0 >= x1 || y0 >= y1) return;
  // Lowest byte first: 0xff102030 is stored as 30 20 10 ff.
  const std::uint8_t bgra[4] = {static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 8),
                                static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 24)};
  for (auto y = y0; y < y1; ++y) {
    auto* row = base + static_cast<std::size_t>(y) * surface.bytesPerRow();
    for (auto x = x0; x < x1; ++x) std::copy_n(bgra, 4, row + static_cast<std::size_t>(x) * 4);
  }
}
}  // namespace

void renderScene(IOSurface& surface, const Scene& scene, const std::function<void(std::size_t)>& drawn) {
  // Drawn out of sight, then shown whole.
  auto* base = surface.backBuffer();
  fill(surface, base, 0, 0, surface.width(), surface.height(), scene.background);
  if (drawn) drawn(0);
  for (std::size_t i = 0; i < scene.rects.size(); ++i) {
    const auto& r = scene.rects[i];
    if (r.width <= 0 || r.height <= 0) continue;
    // Added in 64 bits, since x plus width can exceed 32.
    fill(surface, base, r.x, r.y, std::int64_t{r.x} + r.width, std::int64_t{r.y} + r.height, r.argb);
    if (drawn) drawn(i + 1);
  }
  surface.publish();
}

std::uint32_t pixelAt(const IOSurface& surface, std::uint32_t x, std::uint32_t y) {
  if (x >= surface.width() || y >= surface.height()) return 0;
  const auto* p = surface.baseAddress() + std::size_t{y} * surface.bytesPerRow() + std::size_t{x} * 4;
  return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

}  // namespace simplat
