/*
 * Exercises Image as a pixel buffer with an IplImage header that is also seen as a cv::Mat, and
 * then as a reader of image files. The first tests cover layout, addressing and the ownership of
 * the buffer through copy, assignment and move. The loading tests write small files with chosen
 * headers and expect a refusal that gives the reason, in most cases with a check that the target
 * image kept its old size. Files go to tempPath() names, which the tests remove themselves, or
 * into a TempDir.
 */
#include "zorvek/core/cvdata/Image.h"

#include "zorvek/core/util/Exception.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc/imgproc_c.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

using zorvek::core::Exception;
using zorvek::core::cvdata::CvData;
using zorvek::core::cvdata::Image;

namespace {

// The process id keeps test programs running at the same time from overwriting each other's files.
std::string tempPath(const std::string& name) {
  return "/tmp/zorvek_image_test_" + std::to_string(getpid()) + "_" + name;
}

}  // namespace

TEST(ImageTest, FormatCodesGiveTheIplLayout) {
  // Channel code 0 stands for one channel and 2 for three; a negative bit count means signed
  // integers, and 32 and 64 mean floating point. Code 2 with -16 bits thus takes 3 * 2 = 6 bytes
  // per pixel.
  const struct {
    int channels, bits, nch;
    unsigned depth;
    int bytesPerPixel;
  } cases[] = {{0, 8, 1, IPL_DEPTH_8U, 1},    {2, 8, 3, IPL_DEPTH_8U, 3},   {0, 32, 1, IPL_DEPTH_32F, 4},
               {2, 32, 3, IPL_DEPTH_32F, 12}, {0, 64, 1, IPL_DEPTH_64F, 8}, {2, -16, 3, IPL_DEPTH_16S, 6}};
  for (const auto& c : cases) {
    Image img(7, 5, c.channels, c.bits);
    ASSERT_NE(img.iplImage(), nullptr);
    EXPECT_EQ(img.type(), CvData::TYPE_IMAGE);
    EXPECT_EQ(img.channels(), c.channels);
    EXPECT_EQ(img.bitsPerChannel(), c.bits);
    EXPECT_EQ(img.iplImage()->nChannels, c.nch);
    EXPECT_EQ(static_cast<unsigned>(img.iplImage()->depth), c.depth);
    EXPECT_EQ(img.width(), 7);
    EXPECT_EQ(img.height(), 5);
    // A lower bound, because rows may be padded.
    EXPECT_GE(img.widthStep(), 7 * c.bytesPerPixel);
    EXPECT_EQ(img.imageBuffer(), reinterpret_cast<unsigned char*>(img.iplImage()->imageData));
    // countNonZero() takes single-channel matrices, so the channels are first laid out as extra
    // columns.
    EXPECT_EQ(cv::countNonZero(img.mat().reshape(1)), 0);  // zero-filled
    // Last byte of the last pixel, through the address accessor.
    EXPECT_EQ(img(6, 4, c.bytesPerPixel - 1), img.imageBuffer() + 4 * img.widthStep() + 7 * c.bytesPerPixel - 1);
  }
  // A default-constructed image has no header at all, yet its accessors must still answer with
  // null, 0 or an empty matrix.
  Image empty;
  EXPECT_EQ(empty.iplImage(), nullptr);
  EXPECT_EQ(empty.imageBuffer(), nullptr);
  EXPECT_EQ(empty.width(), 0);
  EXPECT_TRUE(empty.mat().empty());
}

