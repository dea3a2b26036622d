// Connections of the simulated XPC. Each frame is a 32-bit length, the
// message id, the id it replies to (0: none), a wants-reply byte and the
// TLV payload. A resumed connection has one reader thread that owns a
// reference to the connection's state; handlers run on the target queue.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/Registry.hpp"
#include "platform/XPC.hpp"

namespace simplat {
namespace {

// Moves XPC messages over a socket as length-prefixed frames and pairs each reply with its
// request. A send takes an id under the state's lock, then writes the frame under a separate write
// lock. After resume(), one reader thread decodes frames and posts each to an event handler or to
// the reply handler waiting under its id. Set the event handler before resuming, since an event
// that finds none is dropped. The connection and its reader share one State, whose last reference
// closes the socket.
constexpr std::uint32_t maximumFrame = 16u << 20;

// send() may take only part of the data: of 1000 bytes it may accept 600, and the loop goes on
// with the other 400. MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE
// that would end the process.
bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    auto n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    auto n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's end of file. It fails the read even when some bytes have arrived, so a
    // frame cut short is never passed on.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Encoding comes first, so an object that cannot be sent gives false with nothing written and the
// stream still in step.
bool writeXPCFrame(int fd, const XPCFrame& frame) {
  std::vector<std::uint8_t> payload;
  try {
    payload = XPCWire::encode(*frame.payload);
  } catch (const std::exception&) {
    return false;
  }
  std::vector<std::uint8_t> out(4 + 8 + 8 + 1);
  // The length leaves out its own four bytes. A boolean has a 2-byte payload, so the length is 8 +
  // 8 + 1 + 2 = 19 and 23 bytes go out.
  auto length = static_cast<std::uint32_t>(8 + 8 + 1 + payload.size());
  std::memcpy(out.data(), &length, 4);
  std::memcpy(out.data() + 4, &frame.id, 8);
  std::memcpy(out.data() + 12, &frame.replyTo, 8);
  out[20] = frame.wantsReply;
  out.insert(out.end(), payload.begin(), payload.end());
  return writeAll(fd, out.data(), out.size());
}

std::optional<XPCFrame> readXPCFrame(int fd) {
  std::uint32_t length;
  // 17 is the fixed part after the length: two ids and the flag. The upper bound, 16 MiB, is
  // tested before the body is allocated, so a wild length cannot ask for gigabytes.
  if (!readAll(fd, reinterpret_cast<std::uint8_t*>(&length), 4) || length < 17 || length > maximumFrame) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> body(length);
  if (!readAll(fd, body.data(), body.size())) return std::nullopt;
  XPCFrame frame;
  std::memcpy(&frame.id, body.data(), 8);
  std::memcpy(&frame.replyTo, body.data() + 8, 8);
  frame.wantsReply = body[16] != 0;
  frame.payload = XPCWire::decode(std::vector<std::uint8_t>(body.begin() + 17, body.end()));
  if (!frame.payload) return std::nullopt;
  return frame;
}

// Shared by the connection and its reader thread. `lock` guards the fields other than `fd`, which
// stays as the constructor set it; `writeLock` only keeps frames from interleaving. Sends release
// `lock` before they write, so a write that blocks does not stop the reader from dispatching.
struct XPCConnection::State {
  int fd = -1;
  std::mutex lock;
  std::mutex writeLock;
  QZControlCore::QueuePtr queue;
  Handler eventHandler;
  bool resumed = false, cancelled = false, invalid = false;
  // Starts at 1 because a reply-to id of 0 means "not a reply".
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::pair<QZControlCore::QueuePtr, Handler>> pending;
  std::weak_ptr<XPCConnection> self;

  ~State() {
    if (fd >= 0) ::close(fd);
  }

  // Creates the default queue on first use, so the caller must hold `lock`.
  QZControlCore::QueuePtr targetQueue() {
    if (!queue) queue = QZControlCore::SerialQueue::make("com.apple.xpc.connection");
    return queue;
  }

  /// Posts the event to the handler (under `lock`).
  void postEvent(XPCObjectPtr event) {
    if (!eventHandler) return;
    targetQueue()->async([handler = eventHandler, event] { handler(event); });
  }

  /// Ends every pending request with the error (under `lock`).
  void failPending(const XPCObjectPtr& error) {
    for (auto& [id, entry] : pending) entry.first->async([handler = entry.second, error] { handler(error); });
    pending.clear();
  }

  // `keep` is this same state; holding it keeps the descriptor open for as long as the thread
  // reads from it.
  void read(std::shared_ptr<State> keep) {
    for (;;) {
      // Blocks without the lock, so sends and cancel() can go on while no frame arrives.
      auto frame = readXPCFrame(keep->fd);
      std::lock_guard guard(lock);
      // End of file, a bad length and an undecodable payload all end the connection alike. After
      // cancel() or the destructor nothing more is posted from here.
      if (!frame) {
        if (!cancelled && !invalid) {
          // The event handler hears of it before pending replies do.
          invalid = true;
          postEvent(xpcErrorConnectionInterrupted());
          postEvent(xpcErrorConnectionInvalid());
          failPending(xpcErrorConnectionInterrupted());
        }
        return;
      }
      if (cancelled) return;
      auto message = frame->payload;
      message->origin_ = self;
      message->messageID_ = frame->id;
      message->wantsReply_ = frame->wantsReply;
      // Replies go to their own handler and queue and never reach the event handler. If request 5
      // is pending, a frame with reply-to 5 completes it and removes the entry, so a second such
      // frame is dropped.
      if (frame->replyTo != 0) {
        auto found = pending.find(frame->replyTo);
        if (found == pending.end()) continue;  // a reply nobody waits for any more
        auto [queue, handler] = std::move(found->second);
        pending.erase(found);
        queue->async([handler, message] { handler(message); });
      } else {
        postEvent(message);
      }
    }
  }

