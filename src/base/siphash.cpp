/*
 * Hashes input that arrives in pieces to 64 bits. Bytes gather into eight-byte words, each full
 * word is mixed into the four-word state, and finish closes a copy of that state, so adding can go
 * on afterwards.
 */
#include "base/siphash.hpp"

#include <bit>

namespace plaxon {

namespace {

void round(std::uint64_t (&v)[4]) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

void compress(std::uint64_t (&v)[4], std::uint64_t word) {
  v[3] ^= word;
  round(v);
  v[0] ^= word;
}

}  // namespace

SipHash13::SipHash13(std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
         k1 ^ 0x7465646279746573ull} {}

void SipHash13::add(std::string_view bytes) {
  for (const char c : bytes) {
    // The position comes from the running length, not from this call, so the hash does not depend
    // on where the input was cut.
    tail_ |= std::uint64_t(static_cast<unsigned char>(c)) << (8 * (length_ % 8));
    ++length_;
    if (length_ % 8 == 0) {
      compress(v_, tail_);
      tail_ = 0;
    }
  }
}

std::uint64_t SipHash13::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // At most seven bytes are pending, which leaves the top byte free for the length modulo 256;
  // without it a trailing zero byte would not change this word.
  compress(v, tail_ | (std::uint64_t(length_ & 0xff) << 56));
  v[2] ^= 0xff;
  for (int i = 0; i < 3; ++i) round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

}  // namespace plaxon
