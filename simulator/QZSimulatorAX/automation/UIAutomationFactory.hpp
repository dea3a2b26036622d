// The one place a UIAutomation backend is chosen for a simulator: the
// bridge automation on the transport its persistence names (a one-shot
// guest, or the simulator's shared or exclusive persistent guest), or the
// automation over the host's accessibility translator.
#pragma once

#include <memory>

#include "QZControlCore/target/DisplaySelection.hpp"
#include "QZSimulatorAX/automation/UIAutomation.hpp"
#include "QZSimulatorAX/automation/UIAutomationError.hpp"

namespace QZSimulatorAX {

/// Bridge backends accept any display selection and resolve it per action;
/// translator backends only "active" (else operationUnsupported). No
/// transport is contacted here.
std::shared_ptr<UIAutomation> uiAutomation(const std::shared_ptr<QZSimulatorControl::Simulator>& simulator,
                                           const UIAutomationBackend& backend,
                                           const QZControlCore::DisplaySelection& display);

}  // namespace QZSimulatorAX
