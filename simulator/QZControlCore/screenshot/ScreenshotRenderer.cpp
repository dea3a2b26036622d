/*
 * Turns a captured image into the encoded bytes of a screenshot. Encoded input is recognised by
 * its first bytes, measured from its header and planned; it is then either returned as it came or
 * decoded, cropped, shrunk and encoded again. A caller that already holds pixels enters later, at
 * the render overloads that take a ScreenshotImage. Between the steps pixels are B, G, R, A with
 * premultiplied alpha, so decoders and encoders convert at the edges. libjpeg errors become false
 * returns from small wrapper functions and end up as ScreenshotRenderError.
 */
#include "QZControlCore/screenshot/ScreenshotRenderer.hpp"

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <stdio.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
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

// libjpeg reports errors by longjmp. Only the small frames below call into
// it, and they own nothing: the decoder's and encoder's state, the rows and
// the output are owned by their callers, whose frames a longjmp never
// crosses.
struct JpegError {
  // Has to stay the first member: libjpeg hands back only the jpeg_error_mgr pointer, and jpegFail
  // casts it to the enclosing JpegError to reach jump.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};
// libjpeg requires error_exit not to return. The jump lands in the setjmp of the wrapper that made
// the current call, which is why every wrapper sets jump anew before touching libjpeg; a stale one
// would point into a finished frame.
void jpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// A decompressor, destroyed on every way out.
struct JpegReader {
  jpeg_decompress_struct info{};
  JpegError error{};
  JpegReader() {
    // info.err points into this same object, so a copy would still report to the original; hence
    // the deleted copy operations below.
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
  }
  ~JpegReader() { jpeg_destroy_decompress(&info); }
  JpegReader(const JpegReader&) = delete;
  JpegReader& operator=(const JpegReader&) = delete;
};

// Reads the header of `bytes` and, when `start`, starts decompressing to
// RGB; false on a libjpeg error.
bool jpegBegin(JpegReader* reader, const Data* bytes, bool start) {
  if (setjmp(reader->error.jump)) return false;
  jpeg_create_decompress(&reader->info);
  jpeg_mem_src(&reader->info, bytes->data(), static_cast<unsigned long>(bytes->size()));
  jpeg_read_header(&reader->info, TRUE);
  if (start) {
    // Must be set between reading the header, which picks a default colour space, and the start,
    // which fixes it; decode relies on three bytes per pixel, also for a grey JPEG.
    reader->info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&reader->info);
  }
  return true;
}

bool jpegReadRow(JpegReader* reader, JSAMPROW row) {
  if (setjmp(reader->error.jump)) return false;
  JSAMPROW rows[1] = {row};
  jpeg_read_scanlines(&reader->info, rows, 1);
  return true;
}

bool jpegEnd(JpegReader* reader) {
  if (setjmp(reader->error.jump)) return false;
  jpeg_finish_decompress(&reader->info);
  return true;
}

