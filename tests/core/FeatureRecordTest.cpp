/*
 * Tests the records that hold visual features: the preallocated set of Harris keypoints, the
 * template map with its points, and two small helpers, the update flag and the timer. The main
 * concern is ownership: keypoints refer to their patch by pointer, so copies must duplicate the
 * patch instead of sharing it. The tests change or compare both sides after a copy to show that
 * they are separate.
 */
#include "zorvek/core/cvdata/features/HarrisKeypoints.h"
#include "zorvek/core/cvdata/features/TemplateMap.h"
#include "zorvek/core/cvdata/features/VisualFeatures.h"
#include "zorvek/core/util/Exception.h"
#include "zorvek/core/util/Timer.h"

#include <gtest/gtest.h>

#include <memory>

using zorvek::core::Exception;
using zorvek::core::cvdata::HarrisKeypoints;
using zorvek::core::cvdata::TemplateMap;
using zorvek::core::cvdata::VisualFeatures;
using zorvek::core::util::Timer;
using zorvek::math::SquareMatrix;
using zorvek::math::Vector2;
using zorvek::math::Vector4;

namespace {

// Gives the fields values derived from base, so that a field missed by a copy shows up. Patch
// entries are base + 10 * row + column: with base 2, entry (2, 1) is 2 + 20 + 1 = 23. The patch
// must already be allocated.
void fill(HarrisKeypoints::HarrisInfo& k, double base) {
  k.linkId = 3;
  k.targetId = 7;
  k.point3D = Vector4(base, base + 1, base + 2, 1.0);
  k.normal = Vector4(0.0, 0.0, 1.0, 0.0);
  k.pos = Vector2(base * 2, base * 3);
  k.predPos = Vector2(-1.0, -2.0);
  k.posJacobian.assign(6, Vector2(base, -base));
  k.matchIdx = 11;
  for (unsigned r = 0; r < k.patch->dimension(); ++r)
    for (unsigned c = 0; c < k.patch->dimension(); ++c) (*k.patch)(r, c) = base + r * 10 + c;
}

}  // namespace

TEST(HarrisKeypointsTest, FreshSetAllocatesEveryRecordWithItsOwnPatch) {
  HarrisKeypoints set(640, 480, 5, 4);
  EXPECT_EQ(set.capacity(), 4);
  // The capacity counts the allocated records, the dimension those in use, so a fresh set has 4 of
  // the first and 0 of the second.
  EXPECT_EQ(set.getDimension(), 0u);
  EXPECT_EQ(set.getMatches(), 0);
  EXPECT_EQ(set.width(), 640);
  for (int i = 0; i < 4; ++i) {
    HarrisKeypoints::HarrisInfo* k = set.getKeypoint(i);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->targetId, -1);
    ASSERT_NE(k->patch, nullptr);
    EXPECT_EQ(k->patch->dimension(), 5u);
    if (i) {
      EXPECT_NE(k->patch, set.getKeypoint(i - 1)->patch);
    }
  }
  // Valid indices run from 0 to capacity - 1, whatever the dimension is: the loop above read all
  // four records at dimension 0.
  EXPECT_THROW(set.getKeypoint(4), Exception);
  EXPECT_THROW(set.getKeypoint(-1), Exception);
  EXPECT_THROW(HarrisKeypoints(10, 10, 0, 4), Exception);
  EXPECT_THROW(HarrisKeypoints(10, 10, 5, -1), Exception);
}

TEST(HarrisKeypointsTest, AssignmentCopiesAllButPredPosAndKeepsThePatchObject) {
  HarrisKeypoints set(64, 48, 3, 2);
  HarrisKeypoints::HarrisInfo& src = *set.getKeypoint(0);
  HarrisKeypoints::HarrisInfo& dst = *set.getKeypoint(1);
  fill(src, 1.0);
  dst.predPos = Vector2(5.0, 6.0);
  // The pointer is kept to show that assignment copies the patch values into the destination's own
  // matrix. Taking over the source's pointer would leave two records with one patch.
  SquareMatrix* dstPatch = dst.patch;
  dst = src;
  EXPECT_EQ(dst.patch, dstPatch);
  EXPECT_NE(dst.patch, src.patch);
  EXPECT_EQ(cv::norm(dst.patch->mat(), src.patch->mat(), cv::NORM_INF), 0.0);
  // The source holds (-1, -2) here, so 5 and 6 can only be the destination's old prediction.
  EXPECT_EQ(dst.predPos[0], 5.0);
  EXPECT_EQ(dst.predPos[1], 6.0);
  EXPECT_EQ(dst.linkId, 3);
  EXPECT_EQ(dst.targetId, 7);
  EXPECT_EQ(dst.matchIdx, 11);
  EXPECT_EQ(dst.point3D[2], 3.0);
  EXPECT_EQ(dst.normal[2], 1.0);
  // From fill() with base 1: pos is (2, 3), and each Jacobian entry is (1, -1).
  EXPECT_EQ(dst.pos[1], 3.0);
  ASSERT_EQ(dst.posJacobian.size(), 6u);
  EXPECT_EQ(dst.posJacobian[5][1], -1.0);

  // A shorter Jacobian list shrinks the destination's.
  src.posJacobian.resize(2);
  dst = src;
  EXPECT_EQ(dst.posJacobian.size(), 2u);
}

