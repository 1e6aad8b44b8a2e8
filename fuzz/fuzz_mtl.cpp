// MTL materials: the input is the MTL file named by the test cube's OBJ file.
#include "FuzzSupport.h"

#include "zorvek/core/cvdata/ObjLoader.h"
#include "zorvek/core/cvdata/ShapeException.h"

using namespace zorvek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  static const std::string obj = (fuzz::copyDataFile("checker.ppm"), fuzz::copyDataFile("cube.obj"));
  fuzz::writeFile("cube.mtl", data, size);
  try {
    core::cvdata::ObjLoader::load(obj);
  } catch (const core::cvdata::ShapeException&) {
  }
  return 0;
}
