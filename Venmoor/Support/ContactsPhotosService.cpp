// Emptying the device's address book and photo library, each in one
// transaction of its framework. No answers: log lines and a status.
#include "Venmoor/Runtime/QZContactsPhotos.hpp"
#include "Venmoor/Support/BridgeOutput.hpp"
#include "Venmoor/Support/Services.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

namespace {

using VenmoorPlatform::systemLog;
using VenmoorRuntime::QZContactsStoreClient;
using VenmoorRuntime::QZPhotoLibraryClient;

// Returns 1 so that a caller can record the failure and leave in one return statement; a null
// output just skips the recording.
std::int32_t fail(BridgeOutput* output, const std::string& text) {
  if (output) output->failure(text);
  return 1;
}

// Collects the identifiers of all contacts into one request before anything is executed, so a
// contact that cannot be copied ends the run before any deletion is asked for.
std::int32_t clearContacts(const QZContactsStoreClient& client, BridgeOutput* output) {
  std::string error;
  auto contacts = client.fetchContacts(error);
  if (!contacts) {
    systemLog("Failed to fetch contacts: " + error);
    return fail(output, "Failed to fetch contacts: " + error);
  }
  systemLog("Found " + std::to_string(contacts->size()) + " contacts to delete");
  // An empty address book is a success, and no save request is issued for it.
  if (contacts->empty()) {
    systemLog("No contacts to delete");
    return 0;
  }
  QZContactsStoreClient::SaveRequest request;
  for (const auto& contact : *contacts) {
    auto copy = QZContactsStoreClient::mutableCopy(contact);
    if (!copy) return fail(output, "Could not create a mutable contact for deletion");
    request.deletions.push_back(copy->value("identifier", ""));
  }
  if (!client.executeSaveRequest(request, error)) {
    systemLog("Failed to delete contacts: " + error);
    return fail(output, "Failed to delete contacts: " + error);
  }
  systemLog("Successfully deleted all contacts");
  return 0;
}

// The count serves only to tell an unreadable library from an empty one and to log the size;
// deleteAssets is given no list.
std::int32_t clearPhotoLibrary(const QZPhotoLibraryClient& client, BridgeOutput* output) {
  std::string error;
  auto count = client.readAssetCount(error);
  // An absent count is a failure while a count of 0 is a success, so the optional is tested before
  // its value.
  if (!count) return fail(output, "Could not read photo assets: " + error);
  if (*count == 0) {
    systemLog("No photos to delete");
    return 0;
  }
  systemLog("Found " + std::to_string(*count) + " photos to delete");
  if (!client.deleteAssets()) return fail(output, "Photo library deletion transaction failed");
  return 0;
}

}  // namespace

std::int32_t contactsAction(const std::string& action, BridgeOutput* output) {
  if (action != "clear") {
    systemLog("Unknown action: " + action);
    return 1;
  }
  return clearContacts(QZContactsStoreClient(), output);
}

std::int32_t photoLibraryAction(const std::string& action, BridgeOutput* output) {
  if (action != "clear") {
    systemLog("Unknown action: " + action);
    return 1;
  }
  // The result is empty when the library cannot be reached this way, so it is tested before being
  // dereferenced below.
  auto client = QZPhotoLibraryClient::makeWithSharedPhotoLibrary();
  if (!client) return fail(output, "The photo library private API is unavailable");
  return clearPhotoLibrary(*client, output);
}

}  // namespace VenmoorSupport