TEST(ImageTest, AddressingFollowsThePaddedRowStride) {
  Image wide(640, 3, 0, 8);
  ASSERT_EQ(wide.widthStep(), 640);
  // The arguments are column, row, byte: one full row of 640 bytes plus 2.
  EXPECT_EQ(wide(2, 1, 0), wide.imageBuffer() + 642);

  // Rows of 5 colour pixels (15 bytes) are padded to 16.
  Image img(5, 3, 2, 8);
  ASSERT_EQ(img.widthStep(), 16);
  // 2 * 16 + 4 * 3 + 1 = 45; computed with the unpadded 15 bytes per row it would be 43, inside
  // the wrong pixel.
  EXPECT_EQ(img(4, 2, 1), img.imageBuffer() + 2 * 16 + 4 * 3 + 1);
  // mat() is a view, not a copy: what is written through it shows up at the address accessor and
  // in the C interface. Mat takes row before column, the accessor column before row.
  cv::Mat view = img.mat();
  view.at<cv::Vec3b>(2, 4) = cv::Vec3b(10, 20, 30);
  EXPECT_EQ(*img(4, 2, 0), 10);
  EXPECT_EQ(*img(4, 2, 2), 30);
  // The C interface sees the same pixels.
  CvScalar s = cvGet2D(img.iplImage(), 2, 4);
  EXPECT_EQ(s.val[1], 20.0);
}

TEST(ImageTest, BadSizeOrCodeThrows) {
  // Besides empty and negative sizes: channel codes 1 and 3, unsigned 16 bits and 7 bits have no
  // format. The last case has valid codes, but 2^20 * 2^12 pixels of 24 bytes come to about 103
  // GB, far beyond what a 32-bit size can hold.
  const struct {
    int w, h, channels, bits;
  } bad[] = {{0, 5, 0, 8}, {5, -1, 0, 8}, {5, 5, 1, 8}, {5, 5, 3, 8}, {5, 5, 0, 16}, {5, 5, 0, 7}, {1 << 20, 1 << 12, 2, 64}};
  for (const auto& b : bad) EXPECT_THROW(Image(b.w, b.h, b.channels, b.bits), Exception) << b.w << " " << b.channels << " " << b.bits;
  // Matrices whose type has no format code are refused, not converted: two channels here, 32-bit
  // integers next.
  EXPECT_THROW(Image(cv::Mat(2, 2, CV_8UC2)), Exception);
  EXPECT_THROW(Image(cv::Mat(2, 2, CV_32SC1)), Exception);
}

TEST(ImageTest, CopiesAssignmentAndCloneAreDeep) {
  Image a(6, 4, 2, 32);
  a.mat().setTo(cv::Scalar(1.5, -2.0, 3.0));
  Image b(a);
  EXPECT_NE(b.imageBuffer(), a.imageBuffer());
  EXPECT_EQ(cv::norm(a.mat(), b.mat(), cv::NORM_INF), 0.0);

  Image c(3, 3, 0, 8);
  // The target starts as a small grey image, so the assignment has to replace its buffer and not
  // merely fill it.
  c = a;  // takes size, format and pixels
  EXPECT_EQ(c.width(), 6);
  EXPECT_EQ(c.channels(), 2);
  EXPECT_EQ(c.bitsPerChannel(), 32);
  EXPECT_EQ(cv::norm(a.mat(), c.mat(), cv::NORM_INF), 0.0);

  // Pointers into the buffer stay valid across an assignment of the same layout; callers that keep
  // imageBuffer() can rely on that here, but not when size or format changes.
  unsigned char* kept = c.imageBuffer();
  a.mat().setTo(cv::Scalar(7.0, 7.0, 7.0));
  c = a;  // same layout: pixels copied into the existing buffer
  EXPECT_EQ(c.imageBuffer(), kept);
  EXPECT_EQ(c.mat().at<cv::Vec3f>(3, 5)[1], 7.0f);

  // clone() hands over a new object that the caller must delete, hence the unique_ptr.
  std::unique_ptr<Image> d(a.clone());
  EXPECT_EQ(cv::norm(a.mat(), d->mat(), cv::NORM_INF), 0.0);
  EXPECT_NE(d->imageBuffer(), a.imageBuffer());

  // Assigning an empty image empties the target too, instead of leaving the old pixels.
  c = Image();
  EXPECT_EQ(c.iplImage(), nullptr);
}

