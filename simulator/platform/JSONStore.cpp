#include "platform/JSONStore.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/Files.hpp"

namespace simplat::JSONStore {

nlohmann::json read(const std::string& file, const std::string& what) {
  bool missing = false;
  std::string error;
  auto text = readStoreFile(file, missing, error);
  if (missing) return nlohmann::json::object();
  if (!text) throw std::runtime_error(what + " " + file + " cannot be read: " + error);
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) throw std::runtime_error(what + " " + file + " is not a JSON object");
  return json;
}

void update(const std::string& file, const std::string& what, const std::function<void(nlohmann::json&)>& change) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  FileLock lock(file + ".lock");
  auto json = read(file, what);
  change(json);
  writeAtomically(file, json.dump(2) + "\n");
}

}  // namespace simplat::JSONStore
