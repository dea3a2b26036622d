#include "simdeviced/HIDSink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "platform/DeviceOrientation.hpp"
#include "platform/Files.hpp"
#include "platform/World.hpp"

namespace simdeviced {

HIDSink::HIDSink(simplat::DeviceDirectory directory, const simplat::World& world) : directory_(std::move(directory)) {
  auto record = directory_.record();
  try {
    for (const auto& type : world.platform().deviceTypes) {
      if (record && type.identifier == record->deviceType) {
        width_ = type.widthPixels;
        height_ = type.heightPixels;
      }
    }
  } catch (const std::exception&) {
    // Without a catalogue the pixel positions stay at zero.
  }
}

void HIDSink::accept(nlohmann::ordered_json line) const {
  auto text = line.dump() + "\n";
  std::filesystem::create_directories(directory_.simplatDirectory());
  int fd =
      ::open((directory_.simplatDirectory() + "/hid.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

nlohmann::json HIDSink::pixel(double x, double y) const {
  return nlohmann::json::array({std::round(x * width_), std::round(y * height_)});
}

std::string HIDSink::orientation() const { return simplat::readDeviceOrientation(directory_).value_or("portrait"); }

void HIDSink::setOrientation(const std::string& rawValue) const {
  simplat::writeDeviceOrientation(directory_, rawValue);
}

}  // namespace simdeviced
