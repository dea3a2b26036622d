/*
 * Sorts host files into media and contacts by extension and adds them to a booted device.
 * contentType maps each path to a type, conforms walks from that type to its parent, and upload
 * uses both to fill three lists. One unrecognised path rejects the whole request before the device
 * is touched.
 */
#include "QZSimulatorControl/data/SimulatorMediaCommands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace {

const std::array<const char*, 3> videoTypes{"public.movie", "public.mpeg-4", "com.apple.quicktime-movie"};
// GIF, TIFF and BMP types are not named here but still match, because their parent is
// public.image.
const std::array<const char*, 5> photoTypes{"public.jpeg-2000", "public.heic", "public.image", "public.jpeg",
                                            "public.png"};
constexpr const char* contactType = "public.vcard";

/// Extension to type, and each type's parent kind.
const std::map<std::string, std::string>& extensionTypes() {
  static const std::map<std::string, std::string> types{
      {"jpg", "public.jpeg"},      {"jpeg", "public.jpeg"},        {"png", "public.png"},
      {"heic", "public.heic"},     {"jp2", "public.jpeg-2000"},    {"gif", "com.compuserve.gif"},
      {"tif", "public.tiff"},      {"tiff", "public.tiff"},        {"bmp", "com.microsoft.bmp"},
      {"mp4", "public.mpeg-4"},    {"m4v", "com.apple.m4v-video"}, {"mov", "com.apple.quicktime-movie"},
      {"avi", "public.avi"},       {"vcf", "public.vcard"},        {"vcard", "public.vcard"},
      {"txt", "public.plain-text"}};
  return types;
}

// The parents public.image and public.movie are not keys themselves, which ends the recursion in
// conforms. A new entry must not form a cycle.
const std::map<std::string, std::string>& parentTypes() {
  static const std::map<std::string, std::string> parents{
      {"public.jpeg", "public.image"},         {"public.png", "public.image"},
      {"public.heic", "public.image"},         {"public.jpeg-2000", "public.image"},
      {"com.compuserve.gif", "public.image"},  {"public.tiff", "public.image"},
      {"com.microsoft.bmp", "public.image"},   {"public.mpeg-4", "public.movie"},
      {"com.apple.m4v-video", "public.movie"}, {"com.apple.quicktime-movie", "public.movie"},
      {"public.avi", "public.movie"}};
  return parents;
}

template <std::size_t N>
bool conformsToAny(const std::string& type, const std::array<const char*, N>& targets) {
  return std::any_of(targets.begin(), targets.end(),
                     [&](const char* target) { return SimulatorMediaCommands::conforms(type, target); });
}

std::string urlList(const std::vector<std::string>& paths) {
  std::string text = "[";
  for (const auto& path : paths) text += (text.size() > 1 ? ", file://" : "file://") + path;
  return text + "]";
}

std::vector<simplat::FileURL> fileURLs(const std::vector<std::string>& paths) {
  std::vector<simplat::FileURL> urls;
  for (const auto& path : paths) urls.push_back({path});
  return urls;
}

}  // namespace

SimulatorMediaError SimulatorMediaError::unknownMediaPaths(const std::vector<std::string>& paths) {
  return {Kind::unknownMediaPaths, urlList(paths) + " not a known media path"};
}
SimulatorMediaError SimulatorMediaError::addMediaFailed(const std::vector<std::string>& paths,
                                                        const std::string& underlying) {
  return {Kind::addMediaFailed, "Failed to add media " + urlList(paths), underlying};
}
SimulatorMediaError SimulatorMediaError::addContactsFailed(const std::vector<std::string>& paths,
                                                           const std::string& underlying) {
  return {Kind::addContactsFailed, "Failed to add contacts " + urlList(paths), underlying};
}
SimulatorMediaError SimulatorMediaError::noMediaProvided() {
  return {Kind::noMediaProvided, "Cannot upload media, none was provided"};
}

std::optional<std::string> SimulatorMediaCommands::contentType(const std::string& path) {
  std::error_code error;
  // Directories and unreadable files get no type, so upload reports them as unknown even when the
  // extension is a familiar one.
  if (!std::filesystem::is_regular_file(path, error) || ::access(path.c_str(), R_OK) != 0) return std::nullopt;
  auto extension = std::filesystem::path(path).extension().string();
  if (extension.empty()) return std::nullopt;
  // Drops the leading dot before lower-casing: IMG.JPG gives .JPG, JPG, then jpg, and so
  // public.jpeg. A name ending in a bare dot leaves an empty key, which is not in the table.
  extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto found = extensionTypes().find(extension);
  if (found == extensionTypes().end()) return std::nullopt;
  return found->second;
}

bool SimulatorMediaCommands::conforms(const std::string& type, const std::string& target) {
  // For public.jpeg against public.image the two differ, so the parent public.image is tried and
  // matches. public.plain-text has no parent and matches only itself.
  if (type == target) return true;
  auto parent = parentTypes().find(type);
  return parent != parentTypes().end() && conforms(parent->second, target);
}

void SimulatorMediaCommands::upload(const std::vector<std::string>& paths) const {
  if (paths.empty()) throw SimulatorMediaError::noMediaProvided();
  std::vector<std::string> unknown, media, contacts;
  for (const auto& path : paths) {
    auto type = contentType(path);
    if (type && (conformsToAny(*type, photoTypes) || conformsToAny(*type, videoTypes))) {
      media.push_back(path);
    } else if (type && conforms(*type, contactType)) {
      contacts.push_back(path);
    } else {
      // A readable txt file lands here too: it has a type, but one that is neither media nor a
      // contact card.
      unknown.push_back(path);
    }
  }
  // Checked before the state, so a bad path is reported even when the device is not booted.
  if (!unknown.empty()) throw SimulatorMediaError::unknownMediaPaths(unknown);
  auto state = simulator_->state();
  if (state != QZControlCore::TargetState::booted)
    throw SimulatorStateError::notBooted("upload photos", rawValue(QZControlCore::targetStateString(state)));
  auto& device = *simulator_->device();
  simplat::ErrorPtr error;
  if (!media.empty() && !device.addMedia(fileURLs(media), &error))
    throw SimulatorMediaError::addMediaFailed(media, error ? error->localizedDescription : "");
  // Reached only after the media call has succeeded or was not needed, so a failure here leaves
  // the pictures and movies already added.
  if (!contacts.empty() && !device.addMedia(fileURLs(contacts), &error))
    throw SimulatorMediaError::addContactsFailed(contacts, error ? error->localizedDescription : "");
}

}  // namespace QZSimulatorControl
