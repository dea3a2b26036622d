// PNG hook limits: structure checks before decoding, sample normalisation.
#include <gtest/gtest.h>
#include <malloc.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "png_bytes.hpp"
#include "vt/kitty_png.hpp"

namespace plaxon::vt {
namespace {

// Tests fill this by position: size, colour type, bit depth, pixels, palette, alpha table. An
// empty palette or trns leaves that chunk out of the encoded file.
struct PngSpec {
  std::uint32_t width = 1, height = 1;
  int color_type = PNG_COLOR_TYPE_RGB;
  int bit_depth = 8;
  // The size must be height times the bytes of one row, since encode_png finds the row length by
  // dividing. 16-bit samples take two bytes, high byte first.
  std::vector<std::uint8_t> pixels;  // packed rows
  std::vector<png_color> palette;
  std::vector<std::uint8_t> trns;
};

// libpng hands over the file piece by piece. The io pointer is the string given to
// png_set_write_fn, so the pieces are appended in file order.
void write_cb(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(p));
  out->append(reinterpret_cast<const char*>(data), n);
}

std::string encode_png(const PngSpec& s) {
  std::string out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // libpng reports errors by jumping back here. A spec it cannot encode is a mistake in the test
  // itself, so the process stops instead of returning half a file.
  if (setjmp(png_jmpbuf(p))) std::abort();
  png_set_write_fn(p, &out, write_cb, nullptr);
  png_set_IHDR(p, info, s.width, s.height, s.bit_depth, s.color_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(p, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(p, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
  png_write_info(p, info);
  // For the 2 x 1 16-bit gray image this is 4 / 1 = 4 bytes, two pixels of two bytes each.
  const size_t rowbytes = s.pixels.size() / s.height;
  for (std::uint32_t y = 0; y < s.height; ++y) png_write_row(p, const_cast<png_bytep>(s.pixels.data() + y * rowbytes));
  png_write_end(p, nullptr);
  png_destroy_write_struct(&p, &info);
  return out;
}

using test::be32;
using test::png_chunk;

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// Builds the header by hand because png_set_IHDR would itself reject a zero width. The five fixed
// bytes are depth 8, colour type 2 (RGB) and zero for compression, filter and interlace. The
// explicit length keeps the NUL bytes.
std::string ihdr(std::uint32_t w, std::uint32_t h) {
  return png_chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5));
}

struct Decoded {
  bool ok = false;
  SysImage image;
  std::vector<std::uint8_t> pixels;
};

// Runs the hook with a malloc allocator and copies the pixels out. Afterwards image.data points to
// freed memory, so tests read pixels and use image just for its sizes.
Decoded decode(const std::string& png) {
  PngAllocator alloc{nullptr, [](void*, size_t n) { return std::malloc(n); }};
  Decoded d;
  d.ok = decode_kitty_png(nullptr, &alloc, reinterpret_cast<const std::uint8_t*>(png.data()), png.size(), &d.image);
  // A refused image hands no buffer to the caller, so the decoder has to release its own
  // allocations on failure. The heap test below depends on that.
  if (d.ok) {
    d.pixels.assign(d.image.data, d.image.data + d.image.data_len);
    std::free(d.image.data);
  }
  return d;
}

TEST(KittyPng, HookIsInstalledOnce) {
  ensure_png_decoder();
  EXPECT_EQ(png_decoder(), &decode_kitty_png);
  ensure_png_decoder();
  EXPECT_EQ(png_decoder(), &decode_kitty_png);
}

TEST(KittyPng, SamplesBecomeRgba) {
  // The sample 0x1234 comes out as 0x12, repeated for red, green and blue, with alpha 255 because
  // the image has none.
  PngSpec gray16{2, 1, PNG_COLOR_TYPE_GRAY, 16, {0x12, 0x34, 0xff, 0xff}, {}, {}};
  Decoded g = decode(encode_png(gray16));
  ASSERT_TRUE(g.ok);
  EXPECT_EQ(g.image.width, 2u);
  EXPECT_EQ(g.pixels, (std::vector<std::uint8_t>{0x12, 0x12, 0x12, 255, 255, 255, 255, 255}));

  // The alpha table covers index 0 alone: the first pixel gets 128, the second has no entry and
  // stays opaque at 255.
  PngSpec pal{2, 1, PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {{10, 20, 30}, {40, 50, 60}}, {128}};
  Decoded p = decode(encode_png(pal));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.pixels, (std::vector<std::uint8_t>{10, 20, 30, 128, 40, 50, 60, 255}));

  PngSpec ga{1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {7, 9}, {}, {}};
  EXPECT_EQ(decode(encode_png(ga)).pixels, (std::vector<std::uint8_t>{7, 7, 7, 9}));
  PngSpec rgba{1, 1, PNG_COLOR_TYPE_RGBA, 8, {1, 2, 3, 4}, {}, {}};
  EXPECT_EQ(decode(encode_png(rgba)).pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(KittyPng, SizeLimits) {
  // 2,500,000 pixels are accepted and give 10,000,000 bytes of RGBA, while the 1600 x 1600 header
  // below asks for 2,560,000 pixels.
  PngSpec big{2500, 1000, PNG_COLOR_TYPE_GRAY, 8, std::vector<std::uint8_t>(2500 * 1000, 3), {}, {}};
  Decoded ok = decode(encode_png(big));
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.image.data_len, 2500u * 1000 * 4);
  // 1600 x 1600 is refused from its header alone: there is no image data.
  EXPECT_FALSE(decode(kSignature + ihdr(1600, 1600) + png_chunk("IEND", "")).ok);
  // PNG sizes run from 1 to 2^31 - 1, so this width is one too large and the next one is zero.
  EXPECT_FALSE(decode(kSignature + ihdr(0x80000000u, 1) + png_chunk("IEND", "")).ok);
  EXPECT_FALSE(decode(kSignature + ihdr(0, 1) + png_chunk("IEND", "")).ok);
}

TEST(KittyPng, StructureChecks) {
  const std::string good = encode_png(PngSpec{1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}, {}, {}});
  ASSERT_TRUE(decode(good).ok);
  // Drops the 8 signature bytes and the 12 bytes of an empty IEND: length, type and CRC of four
  // bytes each. The IHDR chunk is those 12 bytes plus 13 of data, hence 25.
  const std::string body = good.substr(8, good.size() - 8 - 12);  // chunks before IEND
  const std::string first = body.substr(0, 25);                   // IHDR
  const std::string rest = body.substr(25);
  std::string bad_text = png_chunk("tEXt", std::string("k\0v", 3));
  // The last byte of a chunk belongs to its CRC, so flipping one bit there leaves length, type and
  // text intact.
  bad_text[bad_text.size() - 1] ^= 1;
  struct Case {
    const char* name;
    std::string png;
    bool ok;
  };
  // The failing cases mostly reuse the valid image with one thing changed, so a wrong result
  // points at one check. Bytes after a complete IEND are the change that is accepted.
  const Case cases[] = {
      {"trailing bytes after IEND", good + "junk", true},
      {"ancillary chunk with bad CRC", kSignature + first + bad_text + rest + png_chunk("IEND", ""), false},
      {"no IEND", kSignature + body, false},
      {"IEND with data", kSignature + body + png_chunk("IEND", "x"), false},
      {"gAMA before IHDR", kSignature + png_chunk("gAMA", be32(45455)) + body + png_chunk("IEND", ""), false},
      {"bad signature", "\x89PNG\r\n\x1a\x0b" + body + png_chunk("IEND", ""), false},
      {"too short", kSignature.substr(0, 7), false},
      {"chunk runs past the end", kSignature + be32(1000) + "IDAT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.png).ok, c.ok) << c.name;
  // A refused input must not write to the caller's image; the width of 7 set here has to survive.
  SysImage untouched{7, 7, nullptr, 7};
  PngAllocator alloc{nullptr, [](void*, size_t n) { return std::malloc(n); }};
  EXPECT_FALSE(decode_kitty_png(nullptr, &alloc, reinterpret_cast<const std::uint8_t*>("x"), 1, &untouched));
  EXPECT_EQ(untouched.width, 7u);
}

// glibc serves large blocks by mmap and counts them in hblkhd, not in uordblks. Image rows are
// large, so both figures are needed.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A 1500 x 1500 image whose chunks and CRCs are valid and whose zlib stream
// stops half way: libpng fails inside the rows, after they were allocated.
TEST(KittyPng, ImageDataBrokenHalfWayIsRefusedAndCostsNothing) {
  std::ifstream in(PLAXON_SOURCE_DIR "/tests/fuzz/kitty_png/corpus/broken-zlib-half-way", std::ios::binary);
  const std::string broken{std::istreambuf_iterator<char>(in), {}};
  // A missing file reads as an empty string, which the decoder would refuse as well. The size
  // check keeps the test from passing that way.
  ASSERT_GT(broken.size(), 1000u);
  EXPECT_FALSE(decode(broken).ok);
  // Measured after one decode, so that memory set up once on first use does not count as growth.
  const std::size_t before = heap_in_use();
  // Twenty lost decodes would add about 135 MB, far above the 1 MiB of slack allowed below.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(decode(broken).ok);
  // Each lost decode kept its 6.75 MB of rows. (Under AddressSanitizer
  // these figures stay flat; LeakSanitizer checks at exit.)
  EXPECT_LT(heap_in_use(), before + (1u << 20)) << "before: " << before;
}

}  // namespace
}  // namespace plaxon::vt
