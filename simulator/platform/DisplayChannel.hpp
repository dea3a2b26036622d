// The channel between a booted device's runtime (simdeviced) and the host's
// IO client: one SOCK_SEQPACKET connection per client on the abstract socket
// "simplat/<UDID>/io". The device sends every message; each is one JSON
// object, with at most one descriptor (a surface) attached:
//   {"kind":"display", "index", "class", "uniqueId", "name", "width",
//    "height", "rotation"} + the display's surface
//   {"kind":"ready"}            after the displays present at connection
//   {"kind":"frame", "index"}   a frame was rendered into that display
#pragma once

#include <optional>
#include <string>

namespace simplat {

struct DisplayChannelMessage {
  std::string json;
  int descriptor = -1;  ///< owned by the receiver
};

namespace DisplayChannel {
std::string socketName(const std::string& udid);
/// A listening socket, or -1.
int listen(const std::string& udid);
/// A connected socket, or -1 (the device is not running).
int connect(const std::string& udid);
/// False when the peer is gone, or (errno EAGAIN) when it is not reading
/// and `wait` is false.
bool send(int socket, const std::string& json, int descriptor = -1, bool wait = true);
/// Nothing at end of file or on error.
std::optional<DisplayChannelMessage> receive(int socket);
}  // namespace DisplayChannel

}  // namespace simplat
