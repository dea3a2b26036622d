/*
 * Turns a property dictionary into a sequence of 32-bit words and back. The stream is a signature,
 * a dictionary header with the entry count, then a key and a value per entry, each led by a header
 * word and padded to four bytes. Writer and Reader handle words and padding, while writeValue and
 * readValue map the value types. Both directions give nothing as soon as one part doesn't fit the
 * format. Numbers are copied in the machine's own byte order.
 */
#include "platform/IOKit.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace simplat {
namespace {

constexpr std::uint32_t signature = 0xD3, endOfCollection = 0x80000000u;
// A header word holds the type in bits 24 to 30, a length or small value in the low 24 bits, and
// the end flag in bit 31. A last string of three bytes gets 0x80000000 | 0x09000000 | 3 =
// 0x89000003.
constexpr std::uint32_t dictionaryType = 0x01000000u, numberType = 0x04000000u, symbolType = 0x08000000u,
                        stringType = 0x09000000u, dataType = 0x0A000000u, booleanType = 0x0B000000u;
constexpr std::uint32_t typeMask = 0x7F000000u, lengthMask = 0x00FFFFFFu;

class Writer {
 public:
  void word(std::uint32_t value) { append(&value, 4); }
  void bytes(const void* data, std::size_t size) {
    append(data, size);
    // Rounds the whole output up to a multiple of four, so the next word starts aligned: 8 bytes
    // already written plus a 5-byte string make 13, padded to 16.
    out_.resize((out_.size() + 3) & ~std::size_t{3}, 0);
  }
  std::vector<std::uint8_t> take() { return std::move(out_); }

 private:
  void append(const void* data, std::size_t size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  std::vector<std::uint8_t> out_;
};

// `last` is either 0 or endOfCollection and is merged into the value's header. False means the
// value has no form in this format, and the caller drops the whole output.
bool writeValue(Writer& out, const IOPropertyValue& value, std::uint32_t last) {
  if (auto text = std::get_if<std::string>(&value)) {
    out.word(stringType | last | static_cast<std::uint32_t>(text->size()));
    out.bytes(text->data(), text->size());
  } else if (auto flag = std::get_if<bool>(&value)) {
    out.word(booleanType | last | (*flag ? 1u : 0u));
  } else if (auto data = std::get_if<std::vector<std::uint8_t>>(&value)) {
    out.word(dataType | last | static_cast<std::uint32_t>(data->size()));
    out.bytes(data->data(), data->size());
  } else {
    std::int64_t number;
    if (auto whole = std::get_if<std::int64_t>(&value)) {
      number = *whole;
    } else {
      double real = std::get<double>(value);
      // Only doubles that hold a whole number are written: 3.0 becomes 3 and reads back as an
      // integer, 3.5 is refused. The bound lies just below 2^63 (about 9.223e18), so the cast
      // can't overflow.
      if (!std::isfinite(real) || std::trunc(real) != real || std::fabs(real) >= 9.2e18) return false;
      number = static_cast<std::int64_t>(real);
    }
    // The length field of a number counts bits, not bytes: 64 here, followed by 8 bytes.
    out.word(numberType | last | 64);
    out.bytes(&number, 8);
  }
  return true;
}

// Keeps a reference to the input, which must outlive it. Each read checks the remaining size
// before it moves at_, so at_ never passes the end.
class Reader {
 public:
  explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::optional<std::uint32_t> word() {
    if (at_ + 4 > bytes_.size()) return std::nullopt;
    std::uint32_t value;
    std::memcpy(&value, bytes_.data() + at_, 4);
    at_ += 4;
    return value;
  }
  std::optional<std::vector<std::uint8_t>> bytes(std::size_t size) {
    // Skips the padding but returns only the real bytes: a size of 5 consumes 8. The end flag is
    // never consulted in reading; the entry count decides where the dictionary stops.
    std::size_t padded = (size + 3) & ~std::size_t{3};
    if (at_ + padded > bytes_.size()) return std::nullopt;
    std::vector<std::uint8_t> out(bytes_.begin() + static_cast<long>(at_),
                                  bytes_.begin() + static_cast<long>(at_ + size));
    at_ += padded;
    return out;
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t at_ = 0;
};

std::optional<IOPropertyValue> readValue(Reader& in) {
  auto header = in.word();
  if (!header) return std::nullopt;
  std::uint32_t length = *header & lengthMask;
  switch (*header & typeMask) {
    case stringType: {
      auto data = in.bytes(length);
      if (!data) return std::nullopt;
      return std::string(data->begin(), data->end());
    }
    case booleanType:
      // A boolean has no payload; its value sits in the length bits.
      return length != 0;
    case dataType: {
      auto data = in.bytes(length);
      if (!data) return std::nullopt;
      return *data;
    }
    case numberType: {
      auto data = in.bytes(8);
      if (!data || length != 64) return std::nullopt;
      std::int64_t number;
      std::memcpy(&number, data->data(), 8);
      return number;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> IOCFSerialize(const IOPropertyDictionary& dictionary, unsigned options) {
  if (options != kIOCFSerializeToBinary) return std::nullopt;
  Writer out;
  out.word(signature);
  out.word(dictionaryType | endOfCollection | static_cast<std::uint32_t>(dictionary.size()));
  std::size_t index = 0;
  for (const auto& [key, value] : dictionary) {
    // The key's length includes its terminating NUL, unlike a string value's: "AB" is stored with
    // length 3 and padded to 4 bytes.
    out.word(symbolType | static_cast<std::uint32_t>(key.size() + 1));
    out.bytes(key.c_str(), key.size() + 1);
    // Only the last entry's value carries the end flag: with two entries, index becomes 1 (no
    // flag), then 2 (flag).
    if (!writeValue(out, value, ++index == dictionary.size() ? endOfCollection : 0)) return std::nullopt;
  }
  return out.take();
}

std::optional<IOPropertyDictionary> IOCFUnserializeBinary(const std::vector<std::uint8_t>& bytes) {
  Reader in(bytes);
  auto head = in.word();
  auto dictionary = in.word();
  if (head != signature || !dictionary || (*dictionary & typeMask) != dictionaryType) return std::nullopt;
  IOPropertyDictionary out;
  // A count larger than the input holds does no harm, as the first word() past the end gives
  // nothing and the call returns.
  for (std::uint32_t i = 0; i < (*dictionary & lengthMask); ++i) {
    auto key = in.word();
    // A zero length must be refused here, because name->back() below needs at least one byte.
    if (!key || (*key & typeMask) != symbolType || (*key & lengthMask) == 0) return std::nullopt;
    auto name = in.bytes(*key & lengthMask);
    // A symbol is a C string: its NUL last and nowhere before.
    if (!name || name->back() != 0 || std::find(name->begin(), name->end(), 0) != name->end() - 1) return std::nullopt;
    auto value = readValue(in);
    if (!value) return std::nullopt;
    // When a key occurs twice, the later value replaces the earlier one.
    out[std::string(name->begin(), name->end() - 1)] = *value;
  }
  // Bytes left over after the counted entries make the whole input invalid.
  if (!in.atEnd()) return std::nullopt;
  return out;
}

}  // namespace simplat
