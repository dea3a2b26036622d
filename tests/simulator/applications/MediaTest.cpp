// Media added to a simulator: pictures and movies into its media library,
// contact cards into its address book, with the list checked first.
#include <gtest/gtest.h>

#include "BootedSimulator.hpp"
#include "QZSimulatorControl/data/SimulatorMediaCommands.hpp"

namespace QZSimulatorControl {
namespace {

namespace fs = std::filesystem;
using QZControlCore::errorOf;
using testing::bootedSimulator;

TEST(Media, PicturesMoviesAndCardsLandInTheirPlaces) {
  auto simulator = bootedSimulator();
  QZControlCore::TemporaryFolder folder;
  // Each file holds its own name as contents, so a copy found in the simulator can be traced back
  // to its source.
  auto file = [&](const std::string& name) {
    auto path = (folder.path() / name).string();
    simplat::writeAtomically(path, name);
    return path;
  };
  SimulatorMediaCommands media(simulator);
  // The picture's upper-case extension is deliberate: it must count as an image all the same.
  auto picture = file("beach.JPG"), movie = file("clip.mov"), card = file("friend.vcf"), notes = file("notes.txt");

  // The error lists both offenders, a text file and a path that does not exist, and leaves out the
  // valid picture.
  EXPECT_EQ(errorOf([&] {
              media.upload({picture, notes, folder.path() / "gone.png"});
            }),
            "[file://" + notes + ", file://" + (folder.path() / "gone.png").string() + "] not a known media path");
  auto data = *simulator->dataDirectory();
  EXPECT_FALSE(fs::exists(data + "/Media/DCIM/100APPLE/beach.JPG")) << "nothing is added before the list is checked";

  // One list may mix kinds. The picture and the movie go to the same media directory, the card to
  // the address book.
  media.upload({picture, card, movie});
  EXPECT_EQ(QZControlCore::readFile(data + "/Media/DCIM/100APPLE/beach.JPG"), "beach.JPG");
  EXPECT_TRUE(fs::exists(data + "/Media/DCIM/100APPLE/clip.mov"));
  EXPECT_EQ(QZControlCore::readFile(data + "/Library/AddressBook/Imported/friend.vcf"), "friend.vcf");
  EXPECT_EQ(errorOf([&] { media.upload({}); }), "Cannot upload media, none was provided");
}

TEST(Media, AShutDownSimulatorTakesNoMedia) {
  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration(std::nullopt, testing::sharedLogger())};
  // Created but not booted, so its state is Shutdown. The shared simulator is booted and would not
  // do here.
  auto simulator = bootstrap.set()->createSimulator({SimulatorSelector::name("iPhone 15"), std::nullopt});
  QZControlCore::TemporaryFolder folder;
  auto picture = (folder.path() / "a.png").string();
  simplat::writeAtomically(picture, "png");
  auto expected = SimulatorStateError::notBooted("upload photos", "Shutdown").description();
  EXPECT_EQ(errorOf([&] { SimulatorMediaCommands(simulator).upload({picture}); }), expected);
  // The same simulator gives a different error for an empty list: that check comes before the one
  // on the state.
  EXPECT_EQ(errorOf([&] { SimulatorMediaCommands(simulator).upload({}); }), "Cannot upload media, none was provided");
}

TEST(Media, TypesConformToTheirKinds) {
  EXPECT_TRUE(SimulatorMediaCommands::conforms("public.png", "public.image"));
  EXPECT_TRUE(SimulatorMediaCommands::conforms("com.apple.quicktime-movie", "public.movie"));
  EXPECT_FALSE(SimulatorMediaCommands::conforms("public.vcard", "public.image"));
  // Conformance runs one way: a PNG is an image, but an image is not necessarily a PNG.
  EXPECT_FALSE(SimulatorMediaCommands::conforms("public.image", "public.png"));
}

}  // namespace
}  // namespace QZSimulatorControl
