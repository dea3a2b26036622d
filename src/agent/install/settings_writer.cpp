/*
 * Turns a JSON value tree into text by recursive visiting, appending to one string owned by the
 * caller and passing the indentation down. Object members are ordered through pointers, so the
 * value itself is left untouched. Their order comes from compare_json_keys, which cuts both keys
 * into typed segments and compares these pairwise, then by count, then by letter case.
 */
#include "agent/install/settings_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "agent/install/hook_text.hpp"
#include "base/utf8.hpp"
#include "json/writer.hpp"

namespace plaxon::agent {
namespace {

// The position in this string is the sort rank, so space (0) comes before '_' (1) and '_' before
// '-' (2). Reordering it reorders the keys of written files.
constexpr std::u32string_view kPunctuation = U" _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$";

// Kinds in their sort order.
enum class SegmentKind { punctuation, number, letter, other };

struct Segment {
  SegmentKind kind;
  // Letters hold 0 to 25 whatever their case, punctuation its index in kPunctuation, other
  // characters their code point. Numbers leave it at 0 and use digits.
  std::uint32_t value = 0;
  std::string digits;  // numbers: the run without leading zeros
  bool upper = false;
};

// Needs i inside the text and moves it past the character read. The bytes C3 A9 give (0x03 << 6) |
// 0x29 = 0xE9.
char32_t decode_at(std::string_view text, std::size_t& i) {
  const std::size_t len = utf8::sequence_length(text, i);
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  char32_t cp;
  if (len <= 1)
    cp = b(0);
  else if (len == 2)
    cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  else if (len == 3)
    cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  else
    cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  // A length of 0 still advances one byte, otherwise the loop in segments_of would never end.
  i += len == 0 ? 1 : len;
  return cp;
}

// A run of digits becomes one segment and any other character one each: "a007b" gives letter 0,
// number "7", letter 1.
std::vector<Segment> segments_of(std::string_view key) {
  std::vector<Segment> out;
  std::size_t i = 0;
  while (i < key.size()) {
    if (key[i] >= '0' && key[i] <= '9') {
      std::size_t end = i;
      while (end < key.size() && key[end] >= '0' && key[end] <= '9') ++end;
      // Digits stay text, so a long run cannot overflow. A run of zeros only ends up empty and
      // sorts before the other numbers.
      std::string_view run = key.substr(i, end - i);
      while (!run.empty() && run.front() == '0') run.remove_prefix(1);
      out.push_back(Segment{SegmentKind::number, 0, std::string(run), false});
      i = end;
      continue;
    }
    const char32_t cp = decode_at(key, i);
    if (cp >= U'a' && cp <= U'z')
      out.push_back(Segment{SegmentKind::letter, cp - U'a', {}, false});
    else if (cp >= U'A' && cp <= U'Z')
      out.push_back(Segment{SegmentKind::letter, cp - U'A', {}, true});
    else if (auto at = kPunctuation.find(cp); at != std::u32string_view::npos)
      out.push_back(Segment{SegmentKind::punctuation, static_cast<std::uint32_t>(at), {}, false});
    else
      out.push_back(Segment{SegmentKind::other, static_cast<std::uint32_t>(cp), {}, false});
  }
  return out;
}

int compare_segment(const Segment& a, const Segment& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  if (a.kind == SegmentKind::number) {
    // Without leading zeros the longer run is the larger number: "10" beats "9" by length, and
    // only equal lengths need the digit comparison.
    if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size() ? -1 : 1;
    return a.digits.compare(b.digits);
  }
  if (a.value != b.value) return a.value < b.value ? -1 : 1;
  return 0;
}

void spaces(std::string& out, std::size_t n) { out.append(n, ' '); }

void write_float(double value, std::string& out) {
  // JSON has no notation for infinities or NaN, so they are written as 0. Negative zero also loses
  // its sign here.
  if (value == 0 || !std::isfinite(value)) {
    out += '0';
    return;
  }
  // Seventeen significant digits bring any double back exactly. The longest form, such as
  // -1.7976931348623157e+308, has 24 characters and fits the buffer.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  out += buffer;
}

}  // namespace

int compare_json_keys(std::string_view a, std::string_view b) {
  const auto sa = segments_of(a);
  const auto sb = segments_of(b);
  const std::size_t n = std::min(sa.size(), sb.size());
  for (std::size_t i = 0; i < n; ++i)
    if (int c = compare_segment(sa[i], sb[i]); c != 0) return c;
  // With all shared segments equal, the shorter key goes first, so "a" precedes "a1".
  if (sa.size() != sb.size()) return sa.size() < sb.size() ? -1 : 1;
  // Case counts only once everything else ties, lower case first: "A1" still sorts before "a2",
  // but after "a1".
  for (std::size_t i = 0; i < n; ++i)
    if (sa[i].upper != sb[i].upper) return sa[i].upper ? 1 : -1;
  // Zero does not mean identical keys: "a01" and "a1" both reduce to letter 0 and number "1".
  return 0;
}

// An empty list still gets both line feeds, which leaves a blank line between the brackets.
template <typename Item>
void write_list(std::string& out, std::size_t indent, std::size_t n, Item item) {
  out += "[\n";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ",\n";
    spaces(out, indent + 2);
    item(i);
  }
  out += '\n';
  spaces(out, indent);
  out += ']';
}

void write_json_value(const json::Value& value, std::size_t indent, std::string& out) {
  struct Visitor {
    std::size_t indent;
    std::string& out;
    void operator()(std::monostate) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::int64_t i) const { out += std::to_string(i); }
    void operator()(std::uint64_t u) const { out += std::to_string(u); }
    void operator()(double d) const { write_float(d, out); }
    void operator()(const std::string& s) const { out += json::quote(s); }
    void operator()(const json::Array& items) const {
      write_list(out, indent, items.size(), [&](std::size_t i) { write_json_value(items[i], indent + 2, out); });
    }
    void operator()(const json::PackedBytes& packed) const {
      write_list(out, indent, packed.bytes.size(), [&](std::size_t i) { out += std::to_string(packed.bytes[i]); });
    }
    void operator()(const json::Object& members) const {
      std::vector<const json::Member*> sorted;
      for (const auto& m : members) sorted.push_back(&m);
      // The byte order set here survives the stable sort for keys that collate as equal, so "a01"
      // comes before "a1" whatever order the members arrived in.
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      std::stable_sort(sorted.begin(), sorted.end(),
                       [](auto* a, auto* b) { return compare_json_keys(a->first, b->first) < 0; });
      out += "{\n";
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ",\n";
        spaces(out, indent + 2);
        out += json::quote(sorted[i]->first);
        out += " : ";
        write_json_value(sorted[i]->second, indent + 2, out);
      }
      out += '\n';
      spaces(out, indent);
      out += '}';
    }
  };
  std::visit(Visitor{indent, out}, value.data);
}

std::string write_json_document(const json::Value& value) {
  std::string out;
  write_json_value(value, 0, out);
  return out;
}

}  // namespace plaxon::agent
