// The messaging limits of the guest's accessibility runtime.
#pragma once

namespace VenmoorRuntime {

/// How long one call into an application's accessibility server may take
/// before the application counts as not responding, in seconds.
inline constexpr double QZAXMessagingTimeoutSeconds = 5.0;

}  // namespace VenmoorRuntime