TEST(ImageTest, FromMatCopiesAnyStride) {
  cv::Mat big(10, 10, CV_16SC1);
  cv::randu(big, cv::Scalar(-1000), cv::Scalar(1000));
  // Rows of the view hold 5 * 2 = 10 bytes but lie 20 bytes apart, so copying it as one block
  // would mix in pixels from outside the view.
  cv::Mat roi = big(cv::Rect(2, 3, 5, 4));  // row stride of the parent
  Image img(roi);
  EXPECT_EQ(img.width(), 5);
  EXPECT_EQ(img.height(), 4);
  EXPECT_EQ(img.bitsPerChannel(), -16);
  EXPECT_EQ(cv::norm(img.mat(), roi, cv::NORM_INF), 0.0);
  // Assigning a view of the image's own pixels.
  img.assign(img.mat()(cv::Rect(1, 1, 2, 2)));
  // The source of the assignment lay in the buffer being replaced, so the pixels have to be copied
  // before that buffer goes. roi still holds the original values, since img made its own copy.
  EXPECT_EQ(img.width(), 2);
  EXPECT_EQ(cv::norm(img.mat(), roi(cv::Rect(1, 1, 2, 2)), cv::NORM_INF), 0.0);
}

TEST(ImageTest, SaveAndLoadRoundTrip) {
  Image colour(9, 7, 2, 8);
  cv::randu(colour.mat(), cv::Scalar::all(0), cv::Scalar::all(255));
  // PNG is lossless, which is why a difference of exactly 0 can be asked for.
  const std::string file = tempPath("colour.png");
  colour.save(file);
  Image back;
  back.load(file);
  EXPECT_EQ(back.channels(), 2);
  EXPECT_EQ(back.bitsPerChannel(), 8);
  EXPECT_EQ(cv::norm(colour.mat(), back.mat(), cv::NORM_INF), 0.0);
  std::remove(file.c_str());

  // Unsigned 16-bit pixels have no format code, so load() turns them into 32-bit floats. 60000
  // would not fit into the signed 16-bit format, while a float holds it exactly.
  cv::Mat grey16(4, 6, CV_16UC1, cv::Scalar(60000));
  const std::string file16 = tempPath("grey16.png");
  ASSERT_TRUE(cv::imwrite(file16, grey16));
  back.load(file16);
  EXPECT_EQ(back.channels(), 0);
  EXPECT_EQ(back.bitsPerChannel(), 32);
  EXPECT_EQ(back.mat().at<float>(3, 5), 60000.0f);
  std::remove(file16.c_str());
}

TEST(ImageTest, UnreadableOrUnwritableFileNamesTheFile) {
  Image img;
  const std::string missing = tempPath("does_not_exist.png");
  try {
    img.load(missing);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    // The path has to appear in the message, so that a failed load can be traced to its file.
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos);
  }
  // An empty image has nothing to write; this fails because of the image, the next case because of
  // the folder.
  EXPECT_THROW(img.save(tempPath("empty.png")), Exception);
  Image ok(2, 2, 0, 8);
  const std::string badDir = "/nonexistent_dir_zorvek/x.png";
  try {
    ok.save(badDir);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find(badDir), std::string::npos);
  }
}

TEST(ImageTest, LoadReadsEveryKnownFormatByItsContent) {
  Image colour(13, 5, 2, 8);
  cv::randu(colour.mat(), cv::Scalar::all(0), cv::Scalar::all(255));
  for (const char* ext : {".png", ".jpg", ".webp", ".bmp", ".ppm", ".tif", ".pfm"}) {
    // Which formats can be written depends on how OpenCV was built; those without a writer are
    // skipped.
    if (!cv::haveImageWriter(std::string("x") + ext)) continue;
    const std::string file = tempPath(std::string("fmt") + ext);
    cv::Mat m = colour.mat();
    // PFM stores floating-point pixels.
    if (std::string(ext) == ".pfm") colour.mat().convertTo(m, CV_32F);
    ASSERT_TRUE(cv::imwrite(file, m)) << ext;
    // A name without an extension: the content tells the format.
    const std::string bare = tempPath("fmt_bare");
    // imwrite() chooses the format by the extension, so the extension can be dropped only after
    // writing. Below, sizes alone are compared because JPEG, for one, does not keep exact pixels.
    std::rename(file.c_str(), bare.c_str());
    Image back;
    back.load(bare);
    EXPECT_EQ(back.width(), 13) << ext;
    EXPECT_EQ(back.height(), 5) << ext;
    std::remove(bare.c_str());
  }
}

