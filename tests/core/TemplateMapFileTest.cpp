/*
 * Saves TemplateMap objects as text, loads them back through the constructor that takes a path,
 * and compares the points value by value. Hand-written texts then check that unreadable input ends
 * in an Exception whose message contains the path. The last two tests cover refusals when a map is
 * made or saved, where earlier content of the target file has to survive. Temporary files belong
 * to guard objects, so they disappear at the end of the scope, also when a fatal assertion leaves
 * the test early.
 */
#include "zorvek/core/cvdata/features/TemplateMap.h"
#include "zorvek/core/util/Exception.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

using zorvek::core::Exception;
using zorvek::core::cvdata::TemplateMap;

namespace {

// A file in the temporary directory, unique per process and name, removed afterwards.
struct TempFile {
  // Only the path is built here; the file itself appears with write or with a save to that path.
  explicit TempFile(const std::string& name)
      : path((std::filesystem::temp_directory_path() /
              ("tmap_" + std::to_string(::getpid()) + "_" + name + ".txt")).string()) {}
  // The result is ignored because the file may never have been created.
  ~TempFile() { std::remove(path.c_str()); }
  // The stream is a temporary, closed at the end of the statement, so the text is complete before
  // a reader opens the file. Earlier content is replaced.
  void write(const std::string& text) const { std::ofstream(path) << text; }
  std::string path;
};

// Makes a feature for two levels. grey must lie in 0 to 254 so that grey + 1 still fits a byte:
// 254 gives the reference values 254 and 255 and the online values 1 and 0.
TemplateMap::TMAPFEATURE point(double x, double y, double z, bool visible, int grey) {
  TemplateMap::TMAPFEATURE f(2, 6);
  f.x = x;
  f.y = y;
  f.z = z;
  f.visible = visible;
  f.refGreyValues = {static_cast<unsigned char>(grey), static_cast<unsigned char>(grey + 1)};
  f.onlineGreyValues = {static_cast<unsigned char>(255 - grey), 0};
  return f;
}

}  // namespace

TEST(TemplateMapFileTest, SaveAndLoadRoundTrip) {
  TempFile file("roundtrip");
  TemplateMap map(2, 6);
  // 0.1 and -1/3 have no exact binary form, so a save with too few digits would fail the exact
  // comparisons below. The greys 0 and 254 bring both ends of the byte range, 0 and 255, into the
  // lists.
  map.getTmap().push_back(point(0.1, -1.0 / 3.0, 2e-17, true, 0));
  map.getTmap().push_back(point(-123.456789012345678, 1e10, 0.0, false, 254));
  map.getTmap()[0].u = 5.0;  // projections are not stored
  map.save(file.path);

  std::string name = file.path;
  // Loaded with 3 degrees of freedom although the map was saved with 6, so the lengths of dU and
  // dV tell which count was used.
  TemplateMap loaded(2, 3, &name);
  // Fatal on purpose: the loop below indexes both maps.
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.getNVis(), 1u);
  for (size_t i = 0; i < 2; ++i) {
    const TemplateMap::TMAPFEATURE &a = map.getTmap()[i], &b = loaded.getTmap()[i];
    EXPECT_EQ(b.x, a.x);  // exact: written with full precision
    EXPECT_EQ(b.y, a.y);
    EXPECT_EQ(b.z, a.z);
    EXPECT_EQ(b.visible, a.visible);
    EXPECT_EQ(b.refGreyValues, a.refGreyValues);
    EXPECT_EQ(b.onlineGreyValues, a.onlineGreyValues);
    EXPECT_EQ(b.u, 0.0);
    EXPECT_EQ(b.dU, std::vector<double>(3, 0.0));  // the constructor's dof, not the file's
    EXPECT_EQ(b.dV.size(), 3u);
  }

  // Every finite value save writes loads back exactly: the extremes and the subnormals, which
  // strtod flags as an underflow.
  const double extremes[] = {std::numeric_limits<double>::denorm_min(), -1e-310, 1e-310,
                             std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(), -0.0};
  TemplateMap tiny(2, 6);
  for (double v : extremes) tiny.getTmap().push_back(point(v, -v, v, true, 7));
  // Saves over the file of the first part, to which name still refers. Had the two old points
  // stayed, the size would be 9 instead of 7.
  tiny.save(file.path);
  const TemplateMap tinyLoaded(2, 6, &name);
  ASSERT_EQ(tinyLoaded.size(), tiny.size());
  for (size_t i = 0; i < tiny.size(); ++i) {
    EXPECT_EQ(tinyLoaded.getTmap()[i].x, extremes[i]);
    EXPECT_EQ(tinyLoaded.getTmap()[i].y, -extremes[i]);
    // -0.0 and 0.0 compare equal, so a lost minus sign would pass the comparisons above; only the
    // sign bit shows it.
    EXPECT_EQ(std::signbit(tinyLoaded.getTmap()[i].z), std::signbit(extremes[i]));
  }

  // An empty map round-trips too.
  TemplateMap empty(4, 0);
  empty.save(file.path);
  EXPECT_EQ(TemplateMap(4, 0, &name).size(), 0u);
}

TEST(TemplateMapFileTest, ReadsTheSubnormalCoordinateThatSaveWrote) {
  std::string name = std::string(ZORVEK_TEST_DATA_DIR) + "/hostile/subnormal-x-written-by-save-refused-by-load.tmap";
  const TemplateMap map(1, 2, &name);
  ASSERT_EQ(map.size(), 1u);
  // denorm_min is the smallest positive double, so a reader that rounded it to zero would fail
  // here.
  EXPECT_EQ(map.getTmap()[0].x, std::numeric_limits<double>::denorm_min());
}

