// Kitty graphics commands (APC G ...): transmissions are checked and
// answered, PNG data through the process's PNG hook. Images are not kept
// in the model, so placing one is answered "ENOENT". Only direct (in-band)
// data is accepted: a program never makes the daemon read a file or shared
// memory by name.
#include <fmt/core.h>

#include <charconv>
#include <cstdlib>

#include "terminal_impl.hpp"
#include "vt/kitty_png.hpp"

namespace plaxon::vt::detail {
namespace {

// Answers each graphics command with one reply at most, and keeps no pixels. handle_kitty_graphics
// splits the payload into keys and base64 text, parse_keys fills a command from the keys, and the
// text gathers in kitty_chunks, which lives on between calls, until a chunk comes without m=1.
// Then check_image decodes the whole text once, and answer_kitty writes the result to the program.
// The keys of the first chunk govern the whole transmission.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

/// Standard base64, padding optional; false on any other byte.
bool base64_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '=') {
      // Padding ends the data, so only more '=' may follow: "TQ==" gives "M", while "TQ=A" is
      // refused.
      for (size_t j = i; j < in.size(); ++j)
        if (in[j] != '=') return false;
      break;
    }
    const int v = b64_value(c);
    if (v < 0) return false;
    // Six bits enter at the bottom and a byte leaves once eight are there; older bits fall off the
    // top unused. For "TW", 19 * 64 + 22 = 1238, and 1238 >> 4 = 77, "M", with four bits left
    // over.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

using Command = KittyCommand;

bool parse_keys(std::string_view keys, Command& cmd) {
  size_t i = 0;
  while (i < keys.size()) {
    size_t end = keys.find(',', i);
    if (end == std::string_view::npos) end = keys.size();
    std::string_view kv = keys.substr(i, end - i);
    i = end + 1;
    // Three bytes at least, so v[0] below exists; a malformed item is skipped and the rest still
    // count.
    if (kv.size() < 3 || kv[1] != '=') continue;
    const char k = kv[0];
    std::string_view v = kv.substr(2);
    std::uint32_t n = 0;
    // Leading digits are enough ("12x" reads as 12); a number beyond 32 bits fails, and the field
    // keeps its earlier value.
    const bool numeric = std::from_chars(v.data(), v.data() + v.size(), n).ec == std::errc();
    switch (k) {
      case 'a':
        cmd.action = v[0];
        break;
      case 't':
        cmd.medium = v[0];
        break;
      case 'o':
        cmd.compression = v[0];
        break;
      case 'f':
        if (numeric) cmd.format = static_cast<int>(n);
        break;
      case 'i':
        if (numeric) cmd.id = n;
        break;
      case 'I':
        if (numeric) cmd.number = n;
        break;
      case 's':
        if (numeric) cmd.width = n;
        break;
      case 'v':
        if (numeric) cmd.height = n;
        break;
      case 'q':
        if (numeric) cmd.quiet = static_cast<int>(n);
        break;
      case 'm':
        cmd.more = numeric && n == 1;
        break;
      default:
        break;
    }
  }
  return true;
}

/// "OK" or an error such as "EBADPNG:..." for one complete transmission.
std::string check_image(const Command& cmd, std::string_view b64) {
  if (cmd.medium != 'd') return "EINVAL:only direct transmission is supported";
  if (cmd.compression) return "EINVAL:compressed data is not supported";
  std::string data;
  if (!base64_decode(b64, data)) return "EINVAL:bad base64 data";
  if (cmd.format == 100) {
    DecodePngFn decode = png_decoder();
    if (!decode) return "EINVAL:PNG decoding is unavailable";
    // Pixels come from malloc, to match the free below; the decode only proves that the data is
    // good.
    PngAllocator alloc{nullptr, [](void*, size_t n) { return std::malloc(n); }};
    SysImage image;
    if (!decode(nullptr, &alloc, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &image))
      return "EBADPNG:the PNG data could not be decoded";
    std::free(image.data);
    return "OK";
  }
  if (cmd.format != 24 && cmd.format != 32) return "EINVAL:unknown format";
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits. A 10 x 2 image needs 60
  // bytes in format 24 and 80 in format 32.
  const std::uint64_t want = std::uint64_t(cmd.width) * cmd.height * (cmd.format == 24 ? 3 : 4);
  // A zero side is refused by itself, since its wanted size of 0 would match empty data.
  if (cmd.width == 0 || cmd.height == 0 || want != data.size()) return "EINVAL:data size does not match";
  return "OK";
}

}  // namespace

void TerminalImpl::handle_kitty_graphics(std::string_view payload, bool overflow) {
  size_t semi = payload.find(';');
  // Skips the leading 'G', so the payload must not be empty: "Gi=1,a=q;AAAA" gives the keys
  // "i=1,a=q".
  std::string_view keys = payload.substr(1, semi == std::string_view::npos ? std::string_view::npos : semi - 1);
  std::string_view data = semi == std::string_view::npos ? std::string_view() : payload.substr(semi + 1);
  Command cmd;
  if (kitty_chunks.active) {
    // A continuation chunk: only m= (and q=) matter; the rest came first.
    Command cont;
    parse_keys(keys, cont);
    cmd = kitty_chunks.first;
    cmd.more = cont.more;
    kitty_chunks.overflow |= overflow;
  } else {
    parse_keys(keys, cmd);
    kitty_chunks.data.clear();
    kitty_chunks.overflow = overflow;
  }
  if (cmd.action == 't' || cmd.action == 'T' || cmd.action == 'q') {
    // The limit covers all chunks together. Once over it, later chunks are still taken in but not
    // stored, so the error is answered once, at the last chunk.
    if (kitty_chunks.data.size() + data.size() > continuation_max) {
      kitty_chunks.overflow = true;
    } else if (!kitty_chunks.overflow) {
      kitty_chunks.data.append(data);
    }
    if (cmd.more) {
      if (!kitty_chunks.active) kitty_chunks.first = cmd;
      kitty_chunks.active = true;
      return;
    }
    const std::string result =
        kitty_chunks.overflow ? std::string("EFBIG:image data too large") : check_image(cmd, kitty_chunks.data);
    // The result is a string of its own, so the gathered data can go before the answer is written.
    kitty_chunks = {};
    answer_kitty(cmd.id, cmd.number, cmd.quiet, result);
    return;
  }
  kitty_chunks = {};
  if (cmd.action == 'p') answer_kitty(cmd.id, cmd.number, cmd.quiet, "ENOENT:image not found");
}

void TerminalImpl::answer_kitty(std::uint32_t id, std::uint32_t number, int quiet, std::string_view result) {
  if (id == 0 && number == 0) return;  // no id: the program asked for no answer
  // Quiet 1 hides only "OK"; 2 and above hide errors too.
  if (quiet >= 2 || (quiet == 1 && result == "OK")) return;
  std::string head = id ? fmt::format("i={}", id) : std::string();
  if (number) head += fmt::format("{}I={}", head.empty() ? "" : ",", number);
  pty_write(fmt::format("\x1b_G{};{}\x1b\\", head, result));
}

}  // namespace plaxon::vt::detail
