/*
 * Checks simulated surfaces and the displays built on them by drawing scenes and reading single
 * pixels back with pixelAt. The surface tests draw through one handle and read through another
 * obtained from a Mach port, so they pass only if both see the same memory. The display tests
 * build a DeviceDisplays from phone() and a PlatformInfo, then check which panels a profile yields
 * and how a turn swaps a panel's surface while its size stays fixed.
 */
#include "platform/DeviceDisplays.hpp"
#include "platform/IOSurface.hpp"
#include "platform/Mach.hpp"
#include "platform/SceneRenderer.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace simplat {
namespace {

TEST(IOSurfaceTest, RenderedPixelsAndSeedAreSeenThroughAPort) {
  auto surface = IOSurface::create(40, 30);
  ASSERT_TRUE(surface);
  // Four bytes per pixel with no row padding at this width: 40 * 4 = 160.
  EXPECT_EQ(surface->bytesPerRow(), 160u);
  auto port = IOSurfaceCreateMachPort(surface);
  ASSERT_NE(port, 0u);
  auto seen = IOSurfaceLookupFromMachPort(port);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->id(), surface->id());
  EXPECT_EQ(seen->width(), 40u);
  EXPECT_EQ(seen->height(), 30u);

  // Read through the looked-up handle before drawing through the original, so the rise proves that
  // the seed is shared too.
  auto seed = seen->seed();
  // The first rectangle covers 5 to 14 on both axes and the second starts at 12, so (13, 13) lies
  // in both. The second would reach 112, far past the 40 x 30 surface, and has to be clipped.
  renderScene(*surface, Scene{0xff102030, {{5, 5, 10, 10, 0xffff0000}, {12, 12, 100, 100, 0xff00ff00}}});
  EXPECT_GT(seen->seed(), seed);
  EXPECT_EQ(pixelAt(*seen, 0, 0), 0xff102030u);
  EXPECT_EQ(pixelAt(*seen, 5, 5), 0xffff0000u);
  EXPECT_EQ(pixelAt(*seen, 13, 13), 0xff00ff00u);  // later rectangle on top
  EXPECT_EQ(pixelAt(*seen, 39, 29), 0xff00ff00u);  // clipped, not overrun
  // Column 40 is one past the last. With 160-byte rows an unchecked read would land on pixel (0,
  // 1) and return the background colour instead of 0.
  EXPECT_EQ(pixelAt(*seen, 40, 0), 0u);
  EXPECT_EQ(mach_port_deallocate(mach_task_self(), port), KERN_SUCCESS);
}

TEST(IOSurfaceTest, IdsAreFreshAndForeignDescriptorsAreRefused) {
  auto a = IOSurface::create(2, 2), b = IOSurface::create(2, 2);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id(), b->id());
  EXPECT_FALSE(IOSurface::create(0, 10));

  // The file is given a real size, so adopt has to refuse it for what it holds and not for being
  // empty.
  int fd = ::memfd_create("not-a-surface", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  EXPECT_FALSE(IOSurface::adopt(fd));
  EXPECT_FALSE(IOSurfaceLookupFromMachPort(0xdead));
}

DeviceTypeInfo phone() {
  DeviceTypeInfo t;
  t.identifier = "phone";
  t.widthPixels = 1170;
  t.heightPixels = 2532;
  t.scale = 3;
  return t;
}

