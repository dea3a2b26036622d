/*
 * Loads and rewrites files holding one JSON object; read() turns the error text of load() into an
 * exception, and update() builds on read().
 */
#include "platform/JSONStore.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/Files.hpp"

namespace simplat::JSONStore {

std::optional<nlohmann::json> load(const std::string& file, std::string& error) {
  bool missing = false;
  auto text = readStoreFile(file, missing, error);
  if (missing) return nlohmann::json::object();
  if (!text) {
    error = "cannot be read: " + error;
    return std::nullopt;
  }
  // With exceptions off, a syntax error yields a discarded value, which fails is_object() just as
  // an array does.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) {
    error = "is not a JSON object";
    return std::nullopt;
  }
  return json;
}

nlohmann::json read(const std::string& file, const std::string& what) {
  std::string error;
  auto json = load(file, error);
  if (!json) throw std::runtime_error(what + " " + file + " " + error);
  return std::move(*json);
}

void update(const std::string& file, const std::string& what, const std::function<void(nlohmann::json&)>& change) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  // Locks a separate file because the write replaces the data file itself.
  FileLock lock(file + ".lock");
  // If this or the change throws, nothing is written.
  auto json = read(file, what);
  change(json);
  writeAtomically(file, json.dump(2) + "\n");
}

}  // namespace simplat::JSONStore
