#include "platform/PrivacyStore.hpp"

#include <filesystem>
#include <functional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/Files.hpp"

namespace simplat::PrivacyStore {

namespace {

Decisions parse(const std::string& file, const std::string& text) {
  auto invalid = [&] { return std::runtime_error("privacy store " + file + " is not a valid decision table"); };
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) throw invalid();
  Decisions decisions;
  for (const auto& [service, clients] : json.items()) {
    if (!clients.is_object()) throw invalid();
    for (const auto& [bundleID, value] : clients.items()) {
      if (!value.is_number_integer()) throw invalid();
      decisions[service][bundleID] = value.get<std::int64_t>();
    }
  }
  return decisions;
}

Decisions readFrom(const std::string& file) {
  auto text = readFile(file);
  if (!text) return {};
  return parse(file, *text);
}

void update(const std::string& dataPath, const std::function<void(Decisions&)>& change) {
  auto file = path(dataPath);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  FileLock lock(file + ".lock");
  auto decisions = readFrom(file);
  change(decisions);
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [service, clients] : decisions) {
    if (!clients.empty()) json[service] = clients;
  }
  writeAtomically(file, json.dump(2) + "\n");
}

}  // namespace

std::string path(const std::string& dataPath) { return dataPath + "/simplat/platform/tcc.json"; }

Decisions read(const std::string& dataPath) { return readFrom(path(dataPath)); }

std::optional<std::int64_t> authValue(const std::string& dataPath, const std::string& service,
                                      const std::string& bundleID) {
  auto decisions = read(dataPath);
  auto clients = decisions.find(service);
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
