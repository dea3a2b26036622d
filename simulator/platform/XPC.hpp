// The simulated XPC: the object model with the platform's value types, the
// wire form (a binary TLV in length-prefixed frames carrying a message id,
// the id it replies to and whether it wants a reply) and connections over
// one Unix stream socket each. A connection starts suspended; resume()
// starts its reader. Event, reply and barrier handlers run on the target
// queue. Peer end of file delivers "interrupted", then "invalid"; pending
// replies end with "interrupted". Cancelling delivers "invalid".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "platform/Mach.hpp"

namespace simplat {

enum class XPCType {
  boolean,
  int64,
  uint64,
  double_,
  string,
  data,
  uuid,
  array,
  dictionary,
  null,
  error,
  endpoint,
  connection
};
/// The platform's name of the type ("bool", "int64", "dictionary" …).
std::string xpcTypeName(XPCType type);

class XPCObject;
class XPCConnection;
using XPCObjectPtr = std::shared_ptr<XPCObject>;
using XPCDictionaryEntries = std::vector<std::pair<std::string, XPCObjectPtr>>;

class XPCObject : public std::enable_shared_from_this<XPCObject> {
 public:
  static XPCObjectPtr boolean(bool value);
  static XPCObjectPtr int64(std::int64_t value);
  static XPCObjectPtr uint64(std::uint64_t value);
  static XPCObjectPtr double_(double value);
  /// A string object; nothing for the bytes means a string without bytes.
  static XPCObjectPtr string(std::optional<std::string> bytes);
  static XPCObjectPtr data(std::vector<std::uint8_t> bytes);
  static XPCObjectPtr uuid(std::array<std::uint8_t, 16> bytes);
  static XPCObjectPtr array();
  static XPCObjectPtr dictionary();
  static XPCObjectPtr null();
  /// An error object: a dictionary of type error with "XPCErrorDescription".
  static XPCObjectPtr error(std::optional<std::string> description);

  XPCType type() const { return type_; }
  bool boolValue() const;
  std::int64_t int64Value() const;
  std::uint64_t uint64Value() const;
  double doubleValue() const;
  /// Nothing for a string without bytes (or another type).
  const std::optional<std::string>& stringBytes() const { return text_; }
  const std::vector<std::uint8_t>& dataBytes() const { return bytes_; }
  std::array<std::uint8_t, 16> uuidBytes() const;

  // arrays
  std::size_t count() const;
  void append(XPCObjectPtr value);
  XPCObjectPtr at(std::size_t index) const;
  const std::vector<XPCObjectPtr>& elements() const { return elements_; }
  // dictionaries (and error objects), in insertion order
  void set(const std::string& key, XPCObjectPtr value);
  XPCObjectPtr get(const std::string& key) const;
  const XPCDictionaryEntries& entries() const { return entries_; }

  /// The reply dictionary for a message that asked for one; null otherwise.
  XPCObjectPtr createReply() const;

  // endpoints: the port behind them
  int endpointDescriptor() const { return descriptor_; }
  static XPCObjectPtr endpoint(int descriptor);
  // connection objects
  std::shared_ptr<XPCConnection> connection() const { return connection_; }
  static XPCObjectPtr connectionObject(std::shared_ptr<XPCConnection> connection);

  explicit XPCObject(XPCType type) : type_(type) {}
  ~XPCObject();

 private:
  friend class XPCConnection;
  friend struct XPCWire;
  XPCType type_;
  std::variant<bool, std::int64_t, std::uint64_t, double> scalar_{};
  std::optional<std::string> text_;
  std::vector<std::uint8_t> bytes_;
  std::vector<XPCObjectPtr> elements_;
  XPCDictionaryEntries entries_;
  int descriptor_ = -1;
  std::shared_ptr<XPCConnection> connection_;
  // the message this one came in as: who sent it and whether it wants a reply
  std::weak_ptr<XPCConnection> origin_;
  std::uint64_t messageID_ = 0;
  bool wantsReply_ = false;
  std::uint64_t replyTo_ = 0;
};

/// XPC_ERROR_CONNECTION_INTERRUPTED and XPC_ERROR_CONNECTION_INVALID: one
/// object each, compared by identity.
XPCObjectPtr xpcErrorConnectionInterrupted();
XPCObjectPtr xpcErrorConnectionInvalid();
inline constexpr const char* xpcErrorKeyDescription = "XPCErrorDescription";

/// The wire form of one object; nothing for malformed bytes.
struct XPCWire {
  static std::vector<std::uint8_t> encode(const XPCObject& object);
  static XPCObjectPtr decode(const std::vector<std::uint8_t>& bytes);

 private:
  struct Reader;
};

/// One frame: id, reply-to id (0: none), wants-reply flag, payload.
struct XPCFrame {
  std::uint64_t id = 0, replyTo = 0;
  bool wantsReply = false;
  XPCObjectPtr payload;
};
/// Blocking frame I/O on a stream socket; false / nothing on failure or end.
bool writeXPCFrame(int fd, const XPCFrame& frame);
std::optional<XPCFrame> readXPCFrame(int fd);

class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
 public:
  using Handler = std::function<void(XPCObjectPtr)>;
  /// Over a connected socket, which the connection then owns.
  static std::shared_ptr<XPCConnection> make(int descriptor);
  ~XPCConnection();

  void setTargetQueue(QZControlCore::QueuePtr queue);
  void setEventHandler(Handler handler);
  void resume();
  void cancel();
  void sendMessage(const XPCObjectPtr& message);
  void sendMessageWithReply(const XPCObjectPtr& message, QZControlCore::QueuePtr queue, Handler reply);
  /// Runs the block on the target queue once every earlier send has been written.
  void sendBarrier(std::function<void()> block);

  struct State;

 private:
  explicit XPCConnection(int descriptor);
  std::shared_ptr<State> state_;
};

// The private simulator functions, by the names callers resolve.
XPCObjectPtr xpc_endpoint_create_mach_port_4sim(mach_port_t port, std::uint64_t, std::uint64_t);
XPCObjectPtr xpc_connection_create_from_endpoint(const XPCObjectPtr& endpoint);
void xpc_connection_enable_sim2host_4sim(const XPCObjectPtr& connection);

}  // namespace simplat
