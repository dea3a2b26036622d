// PNG hook: structural checks, then libpng under a memory limit with
// samples normalised to 8 bits, converted to RGBA.
#include "vt/kitty_png.hpp"

#include <png.h>

#include <array>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace plaxon::vt {
namespace {

// Holds null until a hook is set. It is atomic, so png_decoder can load it on one thread while
// set_png_decoder stores on another.
std::atomic<DecodePngFn> g_hook{nullptr};

// Each byte is widened before the shift, because a first byte of 0x80 or more shifted by 24 would
// not fit a signed int. The caller must have checked that four bytes are readable.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // Eight rounds of the reflected CRC-32 polynomial, one per bit of the index, so that crc32
      // can consume a whole byte per lookup.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

std::uint32_t crc32(const std::uint8_t* p, std::size_t n) {
  const auto& t = crc_table();
  std::uint32_t c = 0xffffffffu;
  for (std::size_t i = 0; i < n; ++i) c = t[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

/// Steps 1-5: signature, chunk walk with CRCs, IHDR limits, IEND.
bool check_structure(const std::uint8_t* png, std::size_t len, std::uint32_t* w, std::uint32_t* h) {
  static constexpr std::uint8_t kSig[8] = {137, 'P', 'N', 'G', 13, 10, 26, 10};
  if (!png || len < 8 || std::memcmp(png, kSig, 8) != 0) return false;
  std::size_t pos = 8;
  bool first = true;
  while (true) {
    // pos never passes len, so the subtraction cannot wrap. A file that runs out before an IEND
    // chunk is refused here.
    if (len - pos < 8) return false;
    const std::uint32_t clen = be32(png + pos);
    // The 12 bytes are the length, type and CRC fields around the data. The sum is made in 64 bits
    // so that a length near 2^32 cannot wrap to a small one, and passing this test is what makes
    // the CRC read below stay in bounds.
    if (std::uint64_t(clen) + 12 > len - pos) return false;
    const std::uint8_t* type = png + pos + 4;
    // The CRC covers the type and the data but not the length field, hence clen + 4 bytes starting
    // at the type.
    if (crc32(type, std::size_t(clen) + 4) != be32(type + 4 + clen)) return false;
    if (first) {
      if (std::memcmp(type, "IHDR", 4) != 0 || clen != 13) return false;
      // Reading the size as signed turns values of 2^31 and above negative, so one test refuses
      // both them and zero.
      const std::int32_t sw = static_cast<std::int32_t>(be32(type + 4));
      const std::int32_t sh = static_cast<std::int32_t>(be32(type + 8));
      if (sw <= 0 || sh <= 0) return false;
      // 2000 x 1250 gives exactly 2,500,000 and passes; 2000 x 1251 is refused. Both factors are
      // below 2^31, so the 64-bit product cannot overflow.
      if (std::uint64_t(sw) * std::uint64_t(sh) > kPngMaxPixels) return false;
      *w = static_cast<std::uint32_t>(sw);
      *h = static_cast<std::uint32_t>(sh);
      first = false;
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      // The walk ends at IEND, and bytes after it are not looked at.
      return clen == 0;
    }
    pos += std::size_t(clen) + 12;
  }
}

struct MemState {
  std::size_t used = 0;
};

png_voidp limited_malloc(png_structp p, png_alloc_size_t size) {
  auto* m = static_cast<MemState*>(png_get_mem_ptr(p));
  // used never exceeds the limit, so the subtraction cannot wrap. Comparing against what is left
  // also avoids overflowing used + size.
  if (size > kPngMaxDecoderMemory - m->used) return nullptr;
  // Two words go in front of the block: the first records the size for limited_free, the second
  // keeps the returned pointer on a 16-byte boundary where size_t has 8 bytes. This header is not
  // counted in used.
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::size_t) * 2));
  if (!block) return nullptr;
  block[0] = size;
  m->used += size;
  return block + 2;
}

void limited_free(png_structp p, png_voidp ptr) {
  if (!ptr) return;
  auto* m = static_cast<MemState*>(png_get_mem_ptr(p));
  // Steps back over the header, so ptr must have come from limited_malloc.
  auto* block = static_cast<std::size_t*>(ptr) - 2;
  m->used -= block[0];
  std::free(block);
}

struct Reader {
  const std::uint8_t* data;
  std::size_t len;
  std::size_t pos;
};

void read_fn(png_structp p, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(p));
  // png_error does not return: it reaches error_fn, which jumps out, so the copy below runs only
  // with n bytes available.
  if (n > r->len - r->pos) png_error(p, "short read");
  std::memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

// Lands in the setjmp of whichever of read_header and read_rows is running; libpng requires that
// an error handler does not return.
void error_fn(png_structp p, png_const_charp) { png_longjmp(p, 1); }
void warning_fn(png_structp, png_const_charp) {}

// libpng reports errors by longjmp. Only the two frames below call into it,
// and they own nothing: what a decode takes is owned by its caller, whose
// frame a longjmp never crosses.

