/*
 * Turns the bytes of a PNG or JPEG logo into a new PNG that fits a square and stands upright. A
 * decoder checks the picture's size against the limits and fills an Image; this is then shrunk,
 * turned and encoded, so text, Exif and other side data do not reach the result. Each library is
 * driven by a pair of functions: the outer one owns the objects and the jump target, the inner one
 * makes the calls that may jump. Refusals and library failures both come out as an empty optional.
 */
#include "daemon/service/logo_image.h"

// libpng and libjpeg report errors by a long jump back to where decoding began: the functions
// that call them keep every object with a destructor in their callers' frames.
#include <jpeglib.h>
#include <png.h>
// After jpeglib.h, which it needs.
#include <jerror.h>

#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <vector>

namespace zuzudaz {
namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kJpegStart("\xff\xd8\xff", 3);
// Text and other side chunks of a PNG are skipped, and may not make the decoder allocate more.
constexpr size_t kMaxPngChunk = 8u << 20;

// Eight-bit pixels, four channels (the fourth is opaque when the picture has no alpha).
struct Image {
  int width = 0;
  int height = 0;
  // Decides the output format as well: encodePng writes four channels when set, and drops the
  // fourth otherwise.
  bool alpha = false;
  // Rows from the top down without padding: pixel (x, y) starts at (y * width + x) * 4.
  std::vector<uint8_t> pixels;
};

// --- PNG --------------------------------------------------------------------------------------

struct MemoryReader {
  // Borrowed from the caller's bytes; it moves forward as `left` shrinks, so the two always
  // describe the unread rest.
  const unsigned char* data;
  size_t left;
};

void readFromMemory(png_structp png, png_bytep out, size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  // png_error does not return: it ends in pngError, so the copy below never runs past the input.
  if (count > reader->left) png_error(png, "the picture ends early");
  std::memcpy(out, reader->data, count);
  reader->data += count;
  reader->left -= count;
}

// Lands at the setjmp in decodePng or encodePng, whichever is running. libpng does not expect an
// error handler to return.
[[noreturn]] void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

// Reads the whole picture into `image`; false when it is outside the limits.
bool readPng(png_structp png, png_infop info, MemoryReader* reader, const LogoLimits& limits,
             Image* image, std::vector<png_bytep>* rows) {
  // The source and the limits must be in place before png_read_info, which already reads the
  // header and the chunks in front of the pixels.
  png_set_read_fn(png, reader, readFromMemory);
  png_set_user_limits(png, static_cast<png_uint_32>(limits.maxEdge),
                      static_cast<png_uint_32>(limits.maxEdge));
  png_set_chunk_malloc_max(png, kMaxPngChunk);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  const int colorType = png_get_color_type(png, info);
  if (width < 1 || height < 1 || width > static_cast<png_uint_32>(limits.maxEdge) ||
      height > static_cast<png_uint_32>(limits.maxEdge)) {
    return false;
  }
  // The picture as a decoder keeps it: 16-bit channels take eight bytes a pixel, others four.
  const uint64_t decodedBytes = uint64_t{width} * height * (bitDepth == 16 ? 8 : 4);
  // Checked before any pixel memory is taken. A 1000 x 1000 picture counts as 8,000,000 bytes with
  // 16-bit channels and 4,000,000 otherwise, though `pixels` takes four bytes a pixel in both
  // cases.
  if (decodedBytes > limits.maxDecodedBytes) return false;

  // A palette, grey or RGB picture can carry transparency in a tRNS chunk without an alpha bit in
  // its colour type, so both are looked at.
  const bool transparent = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  image->alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || transparent;
  // The following requests bring every colour type to eight-bit RGBA: palettes and small grey
  // depths are expanded, tRNS becomes an alpha channel, 16-bit channels are scaled down, grey is
  // spread over three channels, and an opaque fourth byte is added where there is no alpha.
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (transparent) png_set_tRNS_to_alpha(png);
  if (bitDepth == 16) png_set_scale_16(png);
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  if (!image->alpha) png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  // Requested before png_read_update_info, which settles the row layout; png_read_image then makes
  // the several passes an interlaced picture needs.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The row size after the conversions. The row pointers below are spaced width * 4 bytes apart,
  // so a longer row would overrun its place.
  if (png_get_rowbytes(png, info) != size_t{width} * 4) return false;

  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->pixels.resize(size_t{width} * height * 4);
  rows->resize(height);
  for (png_uint_32 y = 0; y < height; ++y) (*rows)[y] = &image->pixels[size_t{y} * width * 4];
  // Reading stops with the last row; chunks behind the picture data are not examined.
  png_read_image(png, rows->data());
  return true;
}

std::optional<Image> decodePng(std::string_view bytes, const LogoLimits& limits) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::nullopt;
  }
  MemoryReader reader{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
  Image image;
  std::vector<png_bytep> rows;
  // Volatile, since an ordinary local changed after setjmp has no defined value once longjmp has
  // come back.
  volatile bool read = false;
  // setjmp gives 0 on the first pass. A libpng error returns here a second time with 1, skips the
  // reading and leaves `read` false, so both paths reach the clean-up below.
  if (setjmp(png_jmpbuf(png)) == 0) {
    read = readPng(png, info, &reader, limits, &image, &rows);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  if (!read) return std::nullopt;
  return image;
}

// The io pointer is the `out` string in encodePng's frame, which grows as libpng hands over
// finished pieces.
void appendToString(png_structp png, png_bytep data, size_t count) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), count);
}
void flushNothing(png_structp) {}

