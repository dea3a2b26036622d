// Kitty-graphics PNG decoding: the process-wide decoder hook the terminal
// calls for PNG image transmissions, and the hook we install, built on
// libpng. The hook checks the file's structure first (signature, chunk
// lengths, CRCs, IHDR size limits, IEND) so that an oversized image is
// refused before anything is decompressed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace plaxon::vt {

inline constexpr std::uint64_t kPngMaxPixels = 2'500'000;
inline constexpr std::size_t kPngMaxDecoderMemory = 20'000'000;

/// Memory the caller owns the decoded pixels in.
struct PngAllocator {
  void* ctx = nullptr;
  void* (*alloc)(void* ctx, std::size_t len) = nullptr;
};

/// A decoded image: 8-bit RGBA, width x height x 4 bytes.
struct SysImage {
  std::uint32_t width = 0, height = 0;
  std::uint8_t* data = nullptr;
  std::uint64_t data_len = 0;
};

using DecodePngFn = bool (*)(void* userdata, const PngAllocator* alloc, const std::uint8_t* png, std::size_t len,
                             SysImage* out);

/// The hook itself: true when `out` was filled; on false `out` is untouched.
bool decode_kitty_png(void* userdata, const PngAllocator* alloc, const std::uint8_t* png, std::size_t len,
                      SysImage* out);

/// Installs decode_kitty_png as the process's PNG hook once; later calls do
/// nothing. Safe to call from several threads.
void ensure_png_decoder();

/// The installed hook, or null.
DecodePngFn png_decoder();
/// Sets the hook; 0 on success.
int set_png_decoder(DecodePngFn fn);

}  // namespace plaxon::vt
