// Image files, as Image::load reads camera images and OBJ textures.
#include "FuzzSupport.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/FileLimits.h"

#include <cstdio>
#include <cstdlib>

using namespace zorvek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  // The fixed name lets each input replace the last one, and it has no extension that could hint
  // at the format.
  const std::string file = fuzz::writeFile("image", data, size);
  try {
    core::cvdata::Image image;
    image.load(file);
    // One factor is widened before the product: 65536 x 65536 is 4294967296, too much for a 32-bit
    // int.
    const unsigned long long pixels = static_cast<unsigned long long>(image.width()) * image.height();
    if (image.width() < 1 || image.height() < 1 || pixels > core::util::FileLimits::kMaxImagePixels) {
      std::fprintf(stderr, "accepted image of %d x %d\n", image.width(), image.height());
      std::abort();
    }
  } catch (const core::Exception&) {
  }
  return 0;
}