TEST(ImageTest, LoadRefusesFilesBeyondItsLimitsBeforeDecoding) {
  // PNG and JPEG store numbers with the high byte first, RIFF, BMP and this TIFF with the low byte
  // first: le32(170) gives the bytes aa 00 00 00, be32(170) the reverse.
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // Headers that claim sizes far beyond the limit, followed by a little junk.
  const std::string junk(64, '\x11');
  // Several formats encode the size indirectly. WebP stores it minus one, so ff 3f 00 is 16383 and
  // means 16384; the BMP height 0xfffff000 is -4096 as a signed number, a top-down image of 4096
  // rows.
  const struct {
    const char* name;
    // Literals with zero bytes inside are given an explicit length, as they would otherwise end at
    // the first zero.
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"webp_vp8x", "RIFF" + le32(170) + "WEBPVP8X" + le32(10) + std::string(4, '\0') +
                        std::string{'\xff', '\x3f', '\0', '\xff', '\x3f', '\0'} + junk, "16384 x 16384"},
      {"webp_vp8l", "RIFF" + le32(170) + "WEBPVP8L" + le32(100) + "\x2f" + le32(0x0fffffff) + junk, "16384 x 16384"},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(100000) + be32(100000) + junk, "100000 x 100000"},
      {"png_zero", std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(0) + be32(10) + junk, "0 x 10"},
      {"jpeg", std::string("\xff\xd8\xff\xe0\x00\x04\x00\x00\xff\xc0\x00\x11\x08\xff\xff\xff\xff", 17) + junk,
       "65535 x 65535"},
      {"bmp", "BM" + std::string(12, '\0') + le32(40) + le32(20000) + le32(0xfffff000u) + junk, "20000 x 4096"},
      {"ppm", "P6\n# comment\n40000 40000\n255\n" + junk, "40000 x 40000"},
      {"tiff", std::string("II*\0", 4) + le32(8) + std::string("\x02\0", 2) + std::string("\0\x01\x04\0", 4) + le32(1) +
                   le32(1u << 20) + std::string("\x01\x01\x04\0", 4) + le32(1) + le32(1u << 20) + junk,
       "1048576 x 1048576"},
      {"png_cut", std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(10), "cut short"},
      {"jpeg_no_frame", std::string("\xff\xd8\xff\xda\x00\x04\x00\x00", 8) + junk, "no frame header"},
      {"text", "not an image at all", "not in a known image format"},
      {"empty", "", "not in a known image format"},
  };
  // One image serves all cases, so its width of 3 shows after each refusal that a failed load
  // leaves the target alone.
  Image img(3, 2, 0, 8);
  for (const auto& c : cases) {
    const std::string file = tempPath(c.name);
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // load() opens the file.
    std::ofstream(file, std::ios::binary) << c.bytes;
    try {
      img.load(file);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(file), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.expected), std::string::npos) << c.name << ": " << what;
    }
    std::remove(file.c_str());
    EXPECT_EQ(img.width(), 3) << c.name << ": the image changed";
  }
  // Paths that open but are not files: reading /dev/zero to its end would never finish, so it has
  // to be refused by its kind.
  for (const auto& p : {std::make_pair(std::string("/dev/zero"), "not a regular file"), std::make_pair(std::string("/tmp"), "is a directory")}) {
    try {
      img.load(p.first);
      ADD_FAILURE() << p.first << ": no exception";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(p.second), std::string::npos) << e.what();
    }
  }
}

