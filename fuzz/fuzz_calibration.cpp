// Camera calibration files (YAML, XML or JSON, told apart by the content). The first byte picks
// the extension, which the reader must not depend on.
#include "FuzzSupport.h"

#include "zorvek/input/ImageSensor.h"
#include "zorvek/input/InputException.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace zorvek;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  if (size == 0) return 0;
  static const char* const kNames[] = {"calib.yml", "calib.xml", "calib.json", "calib.txt"};
  const std::string file = fuzz::writeFile(kNames[data[0] % 4], data + 1, size - 1);
  try {
    const input::ImageSensor sensor(file);
    int w = 0, h = 0;
    double f = 0.0;
    sensor.projectionLayerSize(w, h, f);
    if (w < 1 || h < 1 || !(f > 0.0) || !std::isfinite(f)) {
      std::fprintf(stderr, "accepted calibration with a bad size or focal length\n");
      std::abort();
    }
  } catch (const input::InputException&) {
  }
  return 0;
}
