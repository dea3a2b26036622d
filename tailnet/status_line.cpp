// The helper's log and its status lines.
#include <cstdio>
#include <cstdlib>

#include "helper.hpp"
#include "json/codec.hpp"

namespace plaxon::tailnet_helper {

template <class F>
void describe(F& f, StatusLine& r) {
  f.req("state", r.state);
  f.def_omit("auth_url", r.auth_url);
  f.def_omit("dns_name", r.dns_name);
  f.def_omit("ips", r.ips);
  f.req("https", r.https);
  f.def_omit("owner", r.owner);
  f.def_omit("tagged", r.tagged);
  f.def_omit("tailnet", r.tailnet);
  f.def_omit("message", r.message);
}

namespace {
// Serializes log_text, so messages from different threads reach standard error one whole line at a
// time.
std::mutex log_mutex;
}

void log_text(const std::string& text) {
  std::lock_guard lock(log_mutex);
  std::fprintf(stderr, "plaxon-tailnet: %s\n", text.c_str());
  std::fflush(stderr);
}

// Escapes text so that it stays on one line: byte 0x1b comes out as \x1b, while bytes from 0x80 up
// pass unchanged, which keeps UTF-8 readable.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Without the cast, a signed char from 0x80 up would be negative and count as a control
        // byte.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

void fatal(const std::string& message) {
  log_text(message);
  exit_now(1);
}

// _Exit runs no destructors or exit handlers and need not flush the streams, so both are flushed
// first.
void exit_now(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

void Reporter::report(const StatusLine& line) {
  std::lock_guard lock(mutex_);
  auto text = json::to_text(line);
  // Only a repeat of the line just before is dropped: A, A, B, A prints A, B, A.
  if (text == last_) return;
  last_ = text;
  text += '\n';
  // A piped stdout is buffered, so the reader gets the line only through the flush.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    log_line("writing status: {}", std::strerror(errno));
}

}  // namespace plaxon::tailnet_helper
