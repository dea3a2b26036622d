// Simulated IOSurfaces: memfd regions holding a small header (magic, id,
// width, height, bytes per row, pixel format, seed) followed by BGRA
// pixels. A surface crosses processes as its descriptor; making a surface
// port is a dup of it, looking one up from a port maps the received
// descriptor. Ids are unique across processes (pid in the high bits).
//
// A display shows whole frames only: its owner draws a frame into the
// surface's back buffer (memory of its own process) and publishes it, which
// copies it into the shared pixels while the seed is odd. Readers copy the
// pixels with copyFrame(), which takes them again when a publish ran
// meanwhile, so a reader never sees half of a frame.
//
// A display that moves to another surface (or ends) retires the one it
// leaves: every process that maps it sees at once that it shows nothing
// any more.
#pragma once

#include "platform/Mach.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace simplat {

inline constexpr std::uint32_t kPixelFormatBGRA = 0x42475241;  // 'BGRA'

class IOSurface {
 public:
  /// A new zeroed surface; null when the memory cannot be had.
  static std::shared_ptr<IOSurface> create(std::uint32_t width, std::uint32_t height);
  /// Maps a surface from a descriptor (owned from then on); null when the
  /// descriptor is not a surface.
  static std::shared_ptr<IOSurface> adopt(int descriptor);

  IOSurface(const IOSurface&) = delete;
  IOSurface& operator=(const IOSurface&) = delete;
  ~IOSurface();

  std::uint32_t id() const;
  std::uint32_t width() const;
  std::uint32_t height() const;
  std::uint32_t bytesPerRow() const;
  std::uint32_t pixelFormat() const;
  /// Moves on by two with every published frame; odd while one is copied in.
  std::uint64_t seed() const;

  /// Where the next frame is drawn (rows of bytesPerRow()); of this process
  /// only, nobody else sees it until publish().
  std::uint8_t* backBuffer();
  /// Shows the back buffer's frame, whole; `meanwhile` runs while it is
  /// being copied in (readers wait for it).
  void publish(const std::function<void()>& meanwhile = nullptr);
  /// The last published frame, whole: `height()` rows of `width() * 4`
  /// bytes, each `stride` bytes apart in `out`.
  void copyFrame(std::uint8_t* out, std::size_t stride) const;

  /// Marks the surface as one its display has left.
  void retire();
  bool retired() const;

  std::uint8_t* baseAddress();
  const std::uint8_t* baseAddress() const;
  int descriptor() const { return fd_; }

 private:
  struct Header;
  IOSurface(int fd, void* map, std::size_t size);
  Header* header() const;

  int fd_;
  void* map_;
  std::size_t size_;
  std::vector<std::uint8_t> back_;
};

using IOSurfaceRef = std::shared_ptr<IOSurface>;

/// A send right for the surface (a duplicate of its descriptor), or 0.
mach_port_t IOSurfaceCreateMachPort(const IOSurfaceRef& surface);
/// The surface behind a received port; the port stays valid. Null when the
/// port is unknown or holds no surface.
IOSurfaceRef IOSurfaceLookupFromMachPort(mach_port_t port);

}  // namespace simplat
