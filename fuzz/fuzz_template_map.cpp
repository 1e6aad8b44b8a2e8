// Template map files. What loads must save and load again to the same map.
#include "FuzzSupport.h"

#include "zorvek/core/cvdata/features/TemplateMap.h"
#include "zorvek/core/util/Exception.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace zorvek;
using core::cvdata::TemplateMap;

namespace {

// Compares the points in order, so the same points in another order count as different. Position,
// visibility and both grey value lists must match exactly; u, v, dU and dV are left out.
bool samePoints(const TemplateMap& a, const TemplateMap& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const TemplateMap::TMAPFEATURE& p = a.getTmap()[i];
    const TemplateMap::TMAPFEATURE& q = b.getTmap()[i];
    if (p.x != q.x || p.y != q.y || p.z != q.z || p.visible != q.visible || p.refGreyValues != q.refGreyValues ||
        p.onlineGreyValues != q.onlineGreyValues)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet();
  std::string file = fuzz::writeFile("map.txt", data, size);
  const int levels = 3;  // the seeds hold three levels
  std::unique_ptr<TemplateMap> map;
  try {
    // The constructor reads the file, and a core::Exception from it means a refused input, which
    // ends the run normally.
    map.reset(new TemplateMap(levels, 6, &file));
  } catch (const core::Exception&) {
    return 0;
  }
  std::string again = fuzz::scratchDir() + "/saved.txt";
  map->save(again);
  // This load stands outside the try block on purpose: an exception on a file that save() has just
  // written escapes and counts as a crash.
  const TemplateMap back(levels, 6, &again);
  if (!samePoints(*map, back)) {
    std::fprintf(stderr, "a loaded map does not survive save and load\n");
    std::abort();
  }
  return 0;
}
