/*
 * Builds the process list afresh for each query from the device's scene directory. The two setters
 * fill a descriptor, and launchServicesProcessStates reads it to decide whether the visibility
 * endowment is reported; a process without it is still listed. The knobs are tested before a scene
 * is read: first a raise, then an error, then no states.
 */
#include "Venmoor/platform/RunningBoard.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "Venmoor/platform/Process.hpp"
#include "Venmoor/platform/ServiceStore.hpp"
#include "platform/ax/AXScene.hpp"

namespace VenmoorPlatform::RunningBoard {

namespace {

bool alive(int pid) { return processExists(pid); }

const char* knobsFile = "runningboard.json";

}  // namespace

void setValues(StateDescriptor& descriptor, std::uint64_t values) {
  // Comes before the assignment, so a raise leaves the descriptor as it was.
  raiseWhenAsked(knobsFile, "setValues:");
  descriptor.values = values;
}

void setEndowmentNamespaces(StateDescriptor& descriptor, std::vector<std::string> namespaces) {
  raiseWhenAsked(knobsFile, "setEndowmentNamespaces:");
  descriptor.endowmentNamespaces = std::move(namespaces);
}

std::optional<std::vector<ProcessState>> launchServicesProcessStates(const std::optional<StateDescriptor>& descriptor,
                                                                     std::optional<std::string>& error) {
  raiseWhenAsked(knobsFile, "statesForPredicate:withDescriptor:error:");
  auto knobs = readStore(knobsFile).value_or(nlohmann::json::object());
  if (auto fails = knobs.find("fails"); fails != knobs.end() && fails->is_string()) {
    error = fails->get<std::string>();
    return std::nullopt;
  }
  // Leaves error untouched, which is how a caller can tell this from a failed query.
  if (knobs.value("noStates", false)) return std::nullopt;

  // Both must hold: the bit in values (8, so 12 passes and 4 does not) and the namespace by name.
  bool reportsVisibility = descriptor && (descriptor->values & endowmentNamespacesValue) &&
                           std::find(descriptor->endowmentNamespaces.begin(), descriptor->endowmentNamespaces.end(),
                                     visibilityEndowment) != descriptor->endowmentNamespaces.end();
  simplat::ax::SceneDirectory scenes(dataPath());
  auto shown = scenes.shown();
  std::vector<ProcessState> states;
  for (int pid : scenes.pids()) {
    // A pid is listed only while its process runs and its scene can be read.
    if (!alive(pid) || !scenes.read(pid)) continue;
    ProcessState state{pid, {}};
    if (reportsVisibility && shown == pid) state.endowmentNamespaces.push_back(visibilityEndowment);
    states.push_back(std::move(state));
  }
  return states;
}

}  // namespace VenmoorPlatform::RunningBoard
