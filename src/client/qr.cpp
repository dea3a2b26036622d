#include "client/qr.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace plaxon::client {
namespace {

constexpr int kQuietZone = 4;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

Result<std::string> render_qr(std::string_view text) {
  const std::string input(text);
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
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
    return (code->data[row * width + col] & 1) != 0;
  };
  std::string out;
  for (int row = 0; row < size; row += 2) {
    if (row) out += '\n';
    for (int col = 0; col < size; ++col) {
      const bool upper = dark(row, col);
      const bool lower = row + 1 < size && dark(row + 1, col);
      out += upper && lower ? "\u2588" : upper ? "\u2580" : lower ? "\u2584" : " ";
    }
  }
  return out;
}

}  // namespace plaxon::client