void writePng(png_structp png, png_infop info, const Image* image, std::string* out,
              std::vector<png_bytep>* rows) {
  png_set_write_fn(png, out, appendToString, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image->width),
               static_cast<png_uint_32>(image->height), 8,
               image->alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Has to follow png_write_info: the header has declared three channels by then, and this tells
  // libpng that the rows in memory still have four.
  if (!image->alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // the fourth byte is dropped
  rows->resize(static_cast<size_t>(image->height));
  for (int y = 0; y < image->height; ++y) {
    (*rows)[static_cast<size_t>(y)] =
        const_cast<png_bytep>(&image->pixels[static_cast<size_t>(y) * image->width * 4]);
  }
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
}

std::optional<std::string> encodePng(const Image& image) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return std::nullopt;
  }
  std::string out;
  std::vector<png_bytep> rows;
  volatile bool written = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    writePng(png, info, &image, &out, &rows);
    // Reached only when png_write_end has returned, so a half-written string is never handed out.
    written = true;
  }
  png_destroy_write_struct(&png, &info);
  if (!written) return std::nullopt;
  return out;
}

// --- JPEG -------------------------------------------------------------------------------------

struct JpegErrors {
  // Must stay the first member: libjpeg hands back a pointer to the manager, and the handlers cast
  // it to the whole JpegErrors.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  bool endedEarly;
};

// Replaces libjpeg's default handler, which would end the process; like that one, it must not
// return.
[[noreturn]] void jpegFailed(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}

// Warnings are not printed; a picture cut short is noted, and refused: one whose bytes end early,
// and one whose picture data ends early at a marker (its missing part would be shown grey).
void jpegMessage(j_common_ptr info, int level) {
  // Negative levels are warnings, the others trace messages. Warnings other than these two do not
  // lead to a refusal.
  if (level < 0 &&
      (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER)) {
    reinterpret_cast<JpegErrors*>(info->err)->endedEarly = true;
  }
}

// The orientation tag (1-8) of the picture's Exif block; 1 (upright) when there is none.
int exifOrientation(jpeg_saved_marker_ptr marker) {
  // A block that is not usable Exif is passed over and the next saved marker is tried.
  for (; marker != nullptr; marker = marker->next) {
    // 14 is the six-byte Exif name plus the eight-byte TIFF header, so the reads at offsets 0 to 7
    // below stay inside the block.
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 14 ||
        std::memcmp(marker->data, "Exif\0\0", 6) != 0) {
      continue;
    }
    // Offsets in the block count from the TIFF header, not from the Exif name.
    const uint8_t* tiff = marker->data + 6;
    const size_t size = marker->data_length - 6;
    bool bigEndian;
    if (tiff[0] == 'M' && tiff[1] == 'M') {
      bigEndian = true;
    } else if (tiff[0] == 'I' && tiff[1] == 'I') {
      bigEndian = false;
    } else {
      continue;
    }
    // The bytes 00 06 give 6 in an "MM" block, and 06 00 give 6 in an "II" block. Neither helper
    // checks its range; the callers do so first.
    auto u16 = [&](size_t at) -> uint32_t {
      return bigEndian ? (uint32_t{tiff[at]} << 8) | tiff[at + 1]
                       : (uint32_t{tiff[at + 1]} << 8) | tiff[at];
    };
    auto u32 = [&](size_t at) -> uint32_t {
      return bigEndian ? (u16(at) << 16) | u16(at + 2) : (u16(at + 2) << 16) | u16(at);
    };
    if (u16(2) != 42) continue;
    const size_t directory = u32(4);
    if (directory + 2 > size) continue;
    const uint32_t entries = u16(directory);
    for (uint32_t i = 0; i < entries; ++i) {
      // Entries take 12 bytes each after a two-byte count: with the directory at 8, the first
      // starts at 10 and its value is at 18.
      const size_t entry = directory + 2 + size_t{i} * 12;
      // The entry count comes from the picture and may promise more than the block holds.
      if (entry + 12 > size) break;
      // Tag 0x0112 is the orientation and type 3 a 16-bit number, which is stored in the entry
      // itself.
      if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {
        const uint32_t value = u16(entry + 8);
        // Anything outside 1 to 8 counts as upright, which keeps normalizeLogo's table index in
        // range.
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
      }
    }
  }
  return 1;
}

