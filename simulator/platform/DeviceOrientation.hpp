// The orientation control of a simulated device: the physical orientation
// is the main display's rotation (index "0" of data/simplat/displays.json,
// as simplatctl rotate writes it); setting it turns that display, which the
// device's runtime picks up within a frame (a replacement surface). Updated
// under the file's flock through a temporary sibling and rename.
#pragma once

#include <optional>
#include <string>

#include "platform/DeviceRecord.hpp"

namespace simplat {

/// The main display's rotation as an orientation ("portrait",
/// "landscapeRight" …); nothing when none is recorded.
std::optional<std::string> readDeviceOrientation(const DeviceDirectory& directory);
/// The device's rotation in clockwise quarter turns (0 when none is recorded).
int readDeviceQuarterTurns(const DeviceDirectory& directory);
/// Turns the main display to the orientation's rotation. Throws
/// std::invalid_argument for a name that has no rotation,
/// std::runtime_error when the file cannot be read (editDisplaysState) and
/// std::system_error when it cannot be written.
void writeDeviceOrientation(const DeviceDirectory& directory, const std::string& orientation);

}  // namespace simplat
