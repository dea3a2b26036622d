// Control sequences (CSI) the terminal acts on before, or instead of,
// libvterm: one row per sequence (leader, intermediates, final byte) and its
// handler. A handler returns true when libvterm must not see the sequence.
// Unlisted sequences go to libvterm, except those with a '>', '<' or '='
// leader, which it does not know.
#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "terminal_impl.hpp"

namespace plaxon::vt::detail {
namespace {

constexpr size_t kKittyStackMax = 16;
// Arguments libvterm's parser keeps for one CSI sequence.
constexpr std::ptrdiff_t kVtermCsiArgs = 16;

bool moves_cursor(char final) { return std::string_view("HfG`dABCDEFaejk").find(final) != std::string_view::npos; }

/// Whether an SGR parameter list leaves text concealed, starting from `on`.
bool sgr_conceal(std::string_view params, bool on) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (true) {
    size_t end = params.find(';', i);
    parts.push_back(params.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    std::string_view p = parts[k];
    int v = 0;
    bool sub = p.find(':') != std::string_view::npos;
    std::string_view head = sub ? p.substr(0, p.find(':')) : p;
    if (!head.empty() && std::from_chars(head.data(), head.data() + head.size(), v).ec != std::errc()) continue;
    if (head.empty()) v = 0;
    if (v == 0 || v == 28)
      on = false;
    else if (v == 8)
      on = true;
    else if ((v == 38 || v == 48 || v == 58) && !sub && k + 1 < parts.size()) {
      if (parts[k + 1] == "5")
        k += 2;
      else if (parts[k + 1] == "2")
        k += 4;
    }
  }
  return on;
}

std::string normalize_sgr_colons(std::string_view params) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t end = params.find(';', i);
    std::string_view part = params.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    std::vector<std::string_view> sub;
    for (size_t j = 0;;) {
      size_t c = part.find(':', j);
      sub.push_back(part.substr(j, c == std::string_view::npos ? std::string_view::npos : c - j));
      if (c == std::string_view::npos) break;
      j = c + 1;
    }
    if (sub.size() == 6 && (sub[0] == "38" || sub[0] == "48" || sub[0] == "58") && sub[1] == "2")
      sub.erase(sub.begin() + 2);
    for (size_t k = 0; k < sub.size(); ++k) {
      if (k) out.push_back(':');
      out.append(sub[k]);
    }
    if (end == std::string_view::npos) break;
    out.push_back(';');
    i = end + 1;
  }
  return out;
}

using Handler = bool (*)(TerminalImpl& t, const Csi& csi);

/// Drops colour introducers (38, 48) that end `params`: libvterm reads the
/// colour of such a one from what its previous sequence left in its
/// parameters. The colour stays as it is. True when any was dropped;
/// `params` is then what is left, and `none` says that nothing is.
bool drop_bare_colours(std::string_view& params, bool& none) {
  bool dropped = false;
  none = false;
  while (params.size() >= 2) {
    const std::string_view last = params.substr(params.size() - 2);
    if ((last != "38" && last != "48") || (params.size() > 2 && params[params.size() - 3] != ';')) break;
    dropped = true;
    if (params.size() == 2) {
      none = true;
      params = {};
      break;
    }
    params.remove_suffix(3);
  }
  return dropped;
}

// SGR
bool select_graphic_rendition(TerminalImpl& t, const Csi& csi) {
  if (std::string_view params = csi.params; !csi.params.empty()) {
    bool none = false;
    if (drop_bare_colours(params, none)) {
      if (none) return true;
      Csi rest = csi;
      rest.params = params;
      if (!select_graphic_rendition(t, rest)) t.feed_vterm("\x1b[" + std::string(params) + "m");
      return true;
    }
  }
  if (csi.params.find(':') != std::string_view::npos) {
    // libvterm reads "38:2:r:g:b" only; drop the colour-space id of the ITU
    // form "38:2:id:r:g:b".
    t.conceal = sgr_conceal(csi.params, t.conceal);
    t.sync_vterm_pen();
    t.feed_vterm("\x1b[" + normalize_sgr_colons(csi.params) + "m");
    return true;
  }
  if (t.apply_sgr(csi.params)) return true;
  t.conceal = sgr_conceal(csi.params, t.conceal);
  t.sync_vterm_pen();
  return false;
}

