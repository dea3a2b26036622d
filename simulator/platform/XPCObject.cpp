// XPC objects and their wire form. The TLV: one tag byte, then 1 (bool),
// 8 (int64, uint64, double), a has-bytes flag and length-prefixed bytes
// (string), length-prefixed bytes (data), 16 (uuid), a count and the
// elements (array), a count and key/value pairs (dictionary, error), or
// nothing (null). Integers are little-endian; nesting is bounded.
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "platform/XPC.hpp"

namespace simplat {

// Builds XPC values and turns them into tagged bytes and back. Factories set a type and the one
// field that goes with it; accessors check the type and answer zero, false or nothing for another.
// encodeInto() walks a value recursively into a buffer, and Reader::object() mirrors it case by
// case, so a change to one form must be made in both. Decoding gives either a complete object or
// null, never a partial one.
std::string xpcTypeName(XPCType type) {
  switch (type) {
    case XPCType::boolean:
      return "bool";
    case XPCType::int64:
      return "int64";
    case XPCType::uint64:
      return "uint64";
    case XPCType::double_:
      return "double";
    case XPCType::string:
      return "string";
    case XPCType::data:
      return "data";
    case XPCType::uuid:
      return "uuid";
    case XPCType::array:
      return "array";
    case XPCType::dictionary:
      return "dictionary";
    case XPCType::null:
      return "null";
    case XPCType::error:
      return "error";
    case XPCType::endpoint:
      return "endpoint";
    case XPCType::connection:
      return "connection";
  }
  return "unknown";
}

// An endpoint owns its descriptor; other types keep -1 and close nothing.
XPCObject::~XPCObject() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// The scalar factories store exactly the alternative that the matching accessor reads with
// std::get. An int64 object holding another alternative would make int64Value() throw.
XPCObjectPtr XPCObject::boolean(bool value) {
  auto o = std::make_shared<XPCObject>(XPCType::boolean);
  o->scalar_ = value;
  return o;
}
XPCObjectPtr XPCObject::int64(std::int64_t value) {
  auto o = std::make_shared<XPCObject>(XPCType::int64);
  o->scalar_ = value;
  return o;
}
XPCObjectPtr XPCObject::uint64(std::uint64_t value) {
  auto o = std::make_shared<XPCObject>(XPCType::uint64);
  o->scalar_ = value;
  return o;
}
XPCObjectPtr XPCObject::double_(double value) {
  auto o = std::make_shared<XPCObject>(XPCType::double_);
  o->scalar_ = value;
  return o;
}
XPCObjectPtr XPCObject::string(std::optional<std::string> bytes) {
  auto o = std::make_shared<XPCObject>(XPCType::string);
  o->text_ = std::move(bytes);
  return o;
}
XPCObjectPtr XPCObject::data(std::vector<std::uint8_t> bytes) {
  auto o = std::make_shared<XPCObject>(XPCType::data);
  o->bytes_ = std::move(bytes);
  return o;
}
XPCObjectPtr XPCObject::uuid(std::array<std::uint8_t, 16> bytes) {
  auto o = std::make_shared<XPCObject>(XPCType::uuid);
  o->bytes_.assign(bytes.begin(), bytes.end());
  return o;
}
XPCObjectPtr XPCObject::array() { return std::make_shared<XPCObject>(XPCType::array); }
XPCObjectPtr XPCObject::dictionary() { return std::make_shared<XPCObject>(XPCType::dictionary); }
XPCObjectPtr XPCObject::null() { return std::make_shared<XPCObject>(XPCType::null); }
// Without a description the error has no entries at all; the decoder starts from such an object
// and fills it in.
XPCObjectPtr XPCObject::error(std::optional<std::string> description) {
  auto o = std::make_shared<XPCObject>(XPCType::error);
  if (description) o->set(xpcErrorKeyDescription, string(*description));
  return o;
}
XPCObjectPtr XPCObject::endpoint(int descriptor) {
  auto o = std::make_shared<XPCObject>(XPCType::endpoint);
  o->descriptor_ = descriptor;
  return o;
}
XPCObjectPtr XPCObject::connectionObject(std::shared_ptr<XPCConnection> connection) {
  auto o = std::make_shared<XPCObject>(XPCType::connection);
  o->connection_ = std::move(connection);
  return o;
}

bool XPCObject::boolValue() const { return type_ == XPCType::boolean && std::get<bool>(scalar_); }
std::int64_t XPCObject::int64Value() const { return type_ == XPCType::int64 ? std::get<std::int64_t>(scalar_) : 0; }
std::uint64_t XPCObject::uint64Value() const { return type_ == XPCType::uint64 ? std::get<std::uint64_t>(scalar_) : 0; }
double XPCObject::doubleValue() const { return type_ == XPCType::double_ ? std::get<double>(scalar_) : 0; }
std::array<std::uint8_t, 16> XPCObject::uuidBytes() const {
  std::array<std::uint8_t, 16> out{};
  if (type_ == XPCType::uuid && bytes_.size() == 16) std::memcpy(out.data(), bytes_.data(), 16);
  return out;
}

// Types other than arrays answer with their number of entries, which is 0 for scalars.
std::size_t XPCObject::count() const { return type_ == XPCType::array ? elements_.size() : entries_.size(); }
// A null pointer becomes an XPC null object, so encodeInto() can dereference each element.
void XPCObject::append(XPCObjectPtr value) { elements_.push_back(value ? std::move(value) : null()); }
XPCObjectPtr XPCObject::at(std::size_t index) const { return index < elements_.size() ? elements_[index] : nullptr; }

// Replaces in place, so setting "a" again in {a, b} keeps it first. A null value removes the key,
// or does nothing when the key is absent; null values are therefore never stored.
void XPCObject::set(const std::string& key, XPCObjectPtr value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      if (value) {
        v = std::move(value);
      } else {
        // Erasing invalidates the loop's references and iterators, so the return below must follow
        // at once.
        std::erase_if(entries_, [&](const auto& e) { return e.first == key; });
      }
      return;
    }
  }
  if (value) entries_.emplace_back(key, std::move(value));
}

