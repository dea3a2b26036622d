#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>

#include <cmath>
#include <csetjmp>
#include <cstring>

namespace QZControlCore {

namespace ScreenshotRenderer {

namespace {

enum class SourceType { png, jpeg, unknown };

SourceType sourceType(const Data& bytes) {
  static const std::uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), pngSignature, 8) == 0) return SourceType::png;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return SourceType::jpeg;
  return SourceType::unknown;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Width and height from the headers alone; nothing when unreadable.
std::optional<ScreenshotSize> dimensions(const Data& bytes, SourceType type) {
  if (type == SourceType::png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    ScreenshotSize size{double(image.width), double(image.height)};
    png_image_free(&image);
    return size;
  }
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  ScreenshotSize size{double(info.image_width), double(info.image_height)};
  jpeg_destroy_decompress(&info);
  return size;
}

Data encodePng(const ScreenshotImage& image) {
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(image.width);
  out.height = static_cast<png_uint_32>(image.height);
  out.format = PNG_FORMAT_BGRA;
  out.flags = 0;
  // libpng writes straight alpha; undo the premultiplication.
  std::vector<std::uint8_t> straight(image.pixels);
  for (std::size_t i = 0; i + 3 < straight.size(); i += 4) {
    unsigned a = straight[i + 3];
    if (a != 0 && a != 255) {
      for (int c = 0; c < 3; ++c)
        straight[i + c] = static_cast<std::uint8_t>(std::min(255u, (straight[i + c] * 255u + a / 2) / a));
    }
  }
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&out, nullptr, &size, 0, straight.data(), 0, nullptr)) {
    throw ScreenshotRenderError::destinationCreationFailed(ScreenshotImageFormat::png);
  }
  Data bytes(size);
  if (!png_image_write_to_memory(&out, bytes.data(), &size, 0, straight.data(), 0, nullptr)) {
    throw ScreenshotRenderError::encodingFailed(ScreenshotImageFormat::png);
  }
  bytes.resize(size);
  return bytes;
}

Data encodeJpeg(const ScreenshotImage& image, double quality) {
  jpeg_compress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(error.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    throw ScreenshotRenderError::encodingFailed(ScreenshotImageFormat::jpeg);
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, static_cast<int>(std::lround(quality * 100)), TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(image.width * 3);
  while (info.next_scanline < info.image_height) {
    const std::uint8_t* source = image.pixels.data() + std::size_t(info.next_scanline) * image.width * 4;
    for (std::size_t x = 0; x < image.width; ++x) {
      row[x * 3] = source[x * 4 + 2];
      row[x * 3 + 1] = source[x * 4 + 1];
      row[x * 3 + 2] = source[x * 4];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  Data bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

// Baseline TIFF, little-endian, one strip of 8-bit RGBA, no compression.
Data encodeTiff(const ScreenshotImage& image) {
  Data out;
  auto u16 = [&](std::uint16_t v) {
    out.push_back(v & 0xFF);
    out.push_back(v >> 8);
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xFF);
  };
  std::uint32_t stripBytes = static_cast<std::uint32_t>(image.width * image.height * 4);
  const std::uint16_t entries = 11;
  std::uint32_t ifdOffset = 8, bitsOffset = ifdOffset + 2 + entries * 12 + 4, dataOffset = bitsOffset + 8;
  out.insert(out.end(), {'I', 'I'});
  u16(42);
  u32(ifdOffset);
  u16(entries);
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    u16(tag);
    u16(type);
    u32(count);
    if (type == 3 && count == 1) {
      u16(static_cast<std::uint16_t>(value));
      u16(0);
    } else {
      u32(value);
    }
  };
  entry(256, 4, 1, static_cast<std::uint32_t>(image.width));
  entry(257, 4, 1, static_cast<std::uint32_t>(image.height));
  entry(258, 3, 4, bitsOffset);  // bits per sample
  entry(259, 3, 1, 1);           // no compression
  entry(262, 3, 1, 2);           // RGB
  entry(273, 4, 1, dataOffset);
  entry(277, 3, 1, 4);
  entry(278, 4, 1, static_cast<std::uint32_t>(image.height));
  entry(279, 4, 1, stripBytes);
  entry(284, 3, 1, 1);
  entry(338, 3, 1, 1);  // associated (premultiplied) alpha
  u32(0);
  for (int i = 0; i < 4; ++i) u16(8);
  for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    out.insert(out.end(), {image.pixels[i + 2], image.pixels[i + 1], image.pixels[i], image.pixels[i + 3]});
  }
  return out;
}

// Area-averaging reduction: every output pixel is the mean of the source
// area it covers (the image is only ever shrunk).
ScreenshotImage scale(const ScreenshotImage& image, std::size_t width, std::size_t height) {
  if (width == 0 || height == 0) throw ScreenshotRenderError::contextCreationFailed({double(width), double(height)});
  ScreenshotImage out{width, height, std::vector<std::uint8_t>(width * height * 4)};
  double sx = double(image.width) / double(width), sy = double(image.height) / double(height);
  for (std::size_t y = 0; y < height; ++y) {
    double y0 = y * sy, y1 = (y + 1) * sy;
    for (std::size_t x = 0; x < width; ++x) {
      double x0 = x * sx, x1 = (x + 1) * sx;
      double sum[4] = {0, 0, 0, 0}, weight = 0;
      for (std::size_t yy = std::size_t(y0); yy < std::min<std::size_t>(image.height, std::size_t(std::ceil(y1)));
           ++yy) {
        double wy = std::min(y1, double(yy + 1)) - std::max(y0, double(yy));
        for (std::size_t xx = std::size_t(x0); xx < std::min<std::size_t>(image.width, std::size_t(std::ceil(x1)));
             ++xx) {
          double w = wy * (std::min(x1, double(xx + 1)) - std::max(x0, double(xx)));
          const std::uint8_t* p = image.pixels.data() + (yy * image.width + xx) * 4;
          for (int c = 0; c < 4; ++c) sum[c] += w * p[c];
          weight += w;
        }
      }
      std::uint8_t* q = out.pixels.data() + (y * width + x) * 4;
      for (int c = 0; c < 4; ++c) q[c] = static_cast<std::uint8_t>(std::lround(weight > 0 ? sum[c] / weight : 0));
    }
  }
  return out;
}

}  // namespace

