/*
 * Gives the simulated services their JSON files and their way to fail. readStore loads without a
 * lock, while updateStore locks, loads, edits and writes back the whole file. raiseWhenAsked and
 * platformMissing look up the faults on each call, so a changed fault takes effect without a
 * restart.
 */
#include "Venmoor/platform/ServiceStore.hpp"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Venmoor/platform/Frameworks.hpp"
#include "platform/Files.hpp"
#include "platform/JSONStore.hpp"

namespace VenmoorPlatform {

std::string dataPath() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string storePath(const std::string& file) { return dataPath() + "/simplat/platform/" + file; }

std::optional<nlohmann::json> readStore(const std::string& file) {
  std::string ignored;
  return simplat::JSONStore::load(storePath(file), ignored);
}

bool updateStore(const std::string& file, const std::function<void(nlohmann::json&)>& edit) {
  try {
    auto path = storePath(file);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    simplat::FileLock lock(path + ".lock");
    // Loaded under the lock so that another writer's change is not overwritten; a file that cannot
    // be loaded is left alone.
    auto value = readStore(file);
    if (!value) return false;
    // An edit that throws, such as on a JSON type error, skips the write, and the handler below
    // turns it into false.
    edit(*value);
    simplat::writeAtomically(path, value->dump() + "\n");
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string exceptionReason(const std::exception& raised) {
  if (auto* platform = dynamic_cast<const PlatformException*>(&raised)) return platform->reasonOrName();
  return raised.what();
}

void raiseWhenAsked(const std::string& file, const std::string& call) {
  auto faults = guestFaults();
  // The device's faults come first, so their reason wins when the store's raises object names the
  // same call.
  if (auto raised = faults.raises.find(call); raised != faults.raises.end())
    throw PlatformException("NSInternalInconsistencyException", raised->second);
  auto store = readStore(file);
  if (!store) return;
  auto raises = store->find("raises");
  if (raises == store->end() || !raises->is_object()) return;
  auto reason = raises->find(call);
  if (reason != raises->end() && reason->is_string())
    throw PlatformException("NSInternalInconsistencyException", reason->get<std::string>());
}

bool platformMissing(const std::string& name) {
  // A name in any of the four sets counts, so one check serves framework paths and function names
  // alike.
  auto faults = guestFaults();
  return faults.frameworks.contains(name) || faults.classes.contains(name) || faults.selectors.contains(name) ||
         faults.symbols.contains(name);
}

}  // namespace VenmoorPlatform
