// SipHash-1-3 fed in pieces, for fingerprints of streams too large to hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plaxon {

class SipHash13 {
 public:
  explicit SipHash13(std::uint64_t k0 = 0, std::uint64_t k1 = 0);
  void add(std::string_view bytes);
  /// The hash of everything added; the object is left as it was.
  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;  ///< bytes past the last whole word, little end first
  std::size_t length_ = 0;
};

}  // namespace plaxon
