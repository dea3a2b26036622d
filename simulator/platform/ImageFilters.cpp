/*
 * Resizes four-channel bitmaps with a windowed-sinc kernel, one axis at a time. filterNamed()
 * hands out a filter, whose outputImage() turns the inputs into a target size and calls scale().
 * That builds one weight table per axis and runs each channel through resample(), rows first and
 * then columns. Values stay doubles between the passes, so rounding and clamping happen once, at
 * the end.
 */
#include "platform/ImageFilters.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/World.hpp"

namespace simplat::CoreImage {

namespace {

constexpr const char* lanczos = "CILanczosScaleTransform";

double sinc(double x) {
  if (x == 0) return 1;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

// The second sinc is the window: it falls to zero at a distance of 3, so the kernel ends without a
// jump. At distance 0 the result is 1.
double kernel(double t) { return std::fabs(t) < 3 ? sinc(t) * sinc(t / 3) : 0; }

/// The kernel weights of one output sample, from source index `first` on
/// (indices outside the line repeat its edge sample).
struct Weights {
  std::ptrdiff_t first = 0;
  std::vector<double> values;
};

// Sample centres lie at half positions, hence the 0.5 terms. Shrinking widens the kernel so that
// skipped source samples still count: from 100 to 50 the support is 6, and output 0 has its centre
// at 0.5 and reads sources -5 to 6. Enlarging keeps the support at 3. `size` must not be zero.
std::vector<Weights> weights(std::size_t size, std::size_t out) {
  double factor = double(out) / double(size);
  double stretch = std::min(factor, 1.0);
  double support = 3 / stretch;
  std::vector<Weights> all(out);
  for (std::size_t o = 0; o < out; ++o) {
    double centre = (double(o) + 0.5) / factor - 0.5;
    auto low = static_cast<std::ptrdiff_t>(std::ceil(centre - support));
    auto high = static_cast<std::ptrdiff_t>(std::floor(centre + support));
    std::vector<double> values;
    double sum = 0;
    for (auto i = low; i <= high; ++i) {
      double w = kernel((double(i) - centre) * stretch);
      values.push_back(w);
      sum += w;
    }
    // Scaling the weights to a sum of 1 keeps an area of constant colour at its exact level.
    for (auto& w : values) w = sum != 0 ? w / sum : 0;
    all[o] = {low, std::move(values)};
  }
  return all;
}

double sample(const std::vector<double>& line, std::ptrdiff_t at) {
  // The line must hold at least one sample, or the clamp range would be inverted; outputImage()
  // turns away empty bitmaps beforehand.
  at = std::clamp<std::ptrdiff_t>(at, 0, static_cast<std::ptrdiff_t>(line.size()) - 1);
  return line[static_cast<std::size_t>(at)];
}

std::vector<double> resample(const std::vector<double>& line, const std::vector<Weights>& table) {
  std::vector<double> out(table.size());
  for (std::size_t o = 0; o < table.size(); ++o) {
    const auto& w = table[o].values;
    double value = 0;
    for (std::size_t k = 0; k < w.size(); ++k) value += w[k] * sample(line, table[o].first + std::ptrdiff_t(k));
    out[o] = value;
  }
  return out;
}

Bitmap scale(const Bitmap& input, std::size_t width, std::size_t height) {
  auto across = weights(input.width, width), down = weights(input.height, height);
  // Horizontal pass into a width x input.height plane per channel, then vertical.
  std::vector<double> plane(width * input.height * 4);
  std::vector<double> line(input.width);
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t y = 0; y < input.height; ++y) {
      for (std::size_t x = 0; x < input.width; ++x) line[x] = input.pixels[(y * input.width + x) * 4 + c];
      auto row = resample(line, across);
      for (std::size_t x = 0; x < width; ++x) plane[(y * width + x) * 4 + c] = row[x];
    }
  Bitmap out{width, height, std::vector<std::uint8_t>(width * height * 4)};
  std::vector<double> column(input.height);
  for (std::size_t c = 0; c < 4; ++c)
    for (std::size_t x = 0; x < width; ++x) {
      for (std::size_t y = 0; y < input.height; ++y) column[y] = plane[(y * width + x) * 4 + c];
      auto resampled = resample(column, down);
      // The kernel has negative lobes, so results can overshoot near sharp edges. Clamping comes
      // before the narrowing cast, which would turn 260 into 4.
      for (std::size_t y = 0; y < height; ++y)
        out.pixels[(y * width + x) * 4 + c] =
            static_cast<std::uint8_t>(std::clamp(std::lround(resampled[y]), 0L, 255L));
    }
  return out;
}

}  // namespace

std::optional<Bitmap> Filter::outputImage(const Bitmap& input, const std::map<std::string, double>& inputs) const {
  auto value = [&](const char* key, double fallback) {
    auto found = inputs.find(key);
    return found == inputs.end() ? fallback : found->second;
  };
  // A 200 by 100 input with scale 0.5 and aspect ratio 2 has a horizontal factor of 1 and becomes
  // 200 by 50.
  double vertical = value("inputScale", 1), horizontal = vertical * value("inputAspectRatio", 1);
  auto width = static_cast<std::size_t>(std::lround(double(input.width) * horizontal));
  auto height = static_cast<std::size_t>(std::lround(double(input.height) * vertical));
  // Written as negations so that NaN is refused too. A small positive factor can still round a
  // side to 0.
  if (!(vertical > 0) || !(horizontal > 0) || width == 0 || height == 0 || input.width == 0 || input.height == 0)
    return std::nullopt;
  return scale(input, width, height);
}

std::optional<Filter> filterNamed(const std::string& name) {
  if (name != lanczos || World::current().faults().missingClasses.contains(name)) return std::nullopt;
  return Filter(name);
}

}  // namespace simplat::CoreImage