// A compressor writing to a buffer it owns (libjpeg's memory destination
// loses its buffer when an error comes after the buffer grew).
struct JpegWriter {
  jpeg_compress_struct info{};
  JpegError error{};
  jpeg_destination_mgr destination{};
  unsigned char* buffer = nullptr;
  std::size_t capacity = 0;
  JpegWriter() {
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpegFail;
    destination.init_destination = [](j_compress_ptr c) { grow(c); };
    destination.empty_output_buffer = [](j_compress_ptr c) -> boolean {
      grow(c);
      return TRUE;
    };
    destination.term_destination = [](j_compress_ptr) {};
  }
  ~JpegWriter() {
    jpeg_destroy_compress(&info);
    std::free(buffer);
  }
  std::size_t size() const { return capacity - destination.free_in_buffer; }
  // Makes room after the bytes written so far (all of the buffer).
  static void grow(j_compress_ptr c) {
    auto* w = static_cast<JpegWriter*>(c->client_data);
    const std::size_t grown = w->capacity ? w->capacity * 2 : 65536;
    auto* bigger = static_cast<unsigned char*>(std::realloc(w->buffer, grown));
    // On failure realloc leaves the old block alone and error_exit jumps away, so buffer still
    // holds it for the destructor to free.
    if (!bigger) {
      c->err->msg_code = JERR_OUT_OF_MEMORY;
      c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
    }
    // libjpeg expects the whole buffer to be taken as full when it asks for room, whatever
    // free_in_buffer says, so writing resumes at the old capacity: growing 65536 to 131072
    // continues at offset 65536 with 65536 bytes free.
    w->destination.next_output_byte = bigger + w->capacity;
    w->destination.free_in_buffer = grown - w->capacity;
    w->buffer = bigger;
    w->capacity = grown;
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;
};

bool jpegBeginWrite(JpegWriter* writer, std::size_t width, std::size_t height, int quality) {
  if (setjmp(writer->error.jump)) return false;
  jpeg_compress_struct& info = writer->info;
  jpeg_create_compress(&info);
  info.client_data = writer;
  // dest goes in after jpeg_create_compress, which clears the struct, and before
  // jpeg_start_compress, which calls init_destination and through it grow; that in turn needs
  // client_data.
  info.dest = &writer->destination;
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  return true;
}

bool jpegWriteRow(JpegWriter* writer, JSAMPROW row) {
  if (setjmp(writer->error.jump)) return false;
  JSAMPROW rows[1] = {row};
  jpeg_write_scanlines(&writer->info, rows, 1);
  return true;
}

bool jpegEndWrite(JpegWriter* writer) {
  if (setjmp(writer->error.jump)) return false;
  jpeg_finish_compress(&writer->info);
  return true;
}

// Width and height from the headers alone; nothing when unreadable.
std::optional<ScreenshotSize> dimensions(const Data& bytes, SourceType type) {
  if (type == SourceType::png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    ScreenshotSize size{double(image.width), double(image.height)};
    // Reading stops after the header here, so libpng's state has to be released by hand; finishing
    // the read would do that by itself.
    png_image_free(&image);
    return size;
  }
  JpegReader reader;
  if (!jpegBegin(&reader, &bytes, false)) return std::nullopt;
  return ScreenshotSize{double(reader.info.image_width), double(reader.info.image_height)};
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
  // Rounds to the nearest value by adding half of alpha: a stored 100 at alpha 128 becomes (25500
  // + 64) / 128 = 199. Alpha 0 is skipped because it would divide by zero, 255 because nothing
  // would change, and the cap at 255 catches a colour greater than its alpha.
  for (std::size_t i = 0; i + 3 < straight.size(); i += 4) {
    unsigned a = straight[i + 3];
    if (a != 0 && a != 255) {
      for (int c = 0; c < 3; ++c)
        straight[i + c] = static_cast<std::uint8_t>(std::min(255u, (straight[i + c] * 255u + a / 2) / a));
    }
  }
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes, and size then
  // tells the bytes actually used.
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
  JpegWriter writer;
  // libjpeg counts quality from 1 to 100, so 0.8 becomes 80; a tiny value that rounds to 0 is
  // raised to 1 by libjpeg.
  if (!jpegBeginWrite(&writer, image.width, image.height, static_cast<int>(std::lround(quality * 100))))
    throw ScreenshotRenderError::encodingFailed(ScreenshotImageFormat::jpeg);
  std::vector<std::uint8_t> row(image.width * 3);
  for (std::size_t y = 0; y < image.height; ++y) {
    const std::uint8_t* source = image.pixels.data() + y * image.width * 4;
    // Alpha is dropped. As the colours are premultiplied, the result looks as if laid over black:
    // half-transparent white, stored as 128, comes out mid grey.
    for (std::size_t x = 0; x < image.width; ++x) {
      row[x * 3] = source[x * 4 + 2];
      row[x * 3 + 1] = source[x * 4 + 1];
      row[x * 3 + 2] = source[x * 4];
    }
    if (!jpegWriteRow(&writer, row.data())) throw ScreenshotRenderError::encodingFailed(ScreenshotImageFormat::jpeg);
  }
  if (!jpegEndWrite(&writer)) throw ScreenshotRenderError::encodingFailed(ScreenshotImageFormat::jpeg);
  return Data(writer.buffer, writer.buffer + writer.size());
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
  // The directory takes 2 + 11 * 12 + 4 = 138 bytes after the 8-byte header, so the bit depths
  // start at 146 and the pixels at 154. These offsets hold only while entries equals the number of
  // entry calls below; adding a tag means raising it, and tags must stay in ascending order.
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
  // sx and sy are source pixels per output pixel, not necessarily whole. From 3 to 2 columns sx is
  // 1.5: output 0 takes column 0 and half of column 1, output 1 the other half and column 2, with
  // weights adding up to 1.5 per row for both.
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
          // Averaging premultiplied values keeps the hidden colour of transparent pixels from
          // bleeding into their neighbours.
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
      // Premultiplies with rounding, the reverse of the step in encodePng: 200 at alpha 128
      // becomes (25600 + 127) / 255 = 100. Partly transparent colours can shift on the way, as
      // this 100 goes back to 199, not 200.
      for (int c = 0; c < 3; ++c) out.pixels[i + c] = static_cast<std::uint8_t>((out.pixels[i + c] * a + 127) / 255);
    }
    return out;
  }
  if (type != SourceType::jpeg) throw ScreenshotRenderError::decodingFailed();
  JpegReader reader;
  if (!jpegBegin(&reader, &encoded, true)) throw ScreenshotRenderError::decodingFailed();
  const jpeg_decompress_struct& info = reader.info;
  ScreenshotImage out{info.output_width, info.output_height, {}};
  out.pixels.resize(out.width * out.height * 4);
  std::vector<std::uint8_t> row(out.width * 3);
  while (info.output_scanline < info.output_height) {
    // Noted before the read, because jpeg_read_scanlines advances output_scanline; info is a
    // reference and shows the new value.
    std::size_t y = info.output_scanline;
    if (!jpegReadRow(&reader, row.data())) throw ScreenshotRenderError::decodingFailed();
    for (std::size_t x = 0; x < out.width; ++x) {
      std::uint8_t* q = out.pixels.data() + (y * out.width + x) * 4;
      q[0] = row[x * 3 + 2];
      q[1] = row[x * 3 + 1];
      q[2] = row[x * 3];
      q[3] = 255;
    }
  }
  if (!jpegEnd(&reader)) throw ScreenshotRenderError::decodingFailed();
  return out;
}

