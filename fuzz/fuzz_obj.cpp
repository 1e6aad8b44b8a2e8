// OBJ models: the input is the OBJ file; its MTL file and texture are the test cube's.
#include "FuzzSupport.h"

#include "zorvek/core/cvdata/ObjLoader.h"
#include "zorvek/core/cvdata/ShapeException.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace zorvek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  static const bool once = (fuzz::copyDataFile("cube.mtl"), fuzz::copyDataFile("checker.ppm"), true);
  (void)once;
  const std::string file = fuzz::writeFile("model.obj", data, size);
  try {
    const core::cvdata::ShapeAppearance shape = core::cvdata::ObjLoader::load(file);
    // An accepted model has finite bounds.
    double sx = 0, sy = 0, sz = 0, radius = 0;
    shape.getShapeBoundingLimits(sx, sy, sz, radius, 0);
    if (!std::isfinite(sx) || !std::isfinite(sy) || !std::isfinite(sz) || !std::isfinite(radius)) {
      std::fprintf(stderr, "accepted model with bounds that are not finite\n");
      std::abort();
    }
  } catch (const core::cvdata::ShapeException&) {
  }
  return 0;
}