TEST(DeviceDisplaysTest, Profiles) {
  PlatformInfo info;
  // A zero width, height and scale take the device type's own values, which is why Main is
  // expected to be 1170 wide while TV Out keeps its 1920. A profile with no displays and a profile
  // name not in the table both fall back to one legacy display of class 0.
  info.displayProfiles = {
      {"single", {{"Main", 0, 0, 0, true, true}}},
      {"dual", {{"Main", 0, 0, 0, true, true}, {"Secondary", 0, 0, 0, true, false}}},
      {"tv-out", {{"Main", 0, 0, 0, true, true}, {"TV Out", 1920, 1080, 1, false, false}}},
      {"legacy", {}},
  };
  struct Case {
    std::string profile;
    std::vector<std::uint16_t> classes;
    bool legacy;
  };
  for (const auto& c : std::vector<Case>{{"single", {0}, false},
                                         {"dual", {0, 1}, false},
                                         {"tv-out", {0, 1}, false},
                                         {"legacy", {0}, true},
                                         {"unknown", {0}, true}}) {
    SCOPED_TRACE(c.profile);
    auto type = phone();
    type.displayProfile = c.profile;
    DeviceDisplays displays("UDID", type, info);
    EXPECT_EQ(displays.legacy(), c.legacy);
    ASSERT_EQ(displays.displays().size(), c.classes.size());
    for (std::size_t i = 0; i < c.classes.size(); ++i) {
      const auto& d = displays.displays()[i];
      EXPECT_EQ(d.displayClass, c.classes[i]);
      ASSERT_TRUE(d.surface);
      EXPECT_EQ(d.surface->width(), d.width);
      // Compares addresses: find must return the stored display itself, not a copy.
      EXPECT_EQ(displays.find(d.uniqueId), &displays.displays()[i]);
    }
    EXPECT_EQ(displays.displays()[0].width, 1170u);
    if (c.profile == "tv-out") {
      EXPECT_EQ(displays.displays()[1].width, 1920u);
    }
  }
}

TEST(DeviceDisplaysTest, RotationReplacesTheSurfaceAndKeepsThePanel) {
  PlatformInfo info;
  auto type = phone();
  DeviceDisplays displays("UDID", type, info);
  // This reference is held across the turns below, so rotate must update the display in place;
  // moving the list's elements would leave it dangling.
  auto& main = displays.displays()[0];
  auto first = main.surface->id();

  // The display starts at zero quarter turns, so asking for zero changes nothing and reports
  // false.
  EXPECT_FALSE(displays.rotate(0, 0));
  EXPECT_TRUE(displays.rotate(0, 1));
  EXPECT_EQ(main.width, 1170u);
  EXPECT_EQ(main.surface->width(), 1170u);
  auto second = main.surface->id();
  EXPECT_NE(second, first);
  EXPECT_EQ(main.generation, 1u);

  // Going from one quarter turn to three is a single change: one more new surface, and the
  // generation rises from 1 to 2.
  EXPECT_TRUE(displays.rotate(0, 3));
  EXPECT_NE(main.surface->id(), second);
  EXPECT_EQ(main.generation, 2u);
  EXPECT_FALSE(displays.rotate(5, 1));
  EXPECT_EQ(DeviceDisplays::quarterTurnsOf("rot270"), 3);
  EXPECT_EQ(DeviceDisplays::quarterTurnsOf("rot45"), -1);
}

TEST(DeviceDisplaysTest, TheSceneIsDrawnInInterfaceOrientation) {
  PlatformInfo info;
  auto type = phone();
  type.widthPixels = 40;
  type.heightPixels = 80;
  DeviceDisplays displays("UDID", type, info);
  // A bar along the interface's top edge lands on the panel's left edge
  // when the interface is turned clockwise.
  Scene scene{0xff000000, {{0, 0, 80, 4, 0xffff0000}}};
  // Turned, the 40 x 80 panel shows an interface 80 wide and 40 high, so the bar spans its whole
  // top edge and fills panel columns 0 to 3. Column 1 is then red halfway down; a turn the other
  // way would colour column 38 instead.
  displays.rotate(0, 1);
  displays.renderAll(scene);
  const auto& surface = *displays.displays()[0].surface;
  EXPECT_EQ(pixelAt(surface, 1, 40), 0xffff0000u);
  EXPECT_EQ(pixelAt(surface, 38, 40), 0xff000000u);
}

}  // namespace
}  // namespace simplat
