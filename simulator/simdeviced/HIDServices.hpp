// The device's input side: the HID daemon's services (digitizer and
// vendor-defined DTUHID messages, with the liveness probe), the Indigo port
// of the legacy HID client, the orientation control service, and the Purple
// workspace port that a stand-in SpringBoard drains. Every accepted event is
// appended to data/simplat/hid.jsonl (HIDSink.hpp); an accepted orientation
// turns the main display (data/simplat/displays.json).
#pragma once

#include <thread>

#include "platform/DeviceRecord.hpp"
#include "platform/World.hpp"
#include "platform/XPCServiceHost.hpp"

namespace simdeviced {

/// Vends the services on `host` (call before publishing) and starts the
/// Purple port's drain, which runs until the returned thread is stopped
/// (its destruction).
std::jthread vendHIDServices(simplat::XPCServiceHost& host, const simplat::DeviceDirectory& directory,
                             const simplat::World& world);

}  // namespace simdeviced
