#include "zorvek/core/cvdata/ImageFileHeader.h"

#include "zorvek/core/util/Exception.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <string>

namespace zorvek {
namespace core {
namespace cvdata {

namespace {

// View of the buffer that owns nothing. It also keeps what by reference, so the buffer and the
// string must both outlive it, as they do for the temporaries made in read().
class Bytes {
public:
  Bytes(const unsigned char* p, size_t n, const std::string& what, const char* format)
      : mP(p), mN(n), mWhat(what), mFormat(format) {}

  size_t size() const { return mN; }
  // Written as a subtraction because off + n could wrap for a huge offset taken from the file.
  // With mN = 10, off = 8 and n = 3 the test is 3 <= 2, so it fails.
  bool has(size_t off, size_t n) const { return off <= mN && n <= mN - off; }
  bool starts(size_t off, const char* s) const {
    const size_t n = std::strlen(s);
    return has(off, n) && std::memcmp(mP + off, s, n) == 0;
  }
  unsigned u8(size_t off) const {
    need(off, 1);
    return mP[off];
  }
  unsigned u16be(size_t off) const { return (u8(off) << 8) | u8(off + 1); }
  unsigned u16le(size_t off) const { return u8(off) | (u8(off + 1) << 8); }
  uint32_t u24le(size_t off) const { return u16le(off) | (static_cast<uint32_t>(u8(off + 2)) << 16); }
  uint32_t u32be(size_t off) const { return (static_cast<uint32_t>(u16be(off)) << 16) | u16be(off + 2); }
  uint32_t u32le(size_t off) const { return u16le(off) | (static_cast<uint32_t>(u16le(off + 2)) << 16); }