ScreenshotImage transform(const ScreenshotImage& image, const ScreenshotPlan& plan) {
  ScreenshotImage cut = image;
  if (plan.cropRect) {
    const auto& r = *plan.cropRect;
    // Keeps the row copies below inside the source. The casts that follow drop fractions, which
    // cannot push the far edge past the sum checked here.
    if (r.x < 0 || r.y < 0 || r.width < 1 || r.height < 1 || r.x + r.width > double(image.width) ||
        r.y + r.height > double(image.height)) {
      throw ScreenshotRenderError::croppingFailed(r, image.size());
    }
    cut = ScreenshotImage{std::size_t(r.width), std::size_t(r.height), {}};
    cut.pixels.resize(cut.width * cut.height * 4);
    for (std::size_t y = 0; y < cut.height; ++y) {
      // Goes row by row, since source rows are longer than the cut ones. With a 1000-pixel-wide
      // image and a crop at (100, 200), the first row starts at byte (200 * 1000 + 100) * 4 =
      // 800400.
      std::memcpy(cut.pixels.data() + y * cut.width * 4,
                  image.pixels.data() + ((std::size_t(r.y) + y) * image.width + std::size_t(r.x)) * 4, cut.width * 4);
    }
  }
  auto width = std::size_t(plan.outputSize.width), height = std::size_t(plan.outputSize.height);
  // Skips resampling when the size already fits. A fractional output size has been cut down by the
  // casts, and one below 1 becomes 0, which scale refuses.
  if (cut.width == width && cut.height == height) return cut;
  return scale(cut, width, height);
}

Data encode(const ScreenshotImage& image, const ScreenshotEncoding& encoding) {
  if (auto quality = encoding.compressionQuality(); encoding.format() == ScreenshotImageFormat::jpeg) {
    // Written as a negation so that NaN is refused as well.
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
  // The bytes pass through only when nothing has to change. A JPEG capture asked for as PNG is
  // decoded, and so is anything whose plan has a crop, even one of the whole area.
  if (!plan.cropRect && plan.scaleFactor == 1 && configuration.encoding.format() == ScreenshotImageFormat::png &&
      type == SourceType::png) {
    return {encoded, ScreenshotImageFormat::png, *size, *size, screenScale};
  }
  auto image = decode(encoded);
  return render(image, plan, configuration.encoding, screenScale);
}

}  // namespace ScreenshotRenderer

}  // namespace QZControlCore
