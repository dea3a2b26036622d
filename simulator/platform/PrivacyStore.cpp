/*
 * Keeps privacy decisions in a JSON file and converts them to and from nested maps. Reads go
 * through decisionsOf(), which validates the whole table, and set() and reset() hand a change to
 * update(), which runs it between parsing and rebuilding the JSON. Nothing is cached here, so each
 * lookup asks for the file's content again.
 */
#include "platform/PrivacyStore.hpp"

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/JSONStore.hpp"

namespace simplat::PrivacyStore {

namespace {

Decisions decisionsOf(const std::string& file, const nlohmann::json& json) {
  Decisions decisions;
  for (const auto& [service, clients] : json.items()) {
    if (!clients.is_object()) throw std::runtime_error("privacy store " + file + " is not a valid decision table");
    for (const auto& [bundleID, value] : clients.items()) {
      // Booleans and fractional numbers are refused as well, and one bad value fails the whole
      // table, not just its own entry.
      if (!value.is_number_integer())
        throw std::runtime_error("privacy store " + file + " is not a valid decision table");
      decisions[service][bundleID] = value.get<std::int64_t>();
    }
  }
  return decisions;
}

void update(const std::string& dataPath, const std::function<void(Decisions&)>& change) {
  auto file = path(dataPath);
  JSONStore::update(file, "privacy store", [&](nlohmann::json& json) {
    // Parsing comes first, so a malformed table throws before json is changed.
    auto decisions = decisionsOf(file, json);
    change(decisions);
    json = nlohmann::json::object();
    for (const auto& [service, clients] : decisions) {
      // A service whose last decision was reset is left out: resetting the only bundle of the only
      // service leaves {}.
      if (!clients.empty()) json[service] = clients;
    }
  });
}

}  // namespace

std::string path(const std::string& dataPath) { return dataPath + "/simplat/platform/tcc.json"; }

Decisions read(const std::string& dataPath) {
  auto file = path(dataPath);
  return decisionsOf(file, JSONStore::read(file, "privacy store"));
}

std::optional<std::int64_t> authValue(const std::string& dataPath, const std::string& service,
                                      const std::string& bundleID) {
  auto decisions = read(dataPath);
  auto clients = decisions.find(service);
  // No value means undecided, which differs from 0, a recorded denial.
  if (clients == decisions.end()) return std::nullopt;
  auto found = clients->second.find(bundleID);
  if (found == clients->second.end()) return std::nullopt;
  return found->second;
}

void set(const std::string& dataPath, const std::string& bundleID, const std::vector<std::string>& services,
         std::int64_t authValue) {
  update(dataPath, [&](Decisions& decisions) {
    for (const auto& service : services) decisions[service][bundleID] = authValue;
  });
}

void reset(const std::string& dataPath, const std::string& bundleID, const std::vector<std::string>& services) {
  update(dataPath, [&](Decisions& decisions) {
    for (const auto& service : services) {
      if (auto clients = decisions.find(service); clients != decisions.end()) clients->second.erase(bundleID);
    }
  });
}

}  // namespace simplat::PrivacyStore