// Null means the key is absent; a stored XPC null comes back as an object of type null.
XPCObjectPtr XPCObject::get(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return nullptr;
}

// A message that arrived with id 7 gives a reply whose reply-to id is 7, which the sender looks up
// among its pending requests. The origin is a weak reference, so a reply does not keep its
// connection alive.
XPCObjectPtr XPCObject::createReply() const {
  if (type_ != XPCType::dictionary || !wantsReply_) return nullptr;
  auto reply = dictionary();
  reply->replyTo_ = messageID_;
  reply->origin_ = origin_;
  return reply;
}

namespace {

// These numbers, 1 to 11, are the wire format. Inserting one in the middle would renumber those
// after it and break peers built with the old order.
enum Tag : std::uint8_t {
  tBool = 1,
  tInt64,
  tUint64,
  tDouble,
  tString,
  tData,
  tUuid,
  tArray,
  tDictionary,
  tNull,
  tError
};
// Checked while decoding, where the outermost object has depth 0. A null inside 64 nested arrays
// is at depth 64 and accepted; one array more and the whole message is refused. This keeps hostile
// or broken input from exhausting the stack.
constexpr int maximumDepth = 64;

// Copies the value in the host's byte order, as Reader::get() does, so the bytes are little-endian
// only on a little-endian host.
template <class T>
void put(std::vector<std::uint8_t>& out, T value) {
  auto at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// The size goes first as 32 bits: "abc" takes 4 + 3 = 7 bytes.
void putBytes(std::vector<std::uint8_t>& out, const void* bytes, std::size_t size) {
  put(out, static_cast<std::uint32_t>(size));
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  out.insert(out.end(), p, p + size);
}

void encodeInto(std::vector<std::uint8_t>& out, const XPCObject& o) {
  switch (o.type()) {
    case XPCType::boolean:
      out.push_back(tBool);
      out.push_back(o.boolValue());
      break;
    case XPCType::int64:
      out.push_back(tInt64);
      put(out, o.int64Value());
      break;
    case XPCType::uint64:
      out.push_back(tUint64);
      put(out, o.uint64Value());
      break;
    case XPCType::double_:
      out.push_back(tDouble);
      put(out, o.doubleValue());
      break;
    case XPCType::string:
      out.push_back(tString);
      // The flag tells an empty string from one without bytes: the first takes 6 bytes (tag, 1, a
      // zero size), the second 2 (tag, 0).
      out.push_back(o.stringBytes().has_value());
      if (o.stringBytes()) putBytes(out, o.stringBytes()->data(), o.stringBytes()->size());
      break;
    case XPCType::data:
      out.push_back(tData);
      putBytes(out, o.dataBytes().data(), o.dataBytes().size());
      break;
    case XPCType::uuid: {
      out.push_back(tUuid);
      auto bytes = o.uuidBytes();
      out.insert(out.end(), bytes.begin(), bytes.end());
      break;
    }
    // An array of true and null is 8, then 2 as four bytes, then 1 1, then 10: eight bytes in all.
    case XPCType::array:
      out.push_back(tArray);
      put(out, static_cast<std::uint32_t>(o.elements().size()));
      for (const auto& e : o.elements()) encodeInto(out, *e);
      break;
    case XPCType::dictionary:
    case XPCType::error:
      out.push_back(o.type() == XPCType::error ? tError : tDictionary);
      put(out, static_cast<std::uint32_t>(o.entries().size()));
      for (const auto& [k, v] : o.entries()) {
        // Keys are bare sized bytes, with neither a tag nor a has-bytes flag.
        putBytes(out, k.data(), k.size());
        encodeInto(out, *v);
      }
      break;
    case XPCType::null:
      out.push_back(tNull);
      break;
    // Endpoints and connections have no wire form. One nested at any depth makes the whole encode
    // throw, which writeXPCFrame() turns into false.
    default:
      throw std::invalid_argument("an XPC " + xpcTypeName(o.type()) + " cannot be sent");
  }
}

}  // namespace

// A cursor over the bytes, which must outlive it. `at` never passes the end, so `bytes.size() -
// at` cannot wrap around.
struct XPCWire::Reader {
  const std::vector<std::uint8_t>& bytes;
  std::size_t at = 0;

