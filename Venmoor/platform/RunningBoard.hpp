// The process-state service of the simulated device (runningboardd as
// RunningBoardServices reaches it). Its launch-services processes are the
// apps with a live accessibility scene, in pid order; the app the screen
// shows holds the on-screen visibility endowment. A state reports only the
// endowment namespaces its descriptor asked for, and only when the
// descriptor's values ask for endowments (none without a descriptor).
// Knobs in platform/runningboard.json, read on every query: "fails": text
// (the query returns no states and an error of that text), "noStates": true
// (no states and no error), "raises" (ServiceStore.hpp; setValues:,
// setEndowmentNamespaces:, statesForPredicate:withDescriptor:error:).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace VenmoorPlatform::RunningBoard {

inline constexpr const char* visibilityEndowment = "com.apple.frontboard.visibility";

/// The state value that carries a process's endowment namespaces.
inline constexpr std::uint64_t endowmentNamespacesValue = 1u << 3;

/// What a query asks to be reported of each process.
struct StateDescriptor {
  std::uint64_t values = 0;
  std::vector<std::string> endowmentNamespaces;
};
/// The descriptor's setValues: and setEndowmentNamespaces:; either may raise.
void setValues(StateDescriptor& descriptor, std::uint64_t values);
void setEndowmentNamespaces(StateDescriptor& descriptor, std::vector<std::string> namespaces);

struct ProcessState {
  int pid = 0;
  std::vector<std::string> endowmentNamespaces;
};

/// statesForPredicate:withDescriptor:error: with the launch-services
/// predicate: the states, or nothing with the query's error when it has one.
/// May raise.
std::optional<std::vector<ProcessState>> launchServicesProcessStates(const std::optional<StateDescriptor>& descriptor,
                                                                     std::optional<std::string>& error);

}  // namespace VenmoorPlatform::RunningBoard
