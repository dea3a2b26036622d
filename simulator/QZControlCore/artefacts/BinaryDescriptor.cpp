// Mach-O reading over a read-only mapping of the file. All 32-bit fields are
// read little-endian and swapped when the magic says the file is in the
// other order; each read first checks that its four bytes lie in the data.
#include "QZControlCore/artefacts/BinaryDescriptor.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/Text.hpp"

namespace QZControlCore {

BinaryDescriptorError BinaryDescriptorError::binaryMissing(const std::string& path) {
  return {Kind::binaryMissing, "Binary does not exist at path " + path};
}
BinaryDescriptorError BinaryDescriptorError::binaryUnreadable(const std::string& path) {
  return {Kind::binaryUnreadable, "Could not fopen file at path " + path};
}
// The magic is printed in decimal, as read little-endian: an ELF file, starting 7F 45 4C 46, is
// reported as 1179403647.
BinaryDescriptorError BinaryDescriptorError::magicUnrecognized(std::uint32_t magic, const std::string& path) {
  return {Kind::magicUnrecognized, "Could not interpret magic '" + std::to_string(magic) + "' in file " + path};
}

namespace {

// Values as seen by a little-endian read. Fat headers are big-endian on disk, so the bytes CA FE
// BA BE read as 0xBEBAFECA, FAT_CIGAM, and their fields need swapping.
constexpr std::uint32_t MH_MAGIC = 0xFEEDFACE, MH_MAGIC_64 = 0xFEEDFACF, MH_CIGAM = 0xCEFAEDFE,
                        MH_CIGAM_64 = 0xCFFAEDFE, FAT_MAGIC = 0xCAFEBABE, FAT_CIGAM = 0xBEBAFECA;
constexpr std::uint32_t LC_UUID = 0x1B, LC_RPATH = 0x8000001C;

// Reverses the four bytes: 0x11223344 becomes 0x44332211.
std::uint32_t swap32(std::uint32_t v) { return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24); }
bool isThin(std::uint32_t m) { return m == MH_MAGIC || m == MH_MAGIC_64 || m == MH_CIGAM || m == MH_CIGAM_64; }
bool isFat(std::uint32_t m) { return m == FAT_MAGIC || m == FAT_CIGAM; }
bool swapped(std::uint32_t m) { return m == MH_CIGAM || m == MH_CIGAM_64 || m == FAT_CIGAM; }

// A view that does not own its data, which must outlive it. The pointer may be null when the size
// is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }
  // Written as a subtraction because offset + length could wrap; the first test keeps the
  // subtraction from going below zero. With size 100, offset 98 and length 4, 4 <= 2 fails.
  bool has(std::size_t offset, std::size_t length) const { return offset <= size_ && length <= size_ - offset; }
  // Little-endian, swapped on request; nothing past the end.
  std::optional<std::uint32_t> read(std::size_t offset, bool swap) const {
    if (!has(offset, 4)) return std::nullopt;
    // Assembled byte by byte, so the result depends neither on the host's byte order nor on the
    // alignment of the offset.
    std::uint32_t v = std::uint32_t(data_[offset]) | std::uint32_t(data_[offset + 1]) << 8 |
                      std::uint32_t(data_[offset + 2]) << 16 | std::uint32_t(data_[offset + 3]) << 24;
    return swap ? swap32(v) : v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

std::uint32_t magicOf(const Bytes& bytes, const std::string& path) {
  // A file of fewer than four bytes, an empty one included, counts as magic 0 and is rejected
  // below.
  std::uint32_t magic = bytes.read(0, false).value_or(0);
  if (!isThin(magic) && !isFat(magic)) throw BinaryDescriptorError::magicUnrecognized(magic, path);
  return magic;
}

std::optional<BinaryArchitecture> architectureOf(const Bytes& bytes, std::size_t offset, std::uint32_t magic) {
  static const std::map<std::uint32_t, std::string> byCpuType{
      {7, "i386"}, {0x01000007, "x86_64"}, {12, "arm"}, {0x0100000C, "arm64"}};
  // Eight bytes cover the magic and the CPU type after it, so the read below cannot come back
  // empty.
  if (!bytes.has(offset, 8)) return std::nullopt;
  auto cpu = bytes.read(offset + 4, swapped(magic));
  auto found = byCpuType.find(*cpu);
  // An unlisted CPU type gives nothing, and the callers leave that slice out instead of failing.
  if (found == byCpuType.end()) return std::nullopt;
  return BinaryArchitecture{found->second};
}

// Visits (offset, thin magic) of each slice until the visitor returns true.
void forEachSlice(const Bytes& bytes, std::uint32_t fatMagic,
                  const std::function<bool(std::size_t, std::uint32_t)>& visit) {
  auto count = bytes.read(4, fatMagic == FAT_CIGAM);
  if (!bytes.has(0, 8) || !count) return;
  for (std::uint64_t i = 0; i < *count; ++i) {
    // The table follows the 8-byte fat header in records of 20 bytes, with the slice offset 8
    // bytes into each: 16 for the first, 36 for the second. The 64-bit index keeps 20 * i from
    // wrapping for any 32-bit count.
    auto offset = bytes.read(16 + 20 * i, fatMagic == FAT_CIGAM);
    if (!offset) return;
    auto sliceMagic = bytes.read(*offset, false);
    // A slice that is out of range or not a thin image ends the whole walk; slices already visited
    // keep their results.
    if (!sliceMagic || !isThin(*sliceMagic)) return;
    if (visit(*offset, *sliceMagic)) return;
  }
}

// Visits (type, offset, size) of each load command until the visitor returns true.
void forEachCommand(const Bytes& bytes, std::size_t offset, std::uint32_t magic,
                    const std::function<bool(std::uint32_t, std::size_t, std::uint32_t)>& visit) {
  // The 64-bit header has one more 4-byte field at its end, so the commands start 4 bytes later.
  std::size_t header = (magic == MH_MAGIC_64 || magic == MH_CIGAM_64) ? 32 : 28;
  bool swap = swapped(magic);
  if (!bytes.has(offset, 20)) return;
  auto count = bytes.read(offset + 16, swap);
  if (!count) return;
  std::size_t c = offset + header;
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The count comes from the file and may be too large, so the walk also ends where the data
    // does.
    if (!bytes.has(c, 8)) return;
    auto type = *bytes.read(c, swap);
    auto size = *bytes.read(c + 4, swap);
    // A zero size would never advance, and the same command would be visited for the rest of the
    // count.
    if (size == 0) return;
    // Only the command's first 8 bytes are known to be in the data here. A visitor must check
    // anything beyond them, and size itself may reach past the end.
    if (visit(type, c, size)) return;
    c += size;
  }
}

std::optional<BinaryUuid> uuidOfImage(const Bytes& bytes, std::size_t offset, std::uint32_t magic) {
  std::optional<BinaryUuid> found;
  forEachCommand(bytes, offset, magic, [&](std::uint32_t type, std::size_t c, std::uint32_t) {
    // The command is 8 bytes of type and size followed by the 16 bytes of the UUID, which are
    // copied as they stand, since a byte string has no order to swap.
    if (type != LC_UUID || !bytes.has(c, 24)) return false;
    BinaryUuid uuid;
    std::copy_n(bytes.data() + c + 8, 16, uuid.begin());
    found = uuid;
    return true;
  });
  return found;
}

std::vector<std::string> rpathsOfImage(const Bytes& bytes, std::size_t offset, std::uint32_t magic) {
  std::vector<std::string> paths;
  forEachCommand(bytes, offset, magic, [&](std::uint32_t type, std::size_t c, std::uint32_t size) {
    if (type != LC_RPATH || !bytes.has(c, 12)) return false;
    auto stringOffset = *bytes.read(c + 8, magic == MH_CIGAM || magic == MH_CIGAM_64);
    // The string's offset counts from the start of the command. For a command at 1000 of size 40
    // with string offset 12, the span is 1012 to 1040, cut at the first NUL.
    std::size_t begin = c + stringOffset;
    std::size_t end = std::min<std::size_t>(c + std::size_t(size), bytes.size());
    if (begin < c || begin >= end) return false;  // empty or wrapped span
    std::string_view span(reinterpret_cast<const char*>(bytes.data()) + begin, end - begin);
    // Without a NUL, find returns npos and the whole span is kept.
    span = span.substr(0, span.find('\0'));
    paths.push_back(decodeUtf8Lossy(span));
    // Returning false goes on to the next command, since an image can have several run paths.
    return false;
  });
  return paths;
}

// A read-only mapping of a whole file.
class MappedFile {
 public:
  // When a constructor throws, the destructor does not run, so the descriptor is closed by hand on
  // each failing path. After success it can be closed too, because a mapping stays valid without
  // it.
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw BinaryDescriptorError::binaryUnreadable(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw BinaryDescriptorError::binaryUnreadable(path);
    }
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file keeps a null pointer and size 0, and the
    // destructor has nothing to unmap.
    if (size_ > 0) {
      void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped == MAP_FAILED) {
        ::close(fd);
        throw BinaryDescriptorError::binaryUnreadable(path);
      }
      data_ = static_cast<const std::uint8_t*>(mapped);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  // A copy would unmap the same region a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

namespace MachO {

// Thin files give at most one entry, fat files one for each recognised slice in file order. Throws
// when the magic is unknown.
std::vector<BinaryArchitecture> architectures(const std::uint8_t* data, std::size_t size, const std::string& path) {
  Bytes bytes(data, size);
  auto magic = magicOf(bytes, path);
  std::vector<BinaryArchitecture> found;
  if (isThin(magic)) {
    if (auto a = architectureOf(bytes, 0, magic)) found.push_back(*a);
    return found;
  }
  forEachSlice(bytes, magic, [&](std::size_t offset, std::uint32_t sliceMagic) {
    if (auto a = architectureOf(bytes, offset, sliceMagic)) found.push_back(*a);
    return false;
  });
  return found;
}

std::optional<BinaryUuid> uuid(const std::uint8_t* data, std::size_t size, const std::string& path) {
  Bytes bytes(data, size);
  auto magic = magicOf(bytes, path);
  if (isThin(magic)) return uuidOfImage(bytes, 0, magic);
  std::optional<BinaryUuid> found;
  forEachSlice(bytes, magic, [&](std::size_t offset, std::uint32_t sliceMagic) {
    found = uuidOfImage(bytes, offset, sliceMagic);
    // Stops at the first slice that has a UUID; slices without one are passed over.
    return found.has_value();
  });
  return found;
}

std::vector<std::string> rpaths(const std::uint8_t* data, std::size_t size, const std::string& path) {
  Bytes bytes(data, size);
  auto magic = magicOf(bytes, path);
  if (isThin(magic)) return rpathsOfImage(bytes, 0, magic);
  std::vector<std::string> found;
  forEachSlice(bytes, magic, [&](std::size_t offset, std::uint32_t sliceMagic) {
    found = rpathsOfImage(bytes, offset, sliceMagic);
    // Only the first slice is read, even when it has no run paths.
    return true;
  });
  return found;
}

}  // namespace MachO

BinaryDescriptor::BinaryDescriptor(const std::string& path) : path_(path) {
  std::error_code error;
  // With an error code, exists returns false instead of throwing, so a path that cannot be
  // examined is also reported as missing.
  if (!std::filesystem::exists(path, error)) throw BinaryDescriptorError::binaryMissing(path);
  // Mapped only while the constructor runs; the fields filled from it hold copies.
  MappedFile file(path);
  auto list = MachO::architectures(file.data(), file.size(), path);
  architectures_ = {list.begin(), list.end()};
  uuid_ = MachO::uuid(file.data(), file.size(), path);
  name_ = lastPathComponent(path);
}

// Maps the file anew on each call, so the answer follows its present content, and the call throws
// if the file has since gone or become unreadable.
std::vector<std::string> BinaryDescriptor::rpaths() const {
  MappedFile file(path_);
  return MachO::rpaths(file.data(), file.size(), path_);
}

std::string BinaryDescriptor::description() const {
  std::vector<std::string> names;
  for (const auto& a : architectures_) names.push_back(a.rawValue);  // the set is sorted by text
  return "Name: " + name_ + " | Path: " + path_ +
         " | Architectures: " + CollectionInformation::oneLineDescription(names);
}

// The set's sorted order makes equal sets hash alike. The UUID is left out, so descriptors
// differing only in it share a hash.
std::size_t BinaryDescriptor::hash() const {
  std::size_t h = std::hash<std::string>{}(name_);
  h = h * 31 + std::hash<std::string>{}(path_);
  for (const auto& a : architectures_) h = h * 31 + std::hash<std::string>{}(a.rawValue);
  return h;
}

}  // namespace QZControlCore
