// PNG data through the kitty-graphics decoder, directly and as a terminal
// transmission. A decoded image has the size its header gives; the terminal
// answers OK exactly when the decoder accepts the bytes; every byte the
// decoder and the terminal took is given back after each input, and the
// decoding time is bounded by the input's size.
#include <malloc.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "png_bytes.hpp"
#include "vt/kitty_png.hpp"
#include "vt/terminal.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count; GCC installs no header that declares it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

using namespace plaxon;
using fuzz::check;

#if defined(__SANITIZE_ADDRESS__)
/// Bytes allocated on the heap now.
std::size_t allocated() { return __sanitizer_get_current_allocated_bytes(); }
#else
// The allocator's own figures count its per-thread caches as used, so the
// target counts what passes through malloc itself.
std::atomic<std::size_t> g_allocated{0};
std::size_t allocated() { return g_allocated.load(); }
#endif

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

bool decode(const std::uint8_t* data, std::size_t size) {
  vt::PngAllocator alloc{nullptr, [](void*, std::size_t n) { return std::malloc(n); }};
  vt::SysImage image;
  const double start = thread_seconds();
  const bool ok = vt::decode_kitty_png(nullptr, &alloc, data, size, &image);
  // The pixels are bounded, so is the work: a fixed allowance plus a share per byte.
  check(thread_seconds() - start < 2.0 + double(size) * 1e-5, "decoding time bounded by the input");
  if (ok) {
    check(image.data && image.width && image.height, "an image");
    check(std::uint64_t(image.width) * image.height <= vt::kPngMaxPixels, "within the pixel limit");
    check(image.data_len == std::uint64_t(image.width) * image.height * 4, "RGBA of the header's size");
    std::free(image.data);
  } else {
    check(!image.data && image.width == 0 && image.data_len == 0, "a refusal leaves the image untouched");
  }
  return ok;
}

/// The terminal's answer to the input sent as one transmission with an id.
std::string transmit(std::string_view png) {
  auto terminal = vt::Terminal::create(20, 4);
  check(terminal.has_value(), "terminal");
  terminal->answers().answers_enabled = true;
  terminal->feed("\x1b_Ga=t,f=100,i=7;" + test::base64(png) + "\x1b\\");
  return terminal->take_pty_answers();
}

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

static void* counted(void* p) {
  if (p) g_allocated += malloc_usable_size(p);
  return p;
}
void* malloc(std::size_t n) { return counted(__libc_malloc(n)); }
void* calloc(std::size_t n, std::size_t size) { return counted(__libc_calloc(n, size)); }
void* memalign(std::size_t align, std::size_t n) { return counted(__libc_memalign(align, n)); }
void* aligned_alloc(std::size_t align, std::size_t n) { return counted(__libc_memalign(align, n)); }
int posix_memalign(void** out, std::size_t align, std::size_t n) {
  void* p = counted(__libc_memalign(align, n));
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  if (p) g_allocated -= malloc_usable_size(p);
  __libc_free(p);
}
void* realloc(void* p, std::size_t n) {
  const std::size_t old = p ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q || n == 0) g_allocated -= old;
  return counted(q);
}
}
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::ensure_png_decoder();
  // The first input settles what the process keeps for good (tables,
  // locale state); from then on each input must give back what it took.
  static const bool settled = [] {
    (void)transmit("");
    return true;
  }();
  (void)settled;
  const std::string raw(fuzz::text(data, size));
  for (const std::string& png : {raw, test::with_png_crcs(raw)}) {
    const std::size_t before = allocated();
    const bool ok = decode(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
    // The transmission must fit the terminal's limit on a command's data.
    if ((png.size() + 2) / 3 * 4 + 64 <= vt::kContinuationMaxBytes) {
      const std::string answer = transmit(png);
      const std::string expected = ok ? "OK" : "EBADPNG:the PNG data could not be decoded";
      check(answer == "\x1b_Gi=7;" + expected + "\x1b\\", "the terminal answers as the decoder decides");
    }
    check(allocated() == before, "every byte taken is given back");
  }
  return 0;
}