ScreenshotImage decode(const Data& encoded) {
  auto type = sourceType(encoded);
  if (type == SourceType::png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, encoded.data(), encoded.size()))
      throw ScreenshotRenderError::decodingFailed();
    image.format = PNG_FORMAT_BGRA;
    ScreenshotImage out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
      png_image_free(&image);
      throw ScreenshotRenderError::decodingFailed();
    }
    for (std::size_t i = 0; i + 3 < out.pixels.size(); i += 4) {
      unsigned a = out.pixels[i + 3];
      for (int c = 0; c < 3; ++c) out.pixels[i + c] = static_cast<std::uint8_t>((out.pixels[i + c] * a + 127) / 255);
    }
    return out;
  }
  if (type != SourceType::jpeg) throw ScreenshotRenderError::decodingFailed();
  jpeg_decompress_struct info{};
  JpegError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = jpegFail;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    throw ScreenshotRenderError::decodingFailed();
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, encoded.data(), static_cast<unsigned long>(encoded.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  ScreenshotImage out{info.output_width, info.output_height, {}};
  out.pixels.resize(out.width * out.height * 4);
  std::vector<std::uint8_t> row(out.width * 3);
  while (info.output_scanline < info.output_height) {
    std::size_t y = info.output_scanline;
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    for (std::size_t x = 0; x < out.width; ++x) {
      std::uint8_t* q = out.pixels.data() + (y * out.width + x) * 4;
      q[0] = row[x * 3 + 2];
      q[1] = row[x * 3 + 1];
      q[2] = row[x * 3];
      q[3] = 255;
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return out;
}

ScreenshotImage transform(const ScreenshotImage& image, const ScreenshotPlan& plan) {
  ScreenshotImage cut = image;
  if (plan.cropRect) {
    const auto& r = *plan.cropRect;
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x + r.width > double(image.width) ||
        r.y + r.height > double(image.height)) {
      throw ScreenshotRenderError::croppingFailed(r, image.size());
    }
    cut = ScreenshotImage{std::size_t(r.width), std::size_t(r.height), {}};
    cut.pixels.resize(cut.width * cut.height * 4);
    for (std::size_t y = 0; y < cut.height; ++y) {
      std::memcpy(cut.pixels.data() + y * cut.width * 4,
                  image.pixels.data() + ((std::size_t(r.y) + y) * image.width + std::size_t(r.x)) * 4, cut.width * 4);
    }
  }
  auto width = std::size_t(plan.outputSize.width), height = std::size_t(plan.outputSize.height);
  if (cut.width == width && cut.height == height) return cut;
  return scale(cut, width, height);
}

Data encode(const ScreenshotImage& image, const ScreenshotEncoding& encoding) {
  if (auto quality = encoding.compressionQuality(); encoding.format() == ScreenshotImageFormat::jpeg) {
    if (!(*quality > 0 && *quality <= 1)) throw ScreenshotRenderError::compressionQualityOutOfRange(*quality);
    return encodeJpeg(image, *quality);
  }
  if (encoding.format() == ScreenshotImageFormat::tiff) return encodeTiff(image);
  return encodePng(image);
}

ScreenshotResult render(const ScreenshotImage& transformed, const ScreenshotSize& sourceSize,
                        const ScreenshotEncoding& encoding, std::optional<double> screenScale) {
  return {encode(transformed, encoding), encoding.format(), transformed.size(), sourceSize, screenScale};
}

ScreenshotResult render(const ScreenshotImage& image, const ScreenshotPlan& plan, const ScreenshotEncoding& encoding,
                        std::optional<double> screenScale) {
  return render(transform(image, plan), image.size(), encoding, screenScale);
}

ScreenshotResult render(const Data& encoded, const ScreenshotConfiguration& configuration,
                        std::optional<double> screenScale) {
  auto type = sourceType(encoded);
  if (type == SourceType::unknown) throw ScreenshotRenderError::unreadableImageData();
  auto size = dimensions(encoded, type);
  if (!size) throw ScreenshotRenderError::unreadableImageData();
  if (!(size->width > 0) || !(size->height > 0)) throw ScreenshotRenderError::unknownImageDimensions();
  auto plan = ScreenshotGeometry::plan(configuration, *size, screenScale);
  if (!plan.cropRect && plan.scaleFactor == 1 && configuration.encoding.format() == ScreenshotImageFormat::png &&
      type == SourceType::png) {
    return {encoded, ScreenshotImageFormat::png, *size, *size, screenScale};
  }
  auto image = decode(encoded);
  return render(image, plan, configuration.encoding, screenScale);
}

}  // namespace ScreenshotRenderer

}  // namespace QZControlCore
