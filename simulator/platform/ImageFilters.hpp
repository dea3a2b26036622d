// CoreImage's filters by name, as far as screenshots use them:
// "CILanczosScaleTransform" resamples with a Lanczos-3 kernel, "inputScale"
// being the vertical factor and "inputAspectRatio" the horizontal factor
// over the vertical one. A filter the platform lacks, or that a fault
// removed (as a missing class), is not found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simplat::CoreImage {

/// Premultiplied BGRA, rows packed.
struct Bitmap {
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

class Filter {
 public:
  explicit Filter(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  /// The output image for the input image and the named inputs; nothing
  /// when the inputs give an empty image.
  std::optional<Bitmap> outputImage(const Bitmap& input, const std::map<std::string, double>& inputs) const;

 private:
  std::string name_;
};

std::optional<Filter> filterNamed(const std::string& name);

}  // namespace simplat::CoreImage
