// The guest's framework and class registries under the device's faults:
// each fault takes away exactly what it names, with the loader's texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "Venmoor/platform/Frameworks.hpp"
#include "Venmoor/platform/Process.hpp"
#include "platform/DeviceRecord.hpp"

namespace VenmoorPlatform {
namespace {

namespace fs = std::filesystem;

// Only its address matters: the tests compare it with what the registry returns and do not call
// it.
int sample() { return 42; }

class Registries : public ::testing::Test {
 protected:
  // The pid in the name keeps parallel runs apart. HOME points to the device's data directory, one
  // level below the directory that fault() writes through.
  void SetUp() override {
    device = fs::temp_directory_path() / ("venmoor-frameworks-" + std::to_string(::getpid()));
    fs::create_directories(device / "data");
    ::setenv("HOME", (device / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(device); }
  // Reads the present faults, edits them and writes them back, so the faults of several calls in
  // one test add up.
  void fault(const std::function<void(simplat::DeviceFaults&)>& edit) {
    simplat::DeviceDirectory directory(device.string());
    auto faults = directory.faults();
    edit(faults);
    directory.writeFaults(faults);
  }

  fs::path device;
  const std::string path = "/System/Library/PrivateFrameworks/Sample.framework/Sample";
  // One framework with one symbol, and one class tied to it by the same path. Selectors carry
  // their "+" or "-" and a type encoding. The registry is built before SetUp runs, so it exists
  // before HOME is changed.
  FrameworkRegistry registry{{{path, {{"SampleFunction", reinterpret_cast<void*>(&sample)}}}},
                             {{"SampleClass", path, {{"+shared", "@16@0:8"}, {"-invalidate", "v16@0:8"}}}}};
};

TEST_F(Registries, ALoadedFrameworkGivesItsSymbolsClassesAndSelectors) {
  EXPECT_EQ(registry.classNamed("SampleClass"), nullptr);  // not loaded yet
  void* handle = registry.open(path, 2);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(registry.symbol(handle, "SampleFunction"), reinterpret_cast<void*>(&sample));
  ASSERT_NE(registry.classNamed("SampleClass"), nullptr);
  EXPECT_TRUE(registry.respondsTo("SampleClass", "+shared"));
  // The sign is part of the selector: a class method does not answer for an instance method of the
  // same name.
  EXPECT_FALSE(registry.respondsTo("SampleClass", "-shared"));
  EXPECT_EQ(registry.typeEncoding("SampleClass", "-invalidate"), "v16@0:8");
  EXPECT_EQ(registry.lastError(), std::nullopt);

  EXPECT_EQ(registry.symbol(handle, "Other"), nullptr);
  auto error = registry.lastError();
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->ends_with(", Other): symbol not found")) << *error;
  // Reading the error clears it, as dlerror does, so a second read finds nothing.
  EXPECT_EQ(registry.lastError(), std::nullopt);
  EXPECT_EQ(registry.open("/System/Library/Frameworks/None.framework/None", 1), nullptr);
  // The mode passed to open is part of the text, hence the 1 here.
  EXPECT_EQ(registry.lastError(), "dlopen(/System/Library/Frameworks/None.framework/None, 1): image not found");
}

// The handle stays open and the registry is not rebuilt, so each fault has to take effect on what
// is already loaded.
TEST_F(Registries, FaultsRemoveWhatTheyName) {
  void* handle = registry.open(path, 2);
  ASSERT_NE(handle, nullptr);
  // The fault names class and method without the sign, yet it takes away "+shared".
  fault([](auto& f) { f.guestMissingSelectors.insert("SampleClass.shared"); });
  EXPECT_FALSE(registry.respondsTo("SampleClass", "+shared"));
  EXPECT_TRUE(registry.respondsTo("SampleClass", "-invalidate"));
  fault([](auto& f) { f.guestMissingSymbols.insert("SampleFunction"); });
  EXPECT_EQ(registry.symbol(handle, "SampleFunction"), nullptr);
  fault([](auto& f) { f.guestMissingClasses.insert("SampleClass"); });
  EXPECT_EQ(registry.classNamed("SampleClass"), nullptr);
  fault([&](auto& f) { f.guestMissingFrameworks.insert(path); });
  // A framework that was opened before is refused as well once the fault names it.
  EXPECT_EQ(registry.open(path, 2), nullptr);
  EXPECT_TRUE(registry.lastError()->ends_with("image not found"));
}

TEST(ProcessExists, TheLivenessSignalSaysWhetherAProcessIsThere) {
  EXPECT_TRUE(processExists(::getpid()));
  // A signal sent to pid 0 goes to the caller's own process group and would succeed, so 0 needs an
  // answer of its own.
  EXPECT_FALSE(processExists(0));
  // pid 1 belongs to another user unless the tests run as root; either way
  // it exists, and a refused signal must say so.
  EXPECT_TRUE(processExists(1));
}

}  // namespace
}  // namespace VenmoorPlatform
