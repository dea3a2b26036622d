/*
 * Draws text as a QR code in terminal characters. The encoder is found at run time and returns a
 * square of modules, one byte each; render_qr adds the quiet zone by shifting coordinates and
 * folds two module rows into each text line. A missing library and a failed encoding both come
 * back as errors.
 */
#include "client/qr.hpp"

#include <dlfcn.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace plaxon::client {
namespace {

constexpr int kQuietZone = 4;

// libqrencode is loaded on first use rather than linked: only `pair` draws a
// code, and binding it costs every client start.
struct Qrencode {
  decltype(&QRcode_encodeString) encode = nullptr;
  decltype(&QRcode_free) free = nullptr;
};

Result<const Qrencode*> load_qrencode() {
  // The static runs the lookup once per process and remembers failure too. The library is never
  // closed, because the kept function pointers must stay valid.
  static const std::optional<Qrencode> loaded = []() -> std::optional<Qrencode> {
#if defined(__APPLE__)
    void* lib = dlopen("libqrencode.4.dylib", RTLD_NOW | RTLD_LOCAL);
#else
    void* lib = dlopen("libqrencode.so.4", RTLD_NOW | RTLD_LOCAL);
#endif
    if (!lib) return std::nullopt;
    Qrencode q;
    q.encode = reinterpret_cast<decltype(q.encode)>(dlsym(lib, "QRcode_encodeString"));
    q.free = reinterpret_cast<decltype(q.free)>(dlsym(lib, "QRcode_free"));
    if (!q.encode || !q.free) return std::nullopt;
    return q;
  }();
  if (!loaded) return fail("loading libqrencode to draw the pairing QR");
  return &*loaded;
}

}  // namespace

Result<std::string> render_qr(std::string_view text) {
  PLAXON_TRY_ASSIGN(const Qrencode* qr, load_qrencode());
  const std::string input(text);
  // Cleared so that an older error is not blamed on the encoder; if it sets none, EINVAL is
  // reported.
  errno = 0;
  std::unique_ptr<QRcode, decltype(qr->free)> code(qr->encode(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), qr->free);
  if (!code) {
    const int err = errno ? errno : EINVAL;
    return fail(Error::errno_error(err).context("encoding the pairing QR"));
  }
  const int width = code->width;
  const int size = width + 2 * kQuietZone;
  auto dark = [&](int row, int col) {
    row -= kQuietZone;
    col -= kQuietZone;
    if (row < 0 || col < 0 || row >= width || col >= width) return false;
    // Only the lowest bit of a module byte holds its colour.
    return (code->data[row * width + col] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    if (row) out += '\n';
    for (int col = 0; col < size; ++col) {
      const bool upper = dark(row, col);
      // QR widths are odd, so the last line has no lower row: width 21 gives size 29 and 15 lines.
      const bool lower = row + 1 < size && dark(row + 1, col);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  return out;
}

}  // namespace plaxon::client
