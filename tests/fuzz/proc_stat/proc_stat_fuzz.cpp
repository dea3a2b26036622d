// /proc/<pid>/stat records. Input: one byte of settings, then the bytes.
// Bit 0 clear: the bytes are the record; one that parses writes back, as the
// kernel writes it, to a record that parses the same, and the session
// probe reads the group and state the reader read. Bit 0 set: the bytes
// make a record as the kernel writes it (a command name of up to 64 bytes
// but NUL, which may hold ")", spaces and newlines; a state; numbers), and
// the reader reads back exactly what went in.
#include <cstdint>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "platform/proc_stat.hpp"
#include "session/foreground/probe.hpp"

namespace {

using namespace plaxon;
using fuzz::check;

std::string written(const platform::ProcStat& s, std::string_view tail) {
  return std::to_string(s.pid) + " (" + s.comm + ") " + s.state + " " + std::to_string(s.ppid) + " " +
         std::to_string(s.pgrp) + std::string(tail) + "\n";
}

std::int32_t number(std::string_view& in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    v = (v << 8) | static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
  }
  return static_cast<std::int32_t>(v);
}

void made(std::string_view in) {
  platform::ProcStat s;
  const std::size_t length = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 65;
  in.remove_prefix(in.empty() ? 0 : 1);
  for (char c : in.substr(0, length))
    if (c != '\0') s.comm += c;
  in.remove_prefix(std::min(length, in.size()));
  s.pid = number(in) & 0x3fffffff;
  if (s.pid == 0) s.pid = 1;
  constexpr std::string_view states = "RSDTtXxZPIWK";
  s.state = states[in.empty() ? 0 : static_cast<unsigned char>(in[0]) % states.size()];
  s.ppid = number(in);
  s.pgrp = number(in);
  std::string tail;
  while (!in.empty()) tail += " " + std::to_string(number(in));
  const auto text = written(s, tail);
  check(platform::parse_proc_stat(text) == s, "a record as the kernel writes it reads back whole");
  check(platform::parse_proc_stat(text.substr(0, text.size() - 1)) == s, "the final newline is optional");
}

void read(std::string_view text) {
  const auto s = platform::parse_proc_stat(text);
  const auto probed = session::foreground::parse_proc_stat(7, text);
  check(s.has_value() == probed.has_value(), "the probe reads what the reader reads");
  if (!s) return;
  check(s->pid > 0, "a pid is positive");
  check(s->state != ' ' && s->state != '\n', "a state is not a blank");
  check(probed->pgrp == s->pgrp && probed->dead == (s->state == 'Z' || s->state == 'X' || s->state == 'x'),
        "the probe's group and state are the reader's");
  check(text.substr(text.find(" (") + 2).starts_with(s->comm) && text[text.find(" (") + 2 + s->comm.size()] == ')' &&
            text.find(')', text.find(" (") + 2 + s->comm.size() + 1) == std::string_view::npos,
        "the name runs from the first \" (\" to the last \")\"");
  check(platform::parse_proc_stat(written(*s, "")) == s, "a record written back reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto in = fuzz::text(data + 1, size - 1);
  if (data[0] & 1)
    made(in);
  else
    read(in);
  return 0;
}