bool readJpeg(jpeg_decompress_struct* info, const LogoLimits& limits, Image* image,
              int* orientation) {
  jpeg_read_header(info, TRUE);
  const JDIMENSION width = info->image_width;
  const JDIMENSION height = info->image_height;
  if (width < 1 || height < 1 || width > static_cast<JDIMENSION>(limits.maxEdge) ||
      height > static_cast<JDIMENSION>(limits.maxEdge) ||
      uint64_t{width} * height * 4 > limits.maxDecodedBytes) {
    return false;
  }
  *orientation = exifOrientation(info->marker_list);
  // libjpeg does not convert CMYK to RGB but can turn YCCK into CMYK, so both arrive as four ink
  // channels and are converted below. Other pictures come as RGB with a spare fourth byte.
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  info->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBX;
  jpeg_start_decompress(info);
  if (info->output_components != 4) return false;
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->pixels.resize(size_t{width} * height * 4);
  // jpeg_read_scanlines advances output_scanline, so each row is decoded straight into its final
  // place.
  while (info->output_scanline < height) {
    JSAMPROW row = &image->pixels[size_t{info->output_scanline} * width * 4];
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  if (cmyk) {
    // Stored inverted, as the writers of such files do.
    for (size_t i = 0; i < image->pixels.size(); i += 4) {
      // With inverted values 255 means no ink, so colour and black simply multiply: 200 with a
      // black value of 128 gives 200 * 128 / 255 = 100.
      const unsigned k = image->pixels[i + 3];
      for (size_t c = 0; c < 3; ++c)
        image->pixels[i + c] = static_cast<uint8_t>(image->pixels[i + c] * k / 255);
      image->pixels[i + 3] = 0xff;
    }
  } else {
    // libjpeg leaves the spare byte undefined, so it is made opaque here.
    for (size_t i = 3; i < image->pixels.size(); i += 4) image->pixels[i] = 0xff;
  }
  return true;
}

std::optional<Image> decodeJpeg(std::string_view bytes, const LogoLimits& limits,
                                int* orientation) {
  // Zeroed, so that jpeg_destroy_decompress can run even if creation fails before anything was
  // allocated.
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  // The handlers are installed before jpeg_create_decompress, which can already report an error.
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpegFailed;
  errors.manager.emit_message = jpegMessage;
  Image image;
  volatile bool read = false;
  if (setjmp(errors.jump) == 0) {
    jpeg_create_decompress(&info);
    info.mem->max_memory_to_use = static_cast<long>(limits.maxDecodedBytes);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    // Must precede jpeg_read_header; otherwise the Exif markers are skipped and marker_list stays
    // empty. 0xffff is large enough for a whole marker.
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    read = readJpeg(&info, limits, &image, orientation);
  }
  jpeg_destroy_decompress(&info);
  // libjpeg fills up a picture that was cut short and finishes normally, so `read` alone would
  // accept it.
  if (!read || errors.endedEarly) return std::nullopt;
  return image;
}

// --- shape ------------------------------------------------------------------------------------

// Each pixel of the smaller picture is the mean of the pixels it covers (colours weighted by
// their opacity).
Image shrink(const Image& source, int width, int height) {
  Image out;
  out.width = width;
  out.height = height;
  out.alpha = source.alpha;
  out.pixels.resize(size_t(width) * height * 4);
  for (int ty = 0; ty < height; ++ty) {
    // Neighbouring ranges meet without gap or overlap: from 10 rows to 4 they are 0-1, 2-4, 5-6
    // and 7-9. The max keeps a range from being empty, so `count` below is never zero.
    const int y0 = static_cast<int>(int64_t{ty} * source.height / height);
    const int y1 = std::max(y0 + 1, static_cast<int>(int64_t{ty + 1} * source.height / height));
    for (int tx = 0; tx < width; ++tx) {
      const int x0 = static_cast<int>(int64_t{tx} * source.width / width);
      const int x1 = std::max(x0 + 1, static_cast<int>(int64_t{tx + 1} * source.width / width));
      uint64_t sum[4] = {0, 0, 0, 0};
      for (int y = y0; y < y1; ++y) {
        const uint8_t* p = &source.pixels[(size_t(y) * source.width + x0) * 4];
        for (int x = x0; x < x1; ++x, p += 4) {
          const unsigned a = p[3];
          sum[0] += p[0] * a;
          sum[1] += p[1] * a;
          sum[2] += p[2] * a;
          sum[3] += a;
        }
      }
      uint8_t* q = &out.pixels[(size_t(ty) * width + tx) * 4];
      const uint64_t count = uint64_t(y1 - y0) * (x1 - x0);
      // Dividing by the summed opacity keeps hidden colours out: an opaque red of 255 beside a
      // fully transparent pixel stays 255, while the opacity becomes 255 / 2 = 127. Fully
      // transparent areas become black instead of dividing by zero.
      for (int c = 0; c < 3; ++c) q[c] = sum[3] == 0 ? 0 : static_cast<uint8_t>(sum[c] / sum[3]);
      q[3] = static_cast<uint8_t>(sum[3] / count);
    }
  }
  return out;
}

// Mirrored left to right and/or top to bottom, then turned a quarter clockwise.
Image orient(const Image& source, bool mirror, bool flip, bool quarter) {
  Image out;
  out.alpha = source.alpha;
  out.width = quarter ? source.height : source.width;
  out.height = quarter ? source.width : source.height;
  out.pixels.resize(source.pixels.size());
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < source.width; ++x) {
      const int mx = mirror ? source.width - 1 - x : x;
      const int my = flip ? source.height - 1 - y : y;
      // A quarter turn makes the old top row the right column: in a picture 3 wide and 2 high,
      // pixel (0, 0) moves to (1, 0) of one 2 wide and 3 high.
      const int tx = quarter ? source.height - 1 - my : mx;
      const int ty = quarter ? mx : my;
      std::memcpy(&out.pixels[(size_t(ty) * out.width + tx) * 4],
                  &source.pixels[(size_t(y) * source.width + x) * 4], 4);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> normalizeLogo(std::string_view bytes, const LogoLimits& limits) {
  // The content decides the type, never a name or a content type.
  std::optional<Image> image;
  // Only the JPEG decoder changes this; a PNG is taken as upright.
  int orientation = 1;
  if (bytes.starts_with(kPngSignature)) {
    image = decodePng(bytes, limits);
  } else if (bytes.starts_with(kJpegStart)) {
    image = decodeJpeg(bytes, limits, &orientation);
  }
  if (!image) return std::nullopt;

  // Made small first (to fit the square, keeping its proportions), then turned upright.
  const int edge = std::min(std::max(image->width, image->height), limits.logoEdge);
  // Smaller pictures keep their size; nothing is enlarged.
  if (std::max(image->width, image->height) > edge) {
    int width = edge, height = edge;
    // With an edge of 256, a 1000 x 500 picture gives 512, which is too wide, so the width stays
    // 256 and the height becomes 256 * 500 / 1000 = 128.
    const int64_t widthAtFullHeight = int64_t{edge} * image->width / image->height;
    if (widthAtFullHeight <= edge) {
      width = static_cast<int>(widthAtFullHeight);
    } else {
      height = static_cast<int>(int64_t{edge} * image->height / image->width);
    }
    // A very thin picture can round down to nothing: 3000 x 5 at an edge of 256 gives a height of
    // 0 and is refused.
    if (width < 1 || height < 1) return std::nullopt;
    image = shrink(*image, width, height);
  }
  // Orientation tags 2-8: mirrored, turned half way, flipped, transposed, turned a quarter
  // clockwise, transversed, turned a quarter counter-clockwise.
  static constexpr struct {
    bool mirror, flip, quarter;
  } kOrientations[9] = {{false, false, false}, {false, false, false}, {true, false, false},
                        {true, true, false},   {false, true, false},  {false, true, true},
                        {false, false, true},  {true, false, true},   {true, true, true}};
  // Indexed by the tag itself, so entry 0 is only a filler. Tag 8 mirrors and flips, which is a
  // half turn, then adds a quarter clockwise, ending a quarter counter-clockwise.
  const auto& how = kOrientations[orientation];
  if (how.mirror || how.flip || how.quarter) {
    image = orient(*image, how.mirror, how.flip, how.quarter);
  }
  // Encoded anew even when neither size nor orientation changed, so the input bytes themselves are
  // never returned.
  return encodePng(*image);
}

}  // namespace zuzudaz