// DA1
bool primary_attributes(TerminalImpl& t, const Csi& csi) {
  if (csi.arg(0, 0) == 0) t.pty_write("\x1b[?62;22;52c");
  return true;
}

// REP; libvterm loops forever when nothing was printed before.
bool repeat_glyph(TerminalImpl& t, const Csi& csi) {
  const int rows = t.active().height(), cols = t.active().cols;
  const long count = std::min<long>(std::max(csi.arg(0, 1), 1), static_cast<long>(rows) * cols);
  if (t.last_glyph_len > 0) {
    std::string glyph, text;
    for (int i = 0; i < t.last_glyph_len; ++i) append_utf8(glyph, t.last_glyph[i]);
    text.reserve(glyph.size() * static_cast<size_t>(count));
    for (long i = 0; i < count; ++i) text += glyph;
    t.feed_vterm(text);
  }
  return true;
}

// DECSTBM; libvterm takes regions that do not fit, so it gets a checked one.
bool scroll_region(TerminalImpl& t, const Csi& csi) {
  const int rows = t.active().height();
  int top = std::max(csi.arg(0, 1), 1), bottom = std::min(csi.arg(1, rows), rows);
  if (bottom < 1) bottom = rows;
  t.region_unsure = false;
  if (top >= bottom)
    t.scroll_top = 0, t.scroll_bottom = -1;
  else
    // libvterm keeps the bottom of a region that starts below the top row,
    // also at the screen's bottom: it stays there when the screen grows.
    t.scroll_top = top - 1, t.scroll_bottom = bottom == rows && top == 1 ? -1 : bottom;
  t.feed_vterm(t.scroll_top == 0 && t.scroll_bottom == -1
                   ? std::string("\x1b[r")
                   : fmt::format("\x1b[{};{}r", t.scroll_top + 1, t.scroll_bottom < 0 ? rows : t.scroll_bottom));
  return true;
}

// SCOSC and SCORC, which libvterm lacks, act as DECSC and DECRC.
bool save_or_restore_cursor(TerminalImpl& t, const Csi& csi) {
  if (!csi.params.empty()) return false;
  t.on_escape(csi.final == 's' ? "\x1b"
                                 "7"
                               : "\x1b"
                                 "8");
  return true;
}

// XTWINOPS size reports.
bool window_report(TerminalImpl& t, const Csi& csi) {
  if (!t.answers.answer_display_queries) return true;
  const int rows = t.active().height(), cols = t.active().cols;
  const int op = csi.arg(0, 0);
  if (op == 14)
    t.pty_write(fmt::format("\x1b[4;{};{}t", rows * kCellHeightPx, cols * kCellWidthPx));
  else if (op == 16)
    t.pty_write(fmt::format("\x1b[6;{};{}t", kCellHeightPx, kCellWidthPx));
  else if (op == 18)
    t.pty_write(fmt::format("\x1b[8;{};{}t", rows, cols));
  return true;
}

// libvterm sets or resets only the first mode of a list: a list goes on
// one mode at a time, as one sequence each (empty ones dropped); true then.
bool modes_one_by_one(TerminalImpl& t, const Csi& csi) {
  const auto args = csi.args();
  if (args.size() < 2) return false;
  for (int m : args) {
    if (m < 0) continue;
    const std::string raw = fmt::format("\x1b[{}{}{}", csi.leader ? std::string(1, csi.leader) : "", m, csi.final);
    Csi one;
    one.leader = csi.leader;
    one.raw = raw;
    one.params = std::string_view(raw).substr(csi.leader ? 3 : 2, raw.size() - (csi.leader ? 4 : 3));
    one.final = csi.final;
    t.on_csi(one);
  }
  return true;
}

// SM and RM: insert and newline modes are watched, libvterm applies them.
bool ansi_mode(TerminalImpl& t, const Csi& csi) {
  if (modes_one_by_one(t, csi)) return true;
  for (int m : csi.args()) {
    if (m == 4) t.insert_mode = csi.final == 'h';
    if (m == 20) t.newline_mode = csi.final == 'h';
  }
  return false;
}

// DECSCA
bool protection(TerminalImpl& t, const Csi& csi) {
  const int ps = csi.arg(0, 0);
  t.text_state.protect = ps == 1 ? true : ps == 0 || ps == 2 ? false : t.text_state.protect;
  return false;
}

// DECSTR: libvterm resets its scroll region, which is then not known here.
bool soft_reset(TerminalImpl& t, const Csi&) {
  t.region_unsure = true;
  return false;
}

// DECSCUSR
bool cursor_style(TerminalImpl& t, const Csi& csi) {
  t.cursor_style = std::clamp(csi.arg(0, 0), 0, 6);
  return false;
}

// DECSET and DECRST; mode 69 (left and right margins) is not passed on.
bool private_mode(TerminalImpl& t, const Csi& csi) {
  if (modes_one_by_one(t, csi)) return true;
  t.observe_decset(csi, csi.final == 'h');
  return csi.arg(0, 0) == 69;
}

// The colour-scheme query (DSR 996).
bool color_scheme_report(TerminalImpl& t, const Csi& csi) {
  if (csi.arg(0, 0) != 996) return false;
  if (t.answers.color_scheme == ColorScheme::Dark)
    t.pty_write("\x1b[?997;1n");
  else if (t.answers.color_scheme == ColorScheme::Light)
    t.pty_write("\x1b[?997;2n");
  return true;
}

// DECRQM
bool mode_request(TerminalImpl& t, const Csi& csi) {
  t.answer_mode_request(csi.arg(0, 0));
  return true;
}

bool kitty_flags_query(TerminalImpl& t, const Csi&) {
  t.pty_write(fmt::format("\x1b[?{}u", t.kitty_flags()));
  return true;
}

// DA2
bool secondary_attributes(TerminalImpl& t, const Csi&) {
  t.pty_write("\x1b[>1;10;0c");
  return true;
}

// DA3
bool tertiary_attributes(TerminalImpl& t, const Csi&) {
  t.pty_write("\x1bP!|00000000\x1b\\");
  return true;
}

bool xtversion(TerminalImpl& t, const Csi& csi) {
  if (csi.arg(0, 0) == 0 && !sanitize_xtversion(t.answers.xtversion).empty())
    t.pty_write(fmt::format("\x1bP>|{}\x1b\\", sanitize_xtversion(t.answers.xtversion)));
  return true;
}

bool kitty_flags_push(TerminalImpl& t, const Csi& csi) {
  auto& stack = t.kitty_stack[t.alt_active ? 1 : 0];
  stack.push_back(t.kitty_flags());
  if (stack.size() > kKittyStackMax) stack.erase(stack.begin());
  t.kitty_flags_ref() = static_cast<std::uint8_t>(csi.arg(0, 0) & 0x1f);
  return true;
}

bool kitty_flags_pop(TerminalImpl& t, const Csi& csi) {
  auto& stack = t.kitty_stack[t.alt_active ? 1 : 0];
  for (int n = std::max(csi.arg(0, 1), 1); n > 0; --n) {
    if (stack.empty()) {
      t.kitty_flags_ref() = 0;
      break;
    }
    t.kitty_flags_ref() = stack.back();
    stack.pop_back();
  }
  return true;
}

bool kitty_flags_set(TerminalImpl& t, const Csi& csi) {
  auto flags = static_cast<std::uint8_t>(csi.arg(0, 0) & 0x1f);
  std::uint8_t& cur = t.kitty_flags_ref();
  switch (csi.arg(1, 1)) {
    case 1:
      cur = flags;
      break;
    case 2:
      cur |= flags;
      break;
    case 3:
      cur &= static_cast<std::uint8_t>(~flags);
      break;
    default:
      break;
  }
  return true;
}

// XTMODKEYS and its reset.
bool modify_other_keys_set(TerminalImpl& t, const Csi& csi) {
  if (csi.arg(0, -1) == 4) t.modify_other_keys = static_cast<std::uint8_t>(std::clamp(csi.arg(1, 0), 0, 2));
  return true;
}

bool modify_other_keys_reset(TerminalImpl& t, const Csi& csi) {
  if (csi.arg(0, -1) == 4) t.modify_other_keys = 0;
  return true;
}

struct CsiRow {
  char leader;
  std::string_view intermediates;
  char final;
  Handler handle;
};

// SGR first: it is by far the most frequent.
constexpr CsiRow kCsiRows[] = {
    {0, "", 'm', &select_graphic_rendition},
    {0, "", 'c', &primary_attributes},
    {0, "", 'b', &repeat_glyph},
    {0, "", 'r', &scroll_region},
    {0, "", 's', &save_or_restore_cursor},
    {0, "", 'u', &save_or_restore_cursor},
    {0, "", 't', &window_report},
    {0, "", 'h', &ansi_mode},
    {0, "", 'l', &ansi_mode},
    {0, "\"", 'q', &protection},
    {0, "!", 'p', &soft_reset},
    {0, " ", 'q', &cursor_style},
    {'?', "", 'h', &private_mode},
    {'?', "", 'l', &private_mode},
    {'?', "", 'n', &color_scheme_report},
    {'?', "$", 'p', &mode_request},
    {'?', "", 'u', &kitty_flags_query},
    {'>', "", 'c', &secondary_attributes},
    {'>', "", 'q', &xtversion},
    {'>', "", 'u', &kitty_flags_push},
    {'>', "", 'm', &modify_other_keys_set},
    {'>', "", 'n', &modify_other_keys_reset},
    {'<', "", 'u', &kitty_flags_pop},
    {'=', "", 'c', &tertiary_attributes},
    {'=', "", 'u', &kitty_flags_set},
};

}  // namespace

bool TerminalImpl::handle_csi(const Csi& csi) {
  for (const CsiRow& row : kCsiRows)
    if (row.final == csi.final && row.leader == csi.leader && row.intermediates == csi.intermediates)
      return row.handle(*this, csi);
  return csi.leader == '>' || csi.leader == '<' || csi.leader == '=';
}

void TerminalImpl::on_csi(const Csi& csi) {
  release_utf8_tail();
  vterm_text_open = false;
  // libvterm's parser writes past its array of 16 arguments on a sequence
  // with more parameters and sub-parameters than that; such a sequence is
  // dropped before anything reads it.
  if (std::count_if(csi.params.begin(), csi.params.end(), [](char c) { return c == ';' || c == ':'; }) >= kVtermCsiArgs)
    return;
  if (handle_csi(csi)) {
    sync_phantom();
    return;
  }
  if (csi.leader == '?' && csi.final == 'h') sync_vterm_pen();  // 1048 and 1049 save the pen
  feed_vterm(csi.raw);
  if (csi.leader == 0 && csi.intermediates.empty() && moves_cursor(csi.final)) pending_wrap = false;
  if (csi.leader == '?' && csi.intermediates.empty() && csi.final == 'h')
    for (int m : csi.args())
      if (m == 2048) answer_size_report_inband();
  if (csi.leader == '?' && csi.intermediates.empty() && csi.final == 'l')
    for (int m : csi.args()) {
      if (m != 1048 && m != 1049) continue;
      if (saved.valid)
        restored_cursor();
      else
        feed_vterm("\x1b[H\x1b[m");  // nothing saved: see on_escape
    }
  sync_phantom();
}

}  // namespace plaxon::vt::detail
