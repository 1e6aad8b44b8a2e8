/*
 * Checks the value semantics of the contour sample set: the state of a fresh set, and what copying
 * a sample or an edge duplicates. Samples own their jacobian and hypothesis vectors, so a copy is
 * independent, whereas an edge holds raw pointers into mSamplePoints and its copies share the same
 * targets. The copy constructor and assignment go through the same checks.
 */
#include "zorvek/core/cvdata/features/VisContourSamplePts.h"

#include <gtest/gtest.h>

using zorvek::core::cvdata::VisContourSamplePts;
using zorvek::math::Vector2;
using zorvek::math::Vector4;

namespace {

TEST(VisContourSamplePts, NewSetIsEmptyAndStaleAndGrownStorageHasLinkZero) {
  VisContourSamplePts set;
  EXPECT_FALSE(set.getUpdateFlag());
  EXPECT_TRUE(set.mEdges.empty());
  EXPECT_EQ(set.mNumSamplePoints, 0u);
  set.mSamplePoints.resize(3);
  for (const VisContourSamplePts::CPOINT& p : set.mSamplePoints) {
    EXPECT_EQ(p.linkId, 0);
    EXPECT_TRUE(p.jacobian.empty());
    EXPECT_TRUE(p.hypotheses.empty());
  }
  set.setUpdateFlag();
  EXPECT_TRUE(set.getUpdateFlag());
}

TEST(VisContourSamplePts, SampleCopiesAreDeepAndEdgeCopiesPointIntoTheSourceStorage) {
  VisContourSamplePts set;
  set.mSamplePoints.resize(2);
  VisContourSamplePts::CPOINT& s = set.mSamplePoints[0];
  s.point = Vector4(1, 2, 3, 1);
  s.screenPoint = Vector2(10, 20);
  s.jacobian.assign(6, Vector2(0.5, -0.5));
  s.hypotheses.push_back(Vector2(11, 21));
  s.linkId = 4;

  VisContourSamplePts::CPOINT copy(s);
  VisContourSamplePts::CPOINT assigned;
  assigned = s;
  for (VisContourSamplePts::CPOINT* c : {&copy, &assigned}) {
    EXPECT_DOUBLE_EQ(c->point[2], 3.0);
    EXPECT_DOUBLE_EQ(c->screenPoint[1], 20.0);
    ASSERT_EQ(c->jacobian.size(), 6u);
    EXPECT_DOUBLE_EQ(c->jacobian[5][1], -0.5);
    ASSERT_EQ(c->hypotheses.size(), 1u);
    EXPECT_EQ(c->linkId, 4);
  }
  // Changing the copy shows that its vectors are its own: clearing one and writing to the other
  // leaves s with one hypothesis and a first jacobian entry of 0.5.
  copy.hypotheses.clear();
  copy.jacobian[0] = Vector2(9, 9);
  EXPECT_EQ(s.hypotheses.size(), 1u);
  EXPECT_DOUBLE_EQ(s.jacobian[0][0], 0.5);

  VisContourSamplePts::Edge edge;
  EXPECT_EQ(edge.linkId, 0);
  // These pointers hold only while mSamplePoints keeps its storage; a later resize that
  // reallocates would leave the edge and its copies dangling.
  edge.points = {&set.mSamplePoints[0], &set.mSamplePoints[1]};
  edge.normal = Vector2(0, 1);
  edge.firstVertex = Vector4(0, 0, 0, 1);
  edge.secondVertex = Vector4(1, 0, 0, 1);
  edge.linkId = 4;
  VisContourSamplePts::Edge edgeCopy(edge);
  VisContourSamplePts::Edge edgeAssigned;
  edgeAssigned = edge;
  for (VisContourSamplePts::Edge* e : {&edgeCopy, &edgeAssigned}) {
    ASSERT_EQ(e->points.size(), 2u);
    EXPECT_EQ(e->points[1], &set.mSamplePoints[1]);
    EXPECT_DOUBLE_EQ(e->normal[1], 1.0);
    EXPECT_DOUBLE_EQ(e->secondVertex[0], 1.0);
    EXPECT_EQ(e->linkId, 4);
  }
}

}  // namespace