  [[noreturn]] void fail(const std::string& why) const {
    throw Exception(mWhat + ": " + mFormat + " header " + why);
  }
  void need(size_t off, size_t n) const {
    if (!has(off, n)) fail("is cut short");
  }

private:
  const unsigned char* mP;
  size_t mN;
  const std::string& mWhat;
  const char* mFormat;
};

void png(const Bytes& b, ImageFileHeader& h) {
  // The 8-byte signature and the 4-byte chunk length come first, which puts the chunk type at 12,
  // the width at 16 and the height at 20.
  if (!b.starts(12, "IHDR")) b.fail("has no IHDR chunk first");
  h.width = b.u32be(16);
  h.height = b.u32be(20);
}

void jpeg(const Bytes& b, ImageFileHeader& h) {
  // Walk the marker segments up to the first start-of-frame marker.
  size_t pos = 2;
  for (;;) {
    // Extra FF bytes may pad a marker, so the loop below skips them all and m is the first byte
    // that is not FF.
    if (b.u8(pos) != 0xFF) b.fail("has a broken marker sequence");
    while (b.u8(pos) == 0xFF) ++pos;
    const unsigned m = b.u8(pos++);
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length field
    if (m == 0xD9 || m == 0xDA) b.fail("has no frame header before the image data");
    // The length counts its own two bytes and pos still points at it, so adding it lands on the
    // next marker. A segment marked at offset 2 has its length at 4, and a length of 16 leads to
    // 20.
    const unsigned len = b.u16be(pos);
    if (len < 2) b.fail("has a segment shorter than its length field");
    // C4, C8 and CC lie inside the range but do not start a frame.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      // One byte of sample precision sits between the length and the height.
      h.height = b.u16be(pos + 3);
      h.width = b.u16be(pos + 5);
      if (h.height == 0) b.fail("leaves the height to a later marker");
      return;
    }
    pos += len;
  }
}

void webp(const Bytes& b, ImageFileHeader& h) {
  if (b.starts(12, "VP8 ")) {
    if (b.u8(23) != 0x9D || b.u8(24) != 0x01 || b.u8(25) != 0x2A) b.fail("has no VP8 start code");
    // The low 14 bits hold the size and the top two a scaling hint, which is masked off.
    h.width = b.u16le(26) & 0x3FFF;
    h.height = b.u16le(28) & 0x3FFF;
  } else if (b.starts(12, "VP8L")) {
    if (b.u8(20) != 0x2F) b.fail("has no VP8L signature");
    // Two 14-bit fields, each holding the size minus one: 640 x 480 is stored as 639 | (479 <<
    // 14).
    const uint32_t bits = b.u32le(21);
    h.width = (bits & 0x3FFF) + 1;
    h.height = ((bits >> 14) & 0x3FFF) + 1;
  } else if (b.starts(12, "VP8X")) {
    h.width = static_cast<long long>(b.u24le(24)) + 1;
    h.height = static_cast<long long>(b.u24le(27)) + 1;
  } else {
    b.fail("has no VP8, VP8L or VP8X chunk first");
  }
}

void bmp(const Bytes& b, ImageFileHeader& h) {
  const uint32_t dib = b.u32le(14);
  // The 12-byte header holds 16-bit sizes, while the longer ones are read as signed 32-bit values.
  if (dib == 12) {
    h.width = b.u16le(18);
    h.height = b.u16le(20);
  } else {
    h.width = static_cast<int32_t>(b.u32le(18));
    // Widened before the sign changes, since -2147483648 has no positive counterpart in 32 bits.
    const long long height = static_cast<int32_t>(b.u32le(22));
    h.height = height < 0 ? -height : height;  // negative: rows stored top-down
  }
}

// PBM/PGM/PPM (P1..P6): magic, then width and height as decimal text with white space and '#'
// comments between, read as the decoder reads them: a comment ends at a line feed or a carriage
// return, and the byte right after a number's digits is taken with the number, whatever it is
// ("16#40000" is 16, then 40000).
void netpbm(const Bytes& b, const unsigned char* p, ImageFileHeader& h) {
  // The decoder claims only a magic followed by white space; other bytes go to other decoders.
  b.need(2, 1);
  if (!std::isspace(p[2])) b.fail("has no white space after its magic");
  size_t pos = 2;
  long long v[2] = {0, 0};
  for (long long& value : v) {
    for (;;) {
      b.need(pos, 1);
      if (std::isspace(p[pos])) {
        ++pos;
      } else if (p[pos] == '#') {
        while (b.has(pos, 1) && p[pos] != '\n' && p[pos] != '\r') ++pos;
      } else {
        break;
      }
    }
    if (!std::isdigit(p[pos])) b.fail("has no image size");
    for (int digits = 0; b.has(pos, 1) && std::isdigit(p[pos]); ++pos) {
      if (++digits > 9) b.fail("gives a size of more than 9 digits");
      value = value * 10 + (p[pos] - '0');
    }
    ++pos;  // the byte that ended the number
  }
  h.width = v[0];
  h.height = v[1];
}

// PFM (PF colour, Pf grey): the magic, a line break, width, height and scale, each after one space
// or line break, one more, then the raster of width x height x channels floats. The decoder reads
// only this form (it refuses comments and runs of white space, and reads a CR as the first raster
// byte), so anything else is refused here, before it runs.
void pfm(const Bytes& b, const unsigned char* p, ImageFileHeader& h) {
  auto separator = [&](size_t pos) {
    b.need(pos, 1);
    if (p[pos] != ' ' && p[pos] != '\n') b.fail("needs one space or line break between its fields");
  };
  b.need(2, 1);
  if (p[2] != '\n') b.fail("needs a line break after its magic");
  size_t pos = 3;
  long long v[2] = {0, 0};
  for (long long& value : v) {
    if (!b.has(pos, 1) || !std::isdigit(p[pos])) b.fail("has no image size");
    for (int digits = 0; b.has(pos, 1) && std::isdigit(p[pos]); ++pos) {
      if (++digits > 9) b.fail("gives a size of more than 9 digits");
      value = value * 10 + (p[pos] - '0');
    }
    separator(pos++);
  }
  h.width = v[0];
  h.height = v[1];
  // The scale: a decimal number, not zero (its sign gives the byte order).
  std::string scale;
  // The test for 0 is needed because strchr also finds the terminator of its string. Text beyond
  // 32 characters stays unread and then fails the separator check.
  while (b.has(pos, 1) && scale.size() < 32 && (std::isdigit(p[pos]) || (p[pos] != 0 && std::strchr("+-.eE", p[pos]) != nullptr))) {
    scale += static_cast<char>(p[pos++]);
  }
  // The classic locale fixes '.' as the decimal point whatever the global locale is. The peek
  // below refuses leftovers, such as the "-2" in "1.0-2".
  std::istringstream in(scale);
  in.imbue(std::locale::classic());
  double value = 0.0;
  in >> value;
  if (scale.empty() || in.fail() || in.peek() != std::char_traits<char>::eof() || !std::isfinite(value) ||
      value == 0.0) {
    b.fail("has no scale (a finite decimal number other than 0)");
  }
  separator(pos++);
  const unsigned long long channels = p[1] == 'F' ? 3 : 1;
  // Sizes below 10^9 keep the product under 1.2 x 10^19, which fits in 64 unsigned bits. A 640 x
  // 480 colour image needs 640 * 480 * 3 * 4 = 3686400 bytes.
  if (h.width > 0 && h.height > 0 &&
      !b.has(pos, static_cast<unsigned long long>(h.width) * static_cast<unsigned long long>(h.height) * channels * 4)) {
    b.fail("is followed by a raster cut short");
  }
}

// The first directory's entries that size what the decoder allocates: the image and, in a tiled
// file, one tile (rows per strip the decoder bounds by the height itself). The decoder keeps the
// first of two entries with the same tag, a reader of the last would see another size, so a
// repeated size entry is refused.
void tiff(const Bytes& b, ImageFileHeader& h) {
  const bool little = b.u8(0) == 'I';
  auto u16 = [&](size_t off) { return little ? b.u16le(off) : b.u16be(off); };
  auto u32 = [&](size_t off) { return little ? b.u32le(off) : b.u32be(off); };
  const size_t ifd = u32(4);
  const unsigned n = u16(ifd);
  struct SizeTag {
    unsigned tag;
    const char* name;
    long long* value;
    bool seen;
  } sizes[] = {{256, "image width", &h.width, false},
               {257, "image length", &h.height, false},
               {322, "tile width", &h.tileWidth, false},
               {323, "tile length", &h.tileHeight, false}};
  for (unsigned i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * static_cast<size_t>(i);
    const unsigned tag = u16(e), type = u16(e + 2);
    for (SizeTag& s : sizes) {
      if (s.tag != tag) continue;
      if (s.seen) b.fail(std::string("gives the ") + s.name + " (tag " + std::to_string(tag) + ") twice");
      s.seen = true;
      if (type == 3) {
        *s.value = u16(e + 8);
      } else if (type == 4) {
        *s.value = u32(e + 8);
      } else {
        b.fail(std::string("gives its ") + s.name + " in an unknown field type");
      }
    }
  }
  if (h.width == 0 || h.height == 0) b.fail("gives no image size");
  if (sizes[2].seen != sizes[3].seen || (sizes[2].seen && (h.tileWidth == 0 || h.tileHeight == 0))) {
    b.fail("gives an incomplete tile size");
  }
}

// OpenCV tries its decoders in turn and takes the first that claims the bytes. Two of them look
// past the start of the file, so bytes of any format above may carry their signature as well:
// DICOM ("DICM" at byte 128) and the geodata decoder ("DTED" at byte 140). Such bytes are refused
// rather than checked as one format and decoded as another. Empty when none is there.
std::string foreignSignature(const unsigned char* p, size_t n) {
  static const struct {
    size_t offset;
    const char* magic;
    const char* decoder;
  } kClaims[] = {{128, "DICM", "DICOM"}, {140, "DTED", "DTED"}};
  for (const auto& c : kClaims) {
    if (n >= c.offset + 4 && std::memcmp(p + c.offset, c.magic, 4) == 0) {
      return std::string("also carries the ") + c.decoder + " signature \"" + c.magic + "\" at byte " +
             std::to_string(c.offset) + ", which another decoder would claim";
    }
  }
  return std::string();
}

}  // namespace

ImageFileHeader ImageFileHeader::read(const unsigned char* p, size_t n, const std::string& what) {
  ImageFileHeader h;
  auto is = [&](const char* magic, size_t len) { return n >= len && std::memcmp(p, magic, len) == 0; };
  if (is("\x89PNG\r\n\x1a\n", 8)) {
    h.format = "PNG";
    png(Bytes(p, n, what, "PNG"), h);
  } else if (is("\xFF\xD8", 2)) {
    h.format = "JPEG";
    jpeg(Bytes(p, n, what, "JPEG"), h);
  } else if (is("RIFF", 4) && n >= 12 && std::memcmp(p + 8, "WEBP", 4) == 0) {
    h.format = "WebP";
    webp(Bytes(p, n, what, "WebP"), h);
  } else if (is("BM", 2)) {
    h.format = "BMP";
    bmp(Bytes(p, n, what, "BMP"), h);
  } else if (n >= 2 && p[0] == 'P' && p[1] >= '1' && p[1] <= '6') {
    h.format = "PNM";
    netpbm(Bytes(p, n, what, "PNM"), p, h);
  } else if (n >= 2 && p[0] == 'P' && (p[1] == 'F' || p[1] == 'f')) {
    h.format = "PFM";
    pfm(Bytes(p, n, what, "PFM"), p, h);
  } else if (is("II*\0", 4) || is("MM\0*", 4)) {
    h.format = "TIFF";
    tiff(Bytes(p, n, what, "TIFF"), h);
  }
  if (!h.format.empty()) {
    const std::string foreign = foreignSignature(p, n);
    if (!foreign.empty()) throw Exception(what + ": " + h.format + " file " + foreign);
  }
  return h;
}

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek
