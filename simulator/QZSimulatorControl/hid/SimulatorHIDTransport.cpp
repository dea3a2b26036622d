/*
 * Picks the transport that carries a simulator's HID input and forwards calls to whichever of the
 * two underlying transports applies. The caller's request decides first, then the loaded
 * CoreSimulator version. The resulting kind fixes which pointers are set, and the other methods
 * branch on that.
 */
#include "QZSimulatorControl/hid/SimulatorHIDTransport.hpp"

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZSimulatorControl/configuration/SimulatorConfiguration.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/Bundles.hpp"
#include "platform/Registry.hpp"

namespace QZSimulatorControl {

// Any missing piece, be it the class, the framework path or the class's bundle, gives no version,
// which negotiation treats as not modern and so answers with Indigo.
std::optional<std::string> loadedCoreSimulatorVersion() {
  auto registry = simplat::Registry::shared();
  if (!registry->classExists("SimDevice")) return std::nullopt;
  auto platformPath = simplat::frameworkPlatformPath("CoreSimulator");
  if (!platformPath || !registry->bundlePathForClass("SimDevice")) return std::nullopt;
  return simplat::bundleInfoValue(*platformPath, "CFBundleVersion");
}

// Digit runs compare as numbers, so "1155.10" passes because 10 is above 4, though as plain text
// it would sort lower.
bool isModernCoreSimulator(const std::optional<std::string>& version) {
  return version && compareNumerically(*version, "1155.4") >= 0;
}

SimulatorHIDTransport SimulatorHIDTransport::negotiate(const Simulator& simulator,
                                                       std::optional<SimulatorHIDTransportType> requested,
                                                       std::stop_token cancel) {
  bool digitizer =
      requested ? *requested == SimulatorHIDTransportType::dtuhid : isModernCoreSimulator(loadedCoreSimulatorVersion());
  auto made = [&] {
    if (!digitizer) return indigo(SimulatorIndigoHIDTransport::make(simulator));
    // Connecting sits outside the try, so its failure reaches the caller, while a failed Indigo on
    // Apple TV just downgrades mixed to dtuhid. An explicit dtuhid request can therefore still
    // return mixed there.
    auto dtuhid = SimulatorDigitizerHIDTransport::connect(simulator, cancel);
    if (simulator.productFamily() == QZControlCore::ProductFamily::appleTV) {
      try {
        return mixed(dtuhid, SimulatorIndigoHIDTransport::make(simulator));
      } catch (const std::exception&) {
        // The remote's trackpad is then unavailable; everything else works.
      }
    }
    return SimulatorHIDTransport::dtuhid(dtuhid);
  }();
  if (!requested) {
    QZControlCore::ControlCoreGlobalConfiguration::defaultLogger()->log(
        std::string("Negotiated the ") + (digitizer ? "dtuhid" : "indigo") + " HID transport");
  }
  return made;
}

// Mixed answers with the digitizer, so its Indigo half is reached through the trackpad and
// acknowledgement calls instead.
SimulatorHIDPrimitives& SimulatorHIDTransport::primary() const {
  if (kind_ == Kind::indigo) return *indigo_;
  return *digitizer_;
}

void SimulatorHIDTransport::acknowledged(std::stop_token cancel) const {
  if (kind_ != Kind::dtuhid) indigo_->acknowledged(cancel);
}

void SimulatorHIDTransport::confirmTaken(std::stop_token cancel) const {
  acknowledged(cancel);
  // The pointer is null on Indigo, where the acknowledgements alone suffice.
  if (digitizer_) digitizer_->connection()->confirmTaken(cancel);
}

void SimulatorHIDTransport::sendTrackpad(SimulatorTrackpadPoint point, SimulatorTrackpadPhase phase,
                                         std::stop_token cancel) const {
  if (kind_ == Kind::dtuhid) {
    throw SimulatorHIDError::notImplementedOnDTUHIDTransport(
        "trackpad pan — the tvOS Siri Remote trackpad is not exposed by dtuhidd");
  }
  indigo_->sendTrackpad(point, phase, cancel);
}

}  // namespace QZSimulatorControl
