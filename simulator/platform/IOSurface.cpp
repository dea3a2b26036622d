/*
 * Shares pixel surfaces between processes as memfd mappings: a 64-byte header, then the rows.
 * create() sizes and stamps a new region, adopt() maps and checks a received descriptor, and both
 * give the descriptor and mapping to an object whose destructor releases them. The header's seed
 * works as a sequence lock: publish() makes it odd, copies the private back buffer in and makes it
 * even again, while copyFrame() repeats its copy if the seed moved. The port functions duplicate
 * descriptors, so a port and a surface can be closed independently.
 */
#include "platform/IOSurface.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace simplat {

namespace {
constexpr std::uint32_t kMagic = 0x53494f53;  // 'SIOS'
constexpr std::size_t kHeaderSize = 64;
std::atomic<std::uint32_t> nextSerial{1};

std::uint32_t freshId() {
  // The pid's low 16 bits fill the upper half and the serial the lower: pid 0x1234 with serial 1
  // gives 0x12340001.
  auto serial = nextSerial.fetch_add(1) & 0xffffu;
  return (static_cast<std::uint32_t>(::getpid()) & 0xffffu) << 16 | serial;
}
}  // namespace

// Laid directly over the start of the mapping, so field order and sizes are the format that all
// processes sharing a surface must agree on.
struct IOSurface::Header {
  std::uint32_t magic;
  std::uint32_t id;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t bytesPerRow;
  std::uint32_t pixelFormat;
  std::atomic<std::uint64_t> seed;
  std::atomic<std::uint32_t> retired;
};
static_assert(sizeof(std::atomic<std::uint64_t>) == 8);

IOSurface::IOSurface(int fd, void* map, std::size_t size) : fd_(fd), map_(map), size_(size) {}

IOSurface::~IOSurface() {
  ::munmap(map_, size_);
  ::close(fd_);
}

IOSurface::Header* IOSurface::header() const { return static_cast<Header*>(map_); }

std::shared_ptr<IOSurface> IOSurface::create(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return nullptr;
  std::uint32_t stride = width * 4;
  // 100 by 50 pixels give a stride of 400 and a size of 64 + 20000 = 20064 bytes.
  std::size_t size = kHeaderSize + std::size_t{stride} * height;
  int fd = ::memfd_create("simplat-iosurface", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // A fresh memfd is empty; extending it supplies zero bytes, which is why new pixels need no
  // clearing.
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  static_assert(sizeof(Header) <= kHeaderSize);
  auto* h = new (map) Header{kMagic, freshId(), width, height, stride, kPixelFormatBGRA, {0}, {0}};
  (void)h;
  return std::shared_ptr<IOSurface>(new IOSurface(fd, map, size));
}

std::shared_ptr<IOSurface> IOSurface::adopt(int descriptor) {
  if (descriptor < 0) return nullptr;
  struct stat st {};
  // The size is checked before mapping because reading a header beyond the end of the file would
  // raise SIGBUS. Each failure from here on closes the descriptor, which this function owns.
  if (::fstat(descriptor, &st) != 0 || static_cast<std::size_t>(st.st_size) < kHeaderSize) {
    ::close(descriptor);
    return nullptr;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
  // A descriptor without write access can still be mapped for reading. publish() and retire()
  // write to the mapping, so they need the writable one.
  if (map == MAP_FAILED) map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor, 0);
  if (map == MAP_FAILED) {
    ::close(descriptor);
    return nullptr;
  }
  auto* h = static_cast<Header*>(map);
  // The header came with the descriptor, so its geometry must fit the real file size before
  // copyFrame() relies on it. Rows may be wider than the pixels need, but not narrower.
  std::size_t needed = kHeaderSize + std::size_t{h->bytesPerRow} * h->height;
  if (h->magic != kMagic || h->pixelFormat != kPixelFormatBGRA || h->bytesPerRow < std::size_t{h->width} * 4 ||
      needed > size) {
    ::munmap(map, size);
    ::close(descriptor);
    return nullptr;
  }
  return std::shared_ptr<IOSurface>(new IOSurface(descriptor, map, size));
}

std::uint32_t IOSurface::id() const { return header()->id; }
std::uint32_t IOSurface::width() const { return header()->width; }
std::uint32_t IOSurface::height() const { return header()->height; }
std::uint32_t IOSurface::bytesPerRow() const { return header()->bytesPerRow; }
std::uint32_t IOSurface::pixelFormat() const { return header()->pixelFormat; }
std::uint64_t IOSurface::seed() const { return header()->seed.load(std::memory_order_acquire); }

void IOSurface::retire() { header()->retired.store(1, std::memory_order_release); }
bool IOSurface::retired() const { return header()->retired.load(std::memory_order_acquire) != 0; }

std::uint8_t* IOSurface::backBuffer() {
  auto bytes = std::size_t{bytesPerRow()} * height();
  if (back_.size() != bytes) back_.assign(bytes, 0);
  return back_.data();
}

void IOSurface::publish(const std::function<void()>& meanwhile) {
  auto& seed = header()->seed;
  // Odd while the pixels change: readers wait, or take them again.
  seed.fetch_add(1, std::memory_order_relaxed);
  // Keeps the pixel writes from becoming visible ahead of the odd seed; otherwise a reader could
  // copy new pixels and still find the old even value.
  std::atomic_thread_fence(std::memory_order_release);
  std::memcpy(baseAddress(), backBuffer(), back_.size());
  if (meanwhile) meanwhile();
  seed.fetch_add(1, std::memory_order_release);
}

void IOSurface::copyFrame(std::uint8_t* out, std::size_t stride) const {
  const auto& seed = header()->seed;
  auto rowBytes = std::size_t{width()} * 4, rows = std::size_t{height()};
  // A writer that died while publishing leaves the seed odd: after a
  // second the pixels are taken as they are.
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    auto before = seed.load(std::memory_order_acquire);
    bool settled = before % 2 == 0;
    if (!settled && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
      continue;
    }
    // Source rows are bytesPerRow() apart and output rows `stride` apart, so row padding is never
    // copied. `out` must have room for every row at that spacing.
    for (std::size_t y = 0; y < rows; ++y) std::memcpy(out + y * stride, baseAddress() + y * bytesPerRow(), rowBytes);
    std::atomic_thread_fence(std::memory_order_acquire);
    // If the seed was 6 before the copy and is 8 now, a publish ran in between and the copy is
    // repeated. After the time-out on an odd seed there is nothing to compare, so the first copy
    // stands.
    if (!settled || seed.load(std::memory_order_relaxed) == before) return;
  }
}
std::uint8_t* IOSurface::baseAddress() { return static_cast<std::uint8_t*>(map_) + kHeaderSize; }
const std::uint8_t* IOSurface::baseAddress() const { return static_cast<const std::uint8_t*>(map_) + kHeaderSize; }

mach_port_t IOSurfaceCreateMachPort(const IOSurfaceRef& surface) {
  if (!surface) return 0;
  int copy = ::fcntl(surface->descriptor(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return 0;
  return makePort(copy);
}

IOSurfaceRef IOSurfaceLookupFromMachPort(mach_port_t port) {
  int fd = portDescriptor(port);
  if (fd < 0) return nullptr;
  // adopt() closes what it is given on failure and the surface closes it later, so it gets its own
  // duplicate and the port keeps the original.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return IOSurface::adopt(copy);
}

}  // namespace simplat