TEST(TemplateMapFileTest, MalformedFilesThrowNamingTheFile) {
  const std::string header = "zorvek-template-map 1\n";
  // A point line that fits these sizes has three coordinates, the visible flag and two grey values
  // per level: 3 + 1 + 4 = 8 numbers.
  const std::string sizes = "levels 2 dof 0 points 1\n";
  // The text of "levels" agrees with itself, six grey values for three levels, and is refused
  // because the map below is made for two.
  const struct {
    // Also becomes part of the temporary file's name, so it must be valid in a path.
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"magic", "something-else 1\n" + sizes + "0 0 0 1 1 2 3 4\n"},
      {"version", "zorvek-template-map 2\n" + sizes + "0 0 0 1 1 2 3 4\n"},
      {"nosizes", header},
      {"badsizes", header + "levels two dof 0 points 1\n0 0 0 1 1 2 3 4\n"},
      {"levels", header + "levels 3 dof 0 points 1\n0 0 0 1 1 2 3 4 5 6\n"},
      {"negativecount", header + "levels 2 dof 0 points -1\n"},
      {"truncated", header + "levels 2 dof 0 points 2\n0 0 0 1 1 2 3 4\n"},
      {"cutline", header + sizes + "0 0 0 1 1 2 3\n"},
      {"extra", header + sizes + "0 0 0 1 1 2 3 4\n1 1 1 1 1 2 3 4\n"},
      {"grey256", header + sizes + "0 0 0 1 1 256 3 4\n"},
      {"greyneg", header + sizes + "0 0 0 1 1 -1 3 4\n"},
      {"greyfrac", header + sizes + "0 0 0 1 1 2.5 3 4\n"},
      {"visible", header + sizes + "0 0 0 2 1 2 3 4\n"},
      {"nan", header + sizes + "nan 0 0 1 1 2 3 4\n"},
      {"word", header + sizes + "0 abc 0 1 1 2 3 4\n"},
      {"overflow", header + sizes + "0 0 1e999 1 1 2 3 4\n"},
      {"longline", header + sizes + std::string(2u << 20, '7') + "\n"},
  };
  for (const auto& c : cases) {
    TempFile file(c.name);
    file.write(c.text);
    std::string name = file.path;
    // A plain EXPECT_THROW would check the type alone; the handler also needs the message.
    // ADD_FAILURE is not fatal, so the remaining cases still run.
    try {
      TemplateMap map(2, 0, &name);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      EXPECT_NE(e.whatString().find(file.path), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // Paths that are no regular file: the reader neither hangs on an endless device nor reads a
  // folder as an empty map.
  for (std::string path : {std::string("/nonexistent-dir/map.txt"), std::string("/dev/zero"),
                           std::filesystem::temp_directory_path().string()}) {
    try {
      TemplateMap map(2, 0, &path);
      ADD_FAILURE() << path << ": no exception";
    } catch (const Exception& e) {
      EXPECT_NE(e.whatString().find(path), std::string::npos) << e.what();
    }
  }
}

TEST(TemplateMapFileTest, OnlyMapsThatLoadAreMadeOrWritten) {
  // Level and degree-of-freedom counts beyond what a file holds are refused where the map is made.
  for (const auto& counts : {std::make_pair(-1, 0), std::make_pair(0, -1), std::make_pair(256, 0),
                             std::make_pair(300, 6), std::make_pair(2, 4097)}) {
    // 256 and 4097 are the first counts past the limits; the map below uses the last accepted
    // ones, 255 and 4096.
    EXPECT_THROW(TemplateMap(counts.first, counts.second), Exception) << counts.first << " " << counts.second;
  }
  TemplateMap widest(255, 4096);
  // The longest point line a map can need: 3 + 1 + 2 * 255 = 514 numbers.
  widest.getTmap().push_back(TemplateMap::TMAPFEATURE(255, 4096));
  TempFile file("widest");
  widest.save(file.path);
  std::string name = file.path;
  EXPECT_EQ(TemplateMap(255, 4096, &name).size(), 1u);

  // A point with a coordinate that is not finite is refused before the file is touched.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    TemplateMap map(2, 0);
    map.getTmap().push_back(point(0, bad, 0, true, 1));
    // Written anew for each bad value. If save opened the file before checking the points, it
    // would be truncated and content would stay empty.
    file.write("keep");
    EXPECT_THROW(map.save(file.path), Exception) << bad;
    std::ifstream in(file.path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
  }
}

TEST(TemplateMapFileTest, SaveFailuresThrowAndLeaveFilesAlone) {
  TemplateMap map(2, 0);
  map.getTmap().push_back(point(0, 0, 0, true, 1));
  try {
    // The folder does not exist, so this also requires that save reports a file it cannot open
    // instead of returning quietly.
    map.save("/nonexistent-dir/map.txt");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(e.whatString().find("/nonexistent-dir/map.txt"), std::string::npos);
  }

  // A point whose grey lists do not match the level count is refused before the file is touched.
  TempFile file("broken");
  file.write("keep");
  // One reference value is left for two levels, while the online list keeps its two.
  map.getTmap()[0].refGreyValues.resize(1);
  EXPECT_THROW(map.save(file.path), Exception);
  std::ifstream in(file.path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}