TEST(HarrisKeypointsTest, SetDimensionUpToTheCapacity) {
  HarrisKeypoints set(64, 48, 3, 10);
  set.setDimension(10);
  EXPECT_EQ(set.getDimension(), 10u);
  set.setMatches(4);
  EXPECT_EQ(set.getMatches(), 4);
  // Going over the capacity ends the process with this message, unlike a bad index in
  // getKeypoint(), which throws; hence a death test.
  EXPECT_DEATH(set.setDimension(11), "Attempt to set the current feature set dimension higher than the allocated space!");
}

TEST(HarrisKeypointsTest, CopiesAndClonesAreDeep) {
  HarrisKeypoints set(64, 48, 3, 2);
  fill(*set.getKeypoint(1), 2.0);
  set.setDimension(2);
  set.setMatches(1);
  std::unique_ptr<HarrisKeypoints> clone(set.clone());
  HarrisKeypoints copy(set);
  for (HarrisKeypoints* other : {clone.get(), &copy}) {
    EXPECT_EQ(other->capacity(), 2);
    EXPECT_EQ(other->getDimension(), 2u);
    EXPECT_EQ(other->getMatches(), 1);
    HarrisKeypoints::HarrisInfo* k = other->getKeypoint(1);
    EXPECT_NE(k, set.getKeypoint(1));
    EXPECT_NE(k->patch, set.getKeypoint(1)->patch);
    EXPECT_EQ((*k->patch)(2, 1), 23.0);
    EXPECT_EQ(k->predPos[0], -1.0);  // a copied set copies the whole record
  }
  // Starts with another patch side and capacity than the source, so the assignment has to replace
  // the storage: 5 records of side 7 become 2 of side 3.
  HarrisKeypoints assigned(10, 10, 7, 5);
  assigned = set;
  EXPECT_EQ(assigned.capacity(), 2);
  EXPECT_EQ(assigned.patchSide(), 3);
  EXPECT_EQ((*assigned.getKeypoint(1)->patch)(0, 0), 2.0);
}

TEST(TemplateMapTest, FeatureSizesAndCopies) {
  // The first argument sizes the two grey value lists, the second the derivative lists dU and dV.
  TemplateMap::TMAPFEATURE f(3, 6);
  EXPECT_EQ(f.dU, std::vector<double>(6, 0.0));
  EXPECT_EQ(f.dV, std::vector<double>(6, 0.0));
  EXPECT_EQ(f.refGreyValues, std::vector<unsigned char>(3, 0));
  EXPECT_EQ(f.onlineGreyValues, std::vector<unsigned char>(3, 0));
  EXPECT_FALSE(f.visible);
  EXPECT_EQ(f.x + f.y + f.z + f.u + f.v, 0.0);

  f.x = 1.0;
  f.v = 2.0;
  f.dU[5] = 3.0;
  f.onlineGreyValues[2] = 200;
  f.visible = true;
  TemplateMap::TMAPFEATURE g(f);
  // Starts with lists of length 1, so the assignment must also resize them to 3 and 6.
  TemplateMap::TMAPFEATURE h(1, 1);
  h = f;
  for (const auto* c : {&g, &h}) {
    EXPECT_EQ(c->x, 1.0);
    EXPECT_EQ(c->v, 2.0);
    EXPECT_EQ(c->dU, f.dU);
    EXPECT_EQ(c->dV.size(), 6u);
    EXPECT_EQ(c->onlineGreyValues, f.onlineGreyValues);
    EXPECT_EQ(c->refGreyValues.size(), 3u);
    EXPECT_TRUE(c->visible);
  }

  TemplateMap map(3, 6);
  map.getTmap().push_back(f);
  map.getTmap().push_back(TemplateMap::TMAPFEATURE(3, 6));
  EXPECT_EQ(map.size(), 2u);
  // Only points with the visible flag count: f has it, the second point is freshly made and does
  // not.
  EXPECT_EQ(map.getNVis(), 1u);
  std::unique_ptr<TemplateMap> clone(map.clone());
  // The original changes after the clone was made; a clone that shared its points would now count
  // 2.
  map.getTmap()[1].visible = true;
  EXPECT_EQ(clone->getNVis(), 1u);
}

TEST(SmallUtilitiesTest, UpdateFlagAndTimer) {
  VisualFeatures features;
  features.setUpdateFlag();
  EXPECT_TRUE(features.getUpdateFlag());
  features.resetUpdateFlag();
  EXPECT_FALSE(features.getUpdateFlag());

  Timer timer;
  timer.start();
  const double running = timer.elapsed();
  const double stopped = timer.stop();
  EXPECT_GE(running, 0.0);
  // stop() reads the clock after elapsed() did, so its value can be equal but not smaller.
  EXPECT_GE(stopped, running);
  EXPECT_EQ(timer.elapsed(), stopped);  // frozen once stopped
}
