// The device's accessibility service "com.apple.CoreSimulator.accessibility":
// each message is an envelope carrying one archived translator request
// ("SimAccessibility_PayloadClassName" "AXPTranslatorRequest", the archive
// under "translatorRequest" of "SimAccessibility_Payload"); the reply carries
// the archived response the same way ("AXPTranslatorResponse",
// "translatorResponse"). A withheld answer gets no reply. The stand-in
// SpringBoard (the drain of the Purple port) runs inside simdeviced, which
// lists itself as the launchd job "com.apple.SpringBoard".
#pragma once

#include "platform/XPCServiceHost.hpp"

namespace simdeviced {

inline constexpr const char* accessibilityServiceName = "com.apple.CoreSimulator.accessibility";

/// Vends the service and publishes the list.
void vendAccessibilityService(simplat::XPCServiceHost& host);

}  // namespace simdeviced