  bool write(const XPCObjectPtr& message, std::uint64_t id, bool wantsReply) {
    std::lock_guard guard(writeLock);
    // The reply-to id comes from the message itself: createReply() sets it, and for an ordinary
    // message it is 0.
    return writeXPCFrame(fd, XPCFrame{id, message->replyTo_, wantsReply, message});
  }
};

// `self` can only be set once a shared_ptr owns the connection, which is why this is not done in
// the constructor.
std::shared_ptr<XPCConnection> XPCConnection::make(int descriptor) {
  auto connection = std::shared_ptr<XPCConnection>(new XPCConnection(descriptor));
  connection->state_->self = connection;
  return connection;
}

XPCConnection::XPCConnection(int descriptor) : state_(std::make_shared<State>()) { state_->fd = descriptor; }

XPCConnection::~XPCConnection() {
  // An abandoned connection stops its reader; nothing is delivered any more.
  std::lock_guard guard(state_->lock);
  state_->cancelled = true;
  ::shutdown(state_->fd, SHUT_RDWR);
}

void XPCConnection::setTargetQueue(QZControlCore::QueuePtr queue) {
  std::lock_guard guard(state_->lock);
  state_->queue = std::move(queue);
}

void XPCConnection::setEventHandler(Handler handler) {
  std::lock_guard guard(state_->lock);
  state_->eventHandler = std::move(handler);
}

void XPCConnection::resume() {
  std::lock_guard guard(state_->lock);
  // A second reader would split the byte stream between two threads, so only the first call starts
  // one.
  if (state_->resumed || state_->cancelled) return;
  state_->resumed = true;
  // The thread captures the state, not the connection; otherwise the reader would keep an
  // abandoned connection alive and its destructor could not stop it.
  std::thread([state = state_] { state->read(state); }).detach();
}

void XPCConnection::cancel() {
  std::lock_guard guard(state_->lock);
  if (state_->cancelled) return;
  state_->cancelled = true;
  ::shutdown(state_->fd, SHUT_RDWR);
  state_->failPending(xpcErrorConnectionInvalid());
  // If the reader has already seen the end of the stream, "invalid" has been posted and is not
  // posted again.
  if (!state_->invalid) state_->postEvent(xpcErrorConnectionInvalid());
  state_->invalid = true;
}

void XPCConnection::sendMessage(const XPCObjectPtr& message) {
  std::uint64_t id;
  {
    std::lock_guard guard(state_->lock);
    if (state_->cancelled || state_->invalid) return;
    id = state_->nextId++;
  }
  state_->write(message, id, false);
}

void XPCConnection::sendMessageWithReply(const XPCObjectPtr& message, QZControlCore::QueuePtr queue, Handler reply) {
  std::uint64_t id;
  {
    std::lock_guard guard(state_->lock);
    if (state_->cancelled || state_->invalid) {
      queue->async([reply] { reply(xpcErrorConnectionInvalid()); });
      return;
    }
    id = state_->nextId++;
    // Registered before the write, because the reply may arrive before write() returns.
    state_->pending[id] = {queue, reply};
  }
  if (!state_->write(message, id, true)) {
    std::lock_guard guard(state_->lock);
    // The reader or cancel() may have ended this request while the write was failing. Only the one
    // that finds the entry calls the handler, so it does not run twice.
    if (auto found = state_->pending.find(id); found != state_->pending.end()) {
      state_->pending.erase(found);
      queue->async([reply] { reply(xpcErrorConnectionInterrupted()); });
    }
  }
}

void XPCConnection::sendBarrier(std::function<void()> block) {
  // Sends are written before they return, so everything sent has left.
  std::lock_guard guard(state_->lock);
  state_->targetQueue()->async(std::move(block));
}

XPCObjectPtr xpc_endpoint_create_mach_port_4sim(mach_port_t port, std::uint64_t, std::uint64_t) {
  int fd = takePort(port);
  return fd < 0 ? nullptr : XPCObject::endpoint(fd);
}

XPCObjectPtr xpc_connection_create_from_endpoint(const XPCObjectPtr& endpoint) {
  if (!endpoint || endpoint->type() != XPCType::endpoint) return nullptr;
  // The endpoint object and the connection each close their own descriptor, hence the duplicate.
  // Both still name one socket: a shutdown by cancel() affects them all, and two connections made
  // from one endpoint would compete for the same incoming bytes.
  int fd = ::fcntl(endpoint->endpointDescriptor(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return XPCObject::connectionObject(XPCConnection::make(fd));
}

void xpc_connection_enable_sim2host_4sim(const XPCObjectPtr&) {}

}  // namespace simplat