// OpenCV takes the first decoder that claims the bytes, and libtiff the first of two entries
// with one tag: the header check must see the size that decoder sees. The reproducers were a
// 2.76 GB allocation (two image widths) and an abort in the DICOM decoder (a PGM magic without
// white space after it, "DICM" at byte 128).
TEST(ImageTest, LoadChecksTheSizeTheChosenDecoderReads) {
  auto le32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  // A little-endian TIFF whose first directory holds the given (tag, LONG value) entries.
  auto tiff = [&](std::initializer_list<std::pair<unsigned, uint32_t>> entries) {
    // Byte order mark, offset 8 of the first directory, then the entry count in two bytes, of
    // which just the low one is filled.
    std::string b = std::string("II*\0", 4) + le32(8) + std::string{char(entries.size()), '\0'};
    // Twelve bytes per entry: tag, type 4 (LONG), a count of 1 and the value. Tag 322 is written
    // as 42 01.
    for (const auto& e : entries) b += std::string{char(e.first), char(e.first >> 8), 4, 0} + le32(1) + le32(e.second);
    // The zeros also serve as the offset of the next directory, which ends the chain.
    return b + std::string(64, '\0');
  };
  std::vector<uchar> pgm;
  // The 256 pixel bytes put offsets 128 and 140 inside the raster, so a signature placed there
  // leaves the PGM header intact.
  cv::imencode(".pgm", cv::Mat(16, 16, CV_8UC1, cv::Scalar(9)), pgm);
  auto withAt = [&](size_t offset, const char* magic) {
    std::string b(pgm.begin(), pgm.end());
    // Exactly four bytes are replaced, so a magic of four characters keeps the file length and the
    // pixels behind it in place.
    return b.replace(offset, 4, magic);
  };
  const std::string hostile = std::string(ZORVEK_TEST_DATA_DIR) + "/hostile/";
  const zorvek::test::TempDir files;
  // The TIFF cases use tags 256 and 257 for the image size and 322 and 323 for the tile size. In
  // tile_area.tif the image is just 16 x 16, but one tile would have 16384 * 16384 = 268435456
  // pixels.
  const struct {
    std::string file;
    const char* expected;
  } cases[] = {
      {hostile + "tiff-two-width-tags-header-check-reads-268-decoder-60909x15110-malloc-2.76GB.tif", "image width (tag 256) twice"},
      {hostile + "pgm-header-checked-as-2x4-but-decoded-as-DICOM-DICM-at-128-gdcm-assert-abort.pgm", "no white space after its magic"},
      {files.write("two_lengths.tif", tiff({{256, 16}, {257, 16}, {257, 16}})), "image length (tag 257) twice"},
      {files.write("huge_tile.tif", tiff({{256, 16}, {257, 16}, {322, 1u << 16}, {323, 16}})), "tile size 65536 x 16"},
      {files.write("tile_area.tif", tiff({{256, 16}, {257, 16}, {322, 16384}, {323, 16384}})), "tile size 16384 x 16384"},
      {files.write("half_tile.tif", tiff({{256, 16}, {257, 16}, {322, 16}})), "incomplete tile size"},
      {files.write("dicom_at_128.pgm", withAt(128, "DICM")), "DICOM signature"},
      {files.write("dted_at_140.pgm", withAt(140, "DTED")), "DTED signature"},
      // The PNM decoder takes the byte after a number with it, and ends a comment at a carriage
      // return: these read 16 x 40000 and 40000 x 2, not 16 x 16 and 4 x 4 (the first was a
      // 3.6 GB allocation found by the fuzzer).
      {files.write("hash_after_width.ppm", "P3\n16#40000\n16#\n255\n"), "size 16 x 40000"},
      {files.write("comment_ends_at_cr.pgm", "P2\n#\r40000 2\n#\n4 4\n255\n"), "size 40000 x 2"},
  };
  Image img(3, 2, 0, 8);
  for (const auto& c : cases) {
    try {
      img.load(c.file);
      ADD_FAILURE() << c.file << ": no exception";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.file), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_EQ(img.width(), 3) << c.file << ": the image changed";
  }
  // The same bytes one place off claim nothing else and load as the grey image they are.
  img.load(files.write("dicom_at_129.pgm", withAt(129, "DICM")));
  // The image changes at last: a signature one byte off its place must not get a valid PGM
  // refused.
  EXPECT_EQ(img.width(), 16);
}

