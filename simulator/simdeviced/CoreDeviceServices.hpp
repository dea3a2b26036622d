// The CoreDevice feature services a booted device vends over XPC.
#pragma once

#include "platform/XPCServiceHost.hpp"

namespace simdeviced {

/// Vends every CoreDevice feature of the device and publishes the list.
void vendCoreDeviceServices(simplat::XPCServiceHost& host);

}  // namespace simdeviced
