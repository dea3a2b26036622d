// fbsink: registers a framebuffer service in the simulated platform's
// bootstrap (a SOCK_SEQPACKET socket bootstrap/SERVICE under the world's
// root) and prints one JSON line for every hand-off message it receives:
//   {"event":"surface","stream":N,"surface":ID,"width":W,"height":H}
// or {"event":"invalid","reason":…} for a message that is not the 44-byte
// surface message with one surface attached. It keeps the latest surface
// of each stream mapped, as a host showing it would. It prints
// {"event":"listening","service":…} once the service is registered and
// runs until it is killed.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/FdPassing.hpp"
#include "platform/IOSurface.hpp"
#include "platform/World.hpp"

namespace {

void print(const nlohmann::json& line) {
  std::string text = line.dump() + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::uint32_t word(const std::uint8_t* bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

/// Why the message is not a surface hand-off, or "" when it is one.
std::string problem(const std::uint8_t* bytes, ssize_t size, int descriptor) {
  if (size != 44) return "message of " + std::to_string(size) + " bytes";
  if (word(bytes, 0) != 0x80000013u) return "header bits";
  if (word(bytes, 4) != 44) return "header size";
  if (word(bytes, 20) != 0x6B53696Du) return "message id";
  if (word(bytes, 24) != 1) return "descriptor count";
  if (bytes[38] != 17 || bytes[39] != 0) return "port descriptor";
  if (descriptor < 0) return "no surface attached";
  return "";
}

int listenOn(const std::string& path) {
  int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (listener < 0 || path.size() >= sizeof address.sun_path) return -1;
  std::strcpy(address.sun_path, path.c_str());
  ::unlink(path.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    ::close(listener);
    return -1;
  }
  return listener;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // a line at a time, on a terminal or not
  std::vector<std::string> args(argv + 1, argv + argc);
  const char* usage = "usage: fbsink [--root DIR] SERVICE\n";
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
  }
  if (args.size() == 3 && args[0] == "--root") {
    ::setenv("SIMPLAT_ROOT", simplat::absoluteRoot(args[1]).c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  // A service name is no option and no path.
  if (args.size() != 1 || args[0].empty() || args[0].front() == '-' || args[0].find('/') != std::string::npos) {
    std::fputs(usage, stderr);
    return 64;
  }
  const auto& service = args[0];
  auto directory = simplat::World::current().root() + "/bootstrap";
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  int listener = listenOn(directory + "/" + service);
  if (listener < 0) {
    std::fprintf(stderr, "fbsink: cannot register %s in %s\n", service.c_str(), directory.c_str());
    return 1;
  }
  print({{"event", "listening"}, {"service", service}});

  std::vector<pollfd> watched{{listener, POLLIN, 0}};
  std::map<std::uint32_t, simplat::IOSurfaceRef> shown;
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched[0].revents & POLLIN) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) watched.push_back({client, POLLIN, 0});
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (!watched[i].revents) continue;
      std::uint8_t bytes[64];
      std::vector<int> descriptors;
      auto size = simplat::FdPassing::receive(watched[i].fd, bytes, sizeof bytes, descriptors, 0);
      if (size <= 0) {
        simplat::FdPassing::closeFrom(descriptors, 0);
        ::close(watched[i].fd);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i--));
        continue;
      }
      int descriptor = descriptors.empty() ? -1 : descriptors.front();
      simplat::FdPassing::closeFrom(descriptors, 1);
      if (auto why = problem(bytes, size, descriptor); !why.empty()) {
        if (descriptor >= 0) ::close(descriptor);
        print({{"event", "invalid"}, {"reason", why}});
        continue;
      }
      auto surface = simplat::IOSurface::adopt(descriptor);
      if (!surface) {
        print({{"event", "invalid"}, {"reason", "not a surface"}});
        continue;
      }
      auto stream = word(bytes, 40);
      print({{"event", "surface"},
             {"stream", stream},
             {"surface", surface->id()},
             {"width", surface->width()},
             {"height", surface->height()}});
      shown[stream] = std::move(surface);
    }
  }
}