  template <class T>
  bool get(T& value) {
    if (bytes.size() - at < sizeof value) return false;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    at += sizeof value;
    return true;
  }
  bool getBytes(std::string& out) {
    std::uint32_t size;
    // The size is compared with what is left before anything is copied, so a false size fails
    // without a large allocation.
    if (!get(size) || bytes.size() - at < size) return false;
    out.assign(reinterpret_cast<const char*>(bytes.data() + at), size);
    at += size;
    return true;
  }

  XPCObjectPtr object(int depth) {
    std::uint8_t tag;
    if (depth > maximumDepth || !get(tag)) return nullptr;
    switch (tag) {
      case tBool: {
        std::uint8_t v;
        // Only 0 and 1 are accepted, as for the string flag below.
        return get(v) && v <= 1 ? XPCObject::boolean(v) : nullptr;
      }
      case tInt64: {
        std::int64_t v;
        return get(v) ? XPCObject::int64(v) : nullptr;
      }
      case tUint64: {
        std::uint64_t v;
        return get(v) ? XPCObject::uint64(v) : nullptr;
      }
      case tDouble: {
        double v;
        return get(v) ? XPCObject::double_(v) : nullptr;
      }
      case tString: {
        std::uint8_t present;
        if (!get(present) || present > 1) return nullptr;
        if (!present) return XPCObject::string(std::nullopt);
        std::string text;
        return getBytes(text) ? XPCObject::string(text) : nullptr;
      }
      case tData: {
        std::string text;
        return getBytes(text) ? XPCObject::data({text.begin(), text.end()}) : nullptr;
      }
      case tUuid: {
        std::array<std::uint8_t, 16> v;
        return get(v) ? XPCObject::uuid(v) : nullptr;
      }
      case tArray: {
        std::uint32_t count;
        if (!get(count)) return nullptr;
        auto array = XPCObject::array();
        // The count is not used to reserve memory. Each element needs at least its tag byte, so a
        // count larger than the data runs out of input and fails.
        for (std::uint32_t i = 0; i < count; ++i) {
          auto e = object(depth + 1);
          if (!e) return nullptr;
          array->append(e);
        }
        return array;
      }
      case tDictionary:
      case tError: {
        std::uint32_t count;
        if (!get(count)) return nullptr;
        auto dictionary = tag == tError ? XPCObject::error(std::nullopt) : XPCObject::dictionary();
        // As set() would have it (a repeated key keeps its place and takes
        // the later value), without a scan of the entries per key.
        XPCDictionaryEntries entries;
        // Maps each key to its position in `entries`. Reading a=1, b=2, a=3 gives a=3, b=2.
        std::unordered_map<std::string, std::size_t> index;
        for (std::uint32_t i = 0; i < count; ++i) {
          std::string key;
          if (!getBytes(key)) return nullptr;
          auto v = object(depth + 1);
          if (!v) return nullptr;
          // try_emplace copies the key, which leaves `key` intact to be moved into the entry.
          auto [at, fresh] = index.try_emplace(key, entries.size());
          if (fresh)
            entries.emplace_back(std::move(key), std::move(v));
          else
            entries[at->second].second = std::move(v);
        }
        dictionary->entries_ = std::move(entries);
        return dictionary;
      }
      case tNull:
        return XPCObject::null();
      default:
        return nullptr;
    }
  }
};

std::vector<std::uint8_t> XPCWire::encode(const XPCObject& object) {
  std::vector<std::uint8_t> out;
  encodeInto(out, object);
  return out;
}

XPCObjectPtr XPCWire::decode(const std::vector<std::uint8_t>& bytes) {
  Reader reader{bytes};
  auto object = reader.object(0);
  // Bytes left over make the input malformed: a lone 10 decodes to null, while 10 10 gives
  // nothing.
  return object && reader.at == bytes.size() ? object : nullptr;
}

// The static local is built once, thread-safely, and each call returns that same object, which is
// what comparison by identity relies on. It is shared by all handlers, so none should change its
// entries. An error decoded from the wire is a different object even with the same text.
XPCObjectPtr xpcErrorConnectionInterrupted() {
  static auto error = XPCObject::error("Connection interrupted");
  return error;
}

XPCObjectPtr xpcErrorConnectionInvalid() {
  static auto error = XPCObject::error("Connection invalid");
  return error;
}

}  // namespace simplat