// The PFM decoder reads one header form only; before the header check it threw on the others
// and left its scratch copy of the file behind in OpenCV's temporary folder on every attempt.
TEST(ImageTest, LoadReadsThePfmHeaderFormAndRefusesOthersWithoutLeavingFiles) {
  auto floats = [](std::initializer_list<float> v, bool bigEndian) {
    std::string bytes;
    for (float f : v) {
      char b[4];
      std::memcpy(b, &f, 4);
      // Reversing the four bytes turns the little-endian 00 00 80 3f of 1.0f into 3f 80 00 00.
      if (bigEndian) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
      bytes.append(b, 4);
    }
    return bytes;
  };
  const std::string raster = floats({1, 2, 3, 4, 5, 6}, false);
  const zorvek::test::TempDir scratch;  // OpenCV's temporary folder for this test
  const char* before = std::getenv("OPENCV_TEMP_PATH");
  // Copied before setenv(), which may invalidate the pointer that getenv() returned.
  const std::string saved = before ? before : "";
  ASSERT_EQ(setenv("OPENCV_TEMP_PATH", scratch.path().c_str(), 1), 0);
  const zorvek::test::TempDir files;
  Image img;
  // Either separator, either byte order: rows come bottom-up, values divided by |scale|.
  for (const auto& c : {std::make_pair(std::string("Pf\n2 3\n-1\n") + raster, 1.0f),
                        std::make_pair(std::string("Pf\n2\n3\n2.0 ") + floats({1, 2, 3, 4, 5, 6}, true), 2.0f)}) {
    img.load(files.write("good.pfm", c.first));
    ASSERT_EQ(img.width(), 2);
    ASSERT_EQ(img.height(), 3);
    // The file's first pair (1, 2) is the bottom row and (5, 6) the top one. With scale 2 the
    // pixel loads as 2.5, and multiplying by the scale gives 5 again. The sign of the scale tells
    // the byte order, negative for little-endian.
    EXPECT_EQ(img.mat().at<float>(0, 0) * c.second, 5.0f);
    EXPECT_EQ(img.mat().at<float>(2, 1) * c.second, 2.0f);
  }
  // Each entry departs from the accepted form in one place. cut_raster announces three channels,
  // so 2 * 3 pixels need 72 bytes where the raster has 24.
  const struct {
    const char* name;
    std::string bytes;
    const char* expected;
  } bad[] = {
      {"two_spaces", "Pf\n2  3\n-1\n" + raster, "no image size"},
      {"leading_space", "Pf\n 2 3\n-1\n" + raster, "no image size"},
      {"comment", "Pf\n# note\n2 3\n-1\n" + raster, "no image size"},
      {"space_after_magic", "Pf 2 3\n-1\n" + raster, "line break after its magic"},
      {"crlf", "Pf\n2 3\n-1\r\n" + raster, "one space or line break"},
      {"zero_scale", "Pf\n2 3\n0\n" + raster, "no scale"},
      {"huge_scale", "Pf\n2 3\n-1e999\n" + raster, "no scale"},
      {"no_scale", "Pf\n2 3\n\n" + raster, "no scale"},
      {"cut_raster", "PF\n2 3\n-1\n" + raster, "raster cut short"},
  };
  for (const auto& c : bad) {
    try {
      img.load(files.write(c.name, c.bytes));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // A variable that was not set before is removed again, since an empty value is not the same as
  // none.
  if (before) {
    setenv("OPENCV_TEMP_PATH", saved.c_str(), 1);
  } else {
    unsetenv("OPENCV_TEMP_PATH");
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "the decoder left files in " << scratch.path();
}

TEST(ImageTest, MoveLeavesTheSourceEmpty) {
  Image a(4, 3, 0, 64);
  unsigned char* buffer = a.imageBuffer();
  Image b(std::move(a));
  EXPECT_EQ(b.imageBuffer(), buffer);
  // A grey 64-bit pixel has 8 bytes, so column 1 starts 8 bytes into row 2; addressing has to work
  // on the taken-over buffer.
  EXPECT_EQ(b(1, 2, 0), buffer + 2 * b.widthStep() + 8);
  EXPECT_EQ(a.iplImage(), nullptr);
  EXPECT_EQ(a.width(), 0);
  Image c(2, 2, 2, 8);
  // The target already owns pixels of another format; it must take over both the buffer and the
  // format of the source.
  c = std::move(b);
  EXPECT_EQ(c.imageBuffer(), buffer);
  EXPECT_EQ(c.bitsPerChannel(), 64);
  EXPECT_EQ(b.imageBuffer(), nullptr);
}
