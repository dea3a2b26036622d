// Splits program output into text runs, control sequences and strings, so
// the terminal can watch, answer or withhold a sequence before libvterm
// sees it. Incomplete sequences are held across calls; strings (OSC, DCS,
// APC, PM, SOS) are kept up to a byte limit and flagged when cut.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plaxon::vt::detail {

struct Csi {
  char leader = 0;          ///< '?', '>', '<', '=' or 0
  std::string_view params;  ///< parameter bytes after the leader
  std::string_view intermediates;
  char final = 0;
  std::string_view raw;  ///< the whole sequence, ESC included
  /// Parameters split at ';' (sub-parameters after ':' dropped); -1 when empty.
  std::vector<int> args() const;
  int arg(size_t i, int fallback) const;
};

enum class StringKind : std::uint8_t { Osc, Dcs, Apc, Pm, Sos };

class ScannerSink {
 public:
  virtual ~ScannerSink() = default;
  /// Output from a point where no sequence is open: takes what it can
  /// (the sink's fast path) and returns how many bytes it took.
  virtual size_t on_ground(std::string_view) { return 0; }
  virtual void on_text(std::string_view bytes) = 0;  ///< printable text and C0 controls
  virtual void on_escape(std::string_view raw) = 0;  ///< ESC [intermediates] final
  virtual void on_csi(const Csi& csi) = 0;
  virtual void on_string(StringKind kind, std::string_view payload, bool bel_terminated, bool overflow) = 0;
};

class Scanner {
 public:
  explicit Scanner(size_t string_limit) : string_limit_(string_limit) {}
  void set_string_limit(size_t limit) { string_limit_ = limit; }
  void feed(std::string_view bytes, ScannerSink& sink);

 private:
  enum class State : std::uint8_t { Ground, Escape, Csi, String, StringEscape };
  /// Hands on the CSI `seq` (ESC included) unless it is malformed.
  void finish_csi(std::string_view seq, ScannerSink& sink);
  void finish_string(ScannerSink& sink, bool bel);
  State state_ = State::Ground;
  std::string seq_;  // pending escape or CSI bytes
  std::string str_;  // pending string payload
  StringKind kind_ = StringKind::Osc;
  bool overflow_ = false;
  size_t string_limit_;
};

}  // namespace plaxon::vt::detail
