// defaults: the preference domains of a device as property lists in its
// data path. "Apple Global Domain" (or NSGlobalDomain, -g) is
// Library/Preferences/.GlobalPreferences.plist, another name N is
// Library/Preferences/N.plist, and an absolute path names a property list
// itself (".plist" is added when missing). Verbs:
//   read DOMAIN [KEY]                the value (a Bool as 1 or 0; a
//                                    dictionary or an array as XML)
//   write DOMAIN KEY [-TYPE] VALUE   TYPE string, bool(ean), int(eger), float
//   import DOMAIN PLIST              the domain becomes the list's dictionary
//   delete DOMAIN [KEY]              the key, or the whole domain
// A missing domain or key is exit code 1; so is a domain whose file cannot
// be read, which no verb but a whole delete or an import replaces. Changes take the device's
// preferences lock (data/simplat/preferences.lock), so concurrent writes of
// one device never lose each other's update.
#include <plist/plist.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/Files.hpp"
#include "platform/plist/PlistNodes.hpp"
#include "simtools/Tools.hpp"

namespace simtools {

namespace {

namespace fs = std::filesystem;

constexpr int failure = 1;
constexpr int usage = 64;

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

int fail(const std::string& message, int code = failure) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return code;
}

/// The file of a domain; nothing for a relative name that would leave the
/// preferences directory.
std::optional<std::string> domainFile(const std::string& dataPath, const std::string& domain) {
  if (domain.empty()) return std::nullopt;
  if (domain.front() == '/') return domain.ends_with(".plist") ? domain : domain + ".plist";
  if (domain.find('/') != std::string::npos || domain == "." || domain == "..") return std::nullopt;
  auto preferences = dataPath + "/Library/Preferences/";
  if (domain == "Apple Global Domain" || domain == "NSGlobalDomain" || domain == "-g")
    return preferences + ".GlobalPreferences.plist";
  return preferences + domain + ".plist";
}

/// A domain's file as read: its dictionary, or why it has none (empty
/// when the file is missing or empty, so there is nothing to keep).
struct Domain {
  Plist dictionary;
  std::string refusal;
};

Domain readDomain(const std::string& path) {
  bool missing = false;
  std::string error;
  auto bytes = simplat::readPropertyListBytes(path, missing, error);
  if (!bytes) return {nullptr, error};
  if (bytes->empty()) return {};
  // The apps' files, read through the bounded reader.
  std::string why;
  Plist owned(simplat::PlistNodes::read(*bytes, &why));
  if (!owned) return {nullptr, why};
  if (plist_get_node_type(owned.get()) != PLIST_DICT) return {nullptr, "the property list is not a dictionary"};
  return {std::move(owned), ""};
}

/// A domain that exists but cannot be read is never replaced: a write
/// would lose every other key in it.
int refuse(const std::string& domain, const std::string& file, const std::string& why) {
  return fail("Could not read domain " + domain + " (" + file + "): " + why);
}

bool writeDictionary(const std::string& path, plist_t dictionary) {
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(dictionary, &xml, &length);
  if (!xml) return false;
  std::string text(xml, length);
  plist_to_xml_free(xml);
  try {
    fs::create_directories(fs::path(path).parent_path());
    simplat::writeAtomically(path, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void print(plist_t value) {
  switch (plist_get_node_type(value)) {
    case PLIST_STRING: {
      char* text = nullptr;
      plist_get_string_val(value, &text);
      std::printf("%s\n", text ? text : "");
      std::free(text);
      return;
    }
    case PLIST_BOOLEAN:
      std::printf("%d\n", plist_bool_val_is_true(value) ? 1 : 0);
      return;
    case PLIST_UINT: {
      uint64_t number = 0;
      plist_get_uint_val(value, &number);
      if (simplat::PlistNodes::isUnsignedInteger(value))
        std::printf("%llu\n", static_cast<unsigned long long>(number));
      else
        std::printf("%lld\n", static_cast<long long>(number));
      return;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(value, &number);
      std::printf("%g\n", number);
      return;
    }
    default: {
      char* xml = nullptr;
      uint32_t length = 0;
      plist_to_xml(value, &xml, &length);
      if (xml) std::fwrite(xml, 1, length, stdout);
      plist_to_xml_free(xml);
    }
  }
}

/// The value of a write, or nothing when it does not parse as the type.
plist_t typedValue(const std::string& type, const std::string& text) {
  if (type == "string") return plist_new_string(text.c_str());
  if (type == "bool" || type == "boolean") {
    if (text == "true" || text == "YES" || text == "yes" || text == "1") return plist_new_bool(1);
    if (text == "false" || text == "NO" || text == "no" || text == "0") return plist_new_bool(0);
    return nullptr;
  }
  char* end = nullptr;
  errno = 0;
  if (type == "int" || type == "integer") {
    long long number = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end || errno) return nullptr;
    return plist_new_uint(static_cast<uint64_t>(number));
  }
  if (type == "float") {
    double number = std::strtod(text.c_str(), &end);
    if (text.empty() || *end || errno) return nullptr;
    return plist_new_real(number);
  }
  return nullptr;
}

std::string missingPair(const std::string& domain, const std::string& key) {
  return "\nThe domain/default pair of (" + domain + ", " + key + ") does not exist";
}

int read(const std::string& file, const std::vector<std::string>& arguments) {
  auto read = readDomain(file);
  if (!read.refusal.empty()) return refuse(arguments[1], file, read.refusal);
  auto& domain = read.dictionary;
  if (!domain) return fail("\nDomain " + arguments[1] + " does not exist");
  if (arguments.size() == 2) {
    print(domain.get());
    return 0;
  }
  plist_t value = plist_dict_get_item(domain.get(), arguments[2].c_str());
  if (!value) return fail(missingPair(arguments[1], arguments[2]));
  print(value);
  return 0;
}

int write(const std::string& file, const std::vector<std::string>& arguments) {
  std::string type = "string", text;
  if (arguments.size() == 5 && arguments[3].starts_with("-")) {
    type = arguments[3].substr(1);
    text = arguments[4];
  } else if (arguments.size() == 4) {
    text = arguments[3];
  } else {
    return fail("Usage: defaults write <domain> <key> [-type] <value>", usage);
  }
  plist_t value = typedValue(type, text);
  if (!value) return fail("Could not write " + text + " as " + type + " for key " + arguments[2]);
  Plist owned(value);
  auto domain = readDomain(file);
  if (!domain.refusal.empty()) return refuse(arguments[1], file, domain.refusal);
  if (!domain.dictionary) domain.dictionary.reset(plist_new_dict());
  plist_dict_set_item(domain.dictionary.get(), arguments[2].c_str(), owned.release());
  return writeDictionary(file, domain.dictionary.get()) ? 0 : fail("Could not write domain " + arguments[1]);
}

int import(const std::string& file, const std::vector<std::string>& arguments) {
  auto source = readDomain(arguments[2]);
  if (!source.dictionary)
    return fail("Could not read property list " + arguments[2] +
                (source.refusal.empty() ? std::string() : ": " + source.refusal));
  return writeDictionary(file, source.dictionary.get()) ? 0 : fail("Could not write domain " + arguments[1]);
}

int remove(const std::string& file, const std::vector<std::string>& arguments) {
  if (arguments.size() == 2) {
    std::error_code error;
    if (!fs::remove(file, error)) return fail("\nDomain (" + arguments[1] + ") not found.");
    return 0;
  }
  auto domain = readDomain(file);
  if (!domain.refusal.empty()) return refuse(arguments[1], file, domain.refusal);
  if (!domain.dictionary || !plist_dict_get_item(domain.dictionary.get(), arguments[2].c_str()))
    return fail(missingPair(arguments[1], arguments[2]));
  plist_dict_remove_item(domain.dictionary.get(), arguments[2].c_str());
  return writeDictionary(file, domain.dictionary.get()) ? 0 : fail("Could not write domain " + arguments[1]);
}

}  // namespace

int defaults(const std::string& dataPath, const std::vector<std::string>& arguments) {
  if (arguments.size() < 2) return fail("Usage: defaults <read|write|import|delete> <domain> ...", usage);
  const auto& verb = arguments[0];
  auto file = domainFile(dataPath, arguments[1]);
  if (!file) return fail("Invalid domain " + arguments[1]);
  if (verb == "read" && arguments.size() <= 3) return read(*file, arguments);
  if (verb != "write" && verb != "import" && verb != "delete")
    return fail("defaults: unsupported command '" + verb + "'", usage);
  if (verb == "import" && arguments.size() != 3) return fail("Usage: defaults import <domain> <plist>", usage);
  if (verb == "delete" && arguments.size() > 3) return fail("Usage: defaults delete <domain> [key]", usage);
  fs::create_directories(dataPath + "/simplat");
  simplat::FileLock lock(dataPath + "/simplat/preferences.lock");
  if (verb == "write") return write(*file, arguments);
  if (verb == "import") return import(*file, arguments);
  return remove(*file, arguments);
}

}  // namespace simtools