/// Reads the header and sets the transformations; false on a libpng error.
bool read_header(png_structp p, png_infop info, Reader* reader) {
  if (setjmp(png_jmpbuf(p))) return false;
  // Lifts libpng's own width and height limits, since check_structure has already bounded the
  // pixel count and a long thin image may be within it.
  png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(p, kPngMaxDecoderMemory);
  png_set_read_fn(p, reader, read_fn);
  png_read_info(p, info);
  png_set_expand(p);  // palette to RGB, low-bit gray to 8, tRNS to alpha
  png_set_scale_16(p);
  png_set_interlace_handling(p);
  // Updates info to describe the transformed rows, which is what decode_rgba then asks for.
  png_read_update_info(p, info);
  return true;
}

/// Reads every row (all passes); false on a libpng error.
bool read_rows(png_structp p, png_bytepp row_ptrs) {
  // Set again because the jump target from read_header died when that function returned.
  if (setjmp(png_jmpbuf(p))) return false;
  png_read_image(p, row_ptrs);
  return true;
}

/// libpng's read and info structs, destroyed on every way out.
struct ReadStruct {
  // libpng keeps the address of mem, so the object must not be copied or moved. The destructor
  // body runs before mem goes away, and limited_free still uses it there.
  MemState mem;
  png_structp p = nullptr;
  png_infop info = nullptr;
  ReadStruct() {
    p = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, error_fn, warning_fn, &mem, limited_malloc,
                                 limited_free);
    if (p) info = png_create_info_struct(p);
  }
  ~ReadStruct() {
    if (p) png_destroy_read_struct(&p, info ? &info : nullptr, nullptr);
  }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
};

/// Step 6-7: libpng under the memory limit, samples to RGBA in `rgba`.
bool decode_rgba(const std::uint8_t* png, std::size_t len, std::uint32_t w, std::uint32_t h, std::uint8_t* rgba) {
  Reader reader{png, len, 0};
  ReadStruct rs;
  if (!rs.p || !rs.info) return false;
  png_structp p = rs.p;
  png_infop info = rs.info;
  if (!read_header(p, info, &reader)) return false;
  const png_uint_32 dw = png_get_image_width(p, info), dh = png_get_image_height(p, info);
  const int ctype = png_get_color_type(p, info);
  const int channels = png_get_channels(p, info);
  const png_size_t rowbytes = png_get_rowbytes(p, info);
  const bool type_ok =
      (ctype == PNG_COLOR_TYPE_GRAY && channels == 1) || (ctype == PNG_COLOR_TYPE_GRAY_ALPHA && channels == 2) ||
      (ctype == PNG_COLOR_TYPE_RGB && channels == 3) || (ctype == PNG_COLOR_TYPE_RGBA && channels == 4);
  // The caller sized rgba from the w and h that check_structure read, so libpng must agree on them
  // before any row is written. The rowbytes test guarantees that the copy loop stays within each
  // row.
  if (dw != w || dh != h || !type_ok || png_get_bit_depth(p, info) != 8 || rowbytes < png_size_t(w) * channels)
    return false;
  // At most kPngMaxPixels * 4 bytes: the header was checked against the limit.
  std::vector<std::uint8_t> rows(rowbytes * h);
  std::vector<png_bytep> row_ptrs(h);
  for (std::uint32_t y = 0; y < h; ++y) row_ptrs[y] = rows.data() + y * rowbytes;
  if (!read_rows(p, row_ptrs.data())) return false;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* src = row_ptrs[y];
    std::uint8_t* dst = rgba + std::size_t(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, src += channels, dst += 4) {
      switch (channels) {
        case 1:
          dst[0] = dst[1] = dst[2] = src[0];
          dst[3] = 255;
          break;
        case 2:
          dst[0] = dst[1] = dst[2] = src[0];
          dst[3] = src[1];
          break;
        case 3:
          dst[0] = src[0];
          dst[1] = src[1];
          dst[2] = src[2];
          dst[3] = 255;
          break;
        default:
          std::memcpy(dst, src, 4);
          break;
      }
    }
  }
  return true;
}

}  // namespace

bool decode_kitty_png(void*, const PngAllocator* alloc, const std::uint8_t* png, std::size_t len, SysImage* out) {
  if (!out || !alloc || !alloc->alloc) return false;
  std::uint32_t w = 0, h = 0;
  if (!check_structure(png, len, &w, &h)) return false;
  const std::size_t size = std::size_t(w) * h * 4;
  // Decoding goes to a scratch buffer, so the caller's allocator is asked for memory only once the
  // image is known to be good.
  auto* pixels = static_cast<std::uint8_t*>(std::malloc(size));
  if (!pixels) return false;
  if (!decode_rgba(png, len, w, h, pixels)) {
    std::free(pixels);
    return false;
  }
  auto* data = static_cast<std::uint8_t*>(alloc->alloc(alloc->ctx, size));
  if (!data) {
    std::free(pixels);
    return false;
  }
  std::memcpy(data, pixels, size);
  std::free(pixels);
  // out is written only after the last step that can fail.
  out->width = w;
  out->height = h;
  out->data = data;
  out->data_len = size;
  return true;
}

DecodePngFn png_decoder() { return g_hook.load(); }

int set_png_decoder(DecodePngFn fn) {
  g_hook.store(fn);
  return 0;
}

void ensure_png_decoder() {
  // The first call replaces any hook set before it; a hook set afterwards survives further calls.
  static std::once_flag once;
  std::call_once(once, [] {
    if (int rc = set_png_decoder(&decode_kitty_png); rc != 0)
      std::fprintf(stderr, "plaxond-vt: PNG decoder not installed (%d)\n", rc);
  });
}

}  // namespace plaxon::vt
