// /proc/<pid>/stat records on the simulator side. Input: one byte of
// settings, then the bytes. Bit 0 clear: the bytes are the record; one that
// parses writes back, as the kernel writes it, to the same record, and its
// numbered fields are its fields. Bit 0 set: the bytes make a record as the
// kernel writes it (a name of up to 64 bytes but NUL, which may hold ")",
// spaces and newlines; a state; up to 52 numbers, signed or not), and the
// reader reads back exactly what went in.
#include <cstdint>
#include <string>

#include "../replay/fuzz_check.hpp"
#include "QZControlCore/subprocess/ProcStat.hpp"

namespace {

using plaxon::fuzz::check;
using QZControlCore::ProcStat;

std::string written(const ProcStat& s) {
  std::string out = std::to_string(s.pid) + " (" + s.name + ") " + s.state;
  for (const auto& f : s.fields) out += " " + f;
  return out + "\n";
}

std::uint64_t number(std::string_view& in, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes && !in.empty(); ++i) {
    v = (v << 8) | static_cast<unsigned char>(in[0]);
    in.remove_prefix(1);
  }
  return v;
}

void made(std::string_view in) {
  ProcStat s;
  const std::size_t length = static_cast<std::size_t>(number(in, 1) % 65);
  for (char c : in.substr(0, length))
    if (c != '\0') s.name += c;
  in.remove_prefix(std::min(length, in.size()));
  s.pid = static_cast<std::int64_t>(number(in, 4) & 0x3fffffff);
  if (s.pid == 0) s.pid = 1;
  constexpr std::string_view states = "RSDTtXxZPIWK";
  s.state = states[number(in, 1) % states.size()];
  while (!in.empty() && s.fields.size() < 52) {
    const auto kind = number(in, 1);
    const auto v = number(in, 1 + kind % 8);
    s.fields.push_back(kind & 0x80 ? std::to_string(-static_cast<std::int64_t>(v >> 1)) : std::to_string(v));
  }
  const auto text = written(s);
  check(QZControlCore::parseProcStat(text) == s, "a record as the kernel writes it reads back whole");
  check(QZControlCore::parseProcStat(text.substr(0, text.size() - 1)) == s, "the final newline is optional");
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    const bool negative = s.fields[i].starts_with('-') && s.fields[i] != "-0";
    check(s.unsignedField(i + 4).has_value() == !s.fields[i].starts_with('-'), "an unsigned field reads as one");
    check(!negative || s.signedField(i + 4) < 0, "a negative field reads as one");
  }
}

void read(std::string_view text) {
  const auto s = QZControlCore::parseProcStat(text);
  if (!s) return;
  check(s->pid > 0, "a pid is positive");
  check(s->state != ' ' && s->state != '\n', "a state is not a blank");
  const auto open = text.find(" (") + 2;
  check(text.substr(open, s->name.size()) == s->name && text[open + s->name.size()] == ')' &&
            text.find(')', open + s->name.size() + 1) == std::string_view::npos,
        "the name runs from the first \" (\" to the last \")\"");
  for (const auto& f : s->fields) check(!f.empty() && f.find_first_of(" \n") == std::string::npos, "fields are words");
  check(!s->unsignedField(3) && !s->unsignedField(4 + s->fields.size()), "no field outside the record");
  check(QZControlCore::parseProcStat(written(*s)) == s, "a record written back reads the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1)
    made(in);
  else
    read(in);
  return 0;
}
