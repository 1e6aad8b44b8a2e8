/*
 * Checks the records that carry measurements, residuals, Jacobians and related lists at pixel,
 * feature and object level, plus the stacked record. The size tests fix how each list's length
 * follows from the number of measurements, their dimension and the Jacobian size. The reset tests
 * fill a record with marker values, reset it and compare it field by field with a newly built one,
 * before and after growing both again. They also compare row addresses, since a reset followed by
 * a refill at the same sizes must reuse the Jacobian rows.
 */
#include "zorvek/core/cvdata/measurement/T_LEVEL.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_FEAT.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_LIK.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_OBJ.h"
#include "zorvek/core/cvdata/measurement/T_MEAS_PIX.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using namespace zorvek::core::cvdata;

namespace {

// An empty vector passes, so the callers check the size as well. T is deduced from both arguments,
// so the literal must match the element type exactly: 1 for int, 0.0 for double.
template <class T>
bool allEqual(const std::vector<T>& v, T value) {
  for (const T& x : v)
    if (x != value) return false;
  return true;
}

// Compares doubles exactly, which works because both records hold values that were assigned and
// not calculated. The text in what names the case and stage in a failure message.
void expectSameFields(const T_MEAS_FEAT& a, const T_MEAS_FEAT& b, const std::string& what) {
  EXPECT_EQ(a.p0, b.p0) << what;
  EXPECT_EQ(a.pFA, b.pFA) << what;
  EXPECT_EQ(a.Zmh, b.Zmh) << what;
  EXPECT_EQ(a.Z, b.Z) << what;
  EXPECT_EQ(a.H, b.H) << what;
  EXPECT_EQ(a.assoc, b.assoc) << what;
  EXPECT_EQ(a.Emh, b.Emh) << what;
  EXPECT_EQ(a.E, b.E) << what;
  EXPECT_EQ(a.Jac, b.Jac) << what;
  EXPECT_EQ(a.R, b.R) << what;
  EXPECT_EQ(a.useMHypos, b.useMHypos) << what;
  EXPECT_EQ(a.nMeas, b.nMeas) << what;
  EXPECT_EQ(a.jacSize, b.jacSize) << what;
  EXPECT_EQ(a.featElementDim, b.featElementDim) << what;
}

void expectSameFields(const T_MEAS_OBJ& a, const T_MEAS_OBJ& b, const std::string& what) {
  EXPECT_EQ(a.Zmh, b.Zmh) << what;
  EXPECT_EQ(a.Z, b.Z) << what;
  EXPECT_EQ(a.H, b.H) << what;
  EXPECT_EQ(a.Emh, b.Emh) << what;
  EXPECT_EQ(a.E, b.E) << what;
  EXPECT_EQ(a.Jac, b.Jac) << what;
  EXPECT_EQ(a.R, b.R) << what;
  EXPECT_EQ(a.useMHypos, b.useMHypos) << what;
  EXPECT_EQ(a.jacSize, b.jacSize) << what;
  EXPECT_EQ(a.measDim, b.measDim) << what;
}

// The marker 7.0 differs from the 0.0 that the size tests expect in new entries, so a value that
// survives a reset stands out. Only contents change; lengths and buffers stay.
void scribble(std::vector<double>& v) { std::fill(v.begin(), v.end(), 7.0); }
void scribble(std::vector<std::vector<double>>& rows) {
  for (auto& r : rows) scribble(r);
}

// A set ignores the order of the rows, so reused rows may come back at other positions and still
// count as kept.
std::set<const double*> rowBuffers(const std::vector<std::vector<double>>& rows) {
  std::set<const double*> out;
  for (const auto& r : rows) out.insert(r.data());
  return out;
}

// Sizes of one resize: nMeas (or measDim), featDim, jacSize and the hypothesis counts (none:
// a single hypothesis).
struct Sizes {
  size_t n, d, j;
  std::vector<size_t> hypos;
  // The pointer refers to this object's own vector, so the Sizes must outlive the call that
  // receives it. No counts give null, which selects a single hypothesis.
  std::vector<size_t>* mh() { return hypos.empty() ? nullptr : &hypos; }
};

}  // namespace

TEST(MeasurementRecordTest, LevelAndRequestCodes) {
  EXPECT_EQ(PIXEL_LEVEL, 0);
  EXPECT_EQ(FEATURE_LEVEL, 1);
  EXPECT_EQ(OBJECT_LEVEL, 2);
  // The request codes are bits to be combined with OR. The last three make up 28, so Z and H have
  // to supply the remaining 3.
  EXPECT_EQ(MEAS_Z | MEAS_H | MEAS_JACOBIAN | MEAS_RESIDUAL | MEAS_PRECISION, 31);
  EXPECT_EQ(MEAS_JACOBIAN | MEAS_RESIDUAL | MEAS_PRECISION, 28);
}

TEST(MeasurementRecordTest, PixelRecordImages) {
  T_MEAS_PIX with(true), without(false);
  for (const T_MEAS_PIX* m : {&with, &without}) {
    EXPECT_EQ(m->p0, 0.0);
    EXPECT_EQ(m->pFA, 0.0);
    ASSERT_TRUE(m->zImage);
    ASSERT_TRUE(m->hImage);
    EXPECT_NE(m->zImage, m->hImage);
    EXPECT_EQ(m->zImage->iplImage(), nullptr);
    EXPECT_EQ(m->nPixels + m->nFalseAlarmPixels + m->nMatchedPixels + m->nMissedPixels, 0u);
    EXPECT_EQ(m->getMeasSize(), 0u);
    EXPECT_EQ(m->getJacSize(), 0u);
  }
  EXPECT_TRUE(with.getUseEImage());
  EXPECT_TRUE(with.eImage);
  EXPECT_FALSE(without.getUseEImage());
  EXPECT_FALSE(without.eImage);
  // The pixel record stores no separate Jacobian size; it follows the number of Jacobian images.
  with.jacImages.resize(6);
  EXPECT_EQ(with.getJacSize(), 6u);
}

TEST(MeasurementRecordTest, FeatureRecordSizes) {
  // One measurement with zero elements gives 1 * 0 = 0 entries, so the lists are empty although
  // the count reads 1. The reset tests use these sizes as the unsized state.
  T_MEAS_FEAT unsized(1, 0, 0, nullptr);
  EXPECT_TRUE(unsized.Z.empty() && unsized.H.empty() && unsized.E.empty() && unsized.assoc.empty() &&
              unsized.R.empty() && unsized.Jac.empty() && unsized.Zmh.empty() && unsized.Emh.empty());
  EXPECT_EQ(unsized.getNMeas(), 1u);
  EXPECT_EQ(unsized.getFeatElementDim(), 0u);
  EXPECT_EQ(unsized.getJacSize(), 0u);
  EXPECT_FALSE(unsized.getUseMHypos());

  // Z, H, E and assoc hold 3 * 2 = 6 entries. R holds a 2 x 2 block per feature, so 3 * 2 * 2 =
  // 12. Jac has one row per parameter, each as long as Z.
  T_MEAS_FEAT m(3, 2, 6, nullptr);
  for (const auto* v : {&m.Z, &m.H, &m.E}) {
    EXPECT_EQ(v->size(), 6u);
    EXPECT_TRUE(allEqual(*v, 0.0));
  }
  EXPECT_EQ(m.assoc.size(), 6u);
  EXPECT_TRUE(allEqual(m.assoc, 1));
  EXPECT_EQ(m.R.size(), 12u);
  ASSERT_EQ(m.Jac.size(), 6u);
  for (const auto& row : m.Jac) {
    EXPECT_EQ(row.size(), 6u);
    EXPECT_TRUE(allEqual(row, 0.0));
  }
  EXPECT_TRUE(m.Zmh.empty() && m.Emh.empty());
  EXPECT_EQ(m.p0, 0.0);

  // Growing keeps the old entries and fills the new ones.
  m.Z[5] = 4.0;
  m.assoc[0] = 0;
  m.Jac[5][5] = 2.0;
  // Now 4 * 2 = 8 entries, 4 * 2 * 2 = 16 in R, and 7 Jacobian rows of 8. The old rows have to
  // grow as well, not just the outer list.
  m.resizeAll(4, 2, 7, nullptr);
  EXPECT_EQ(m.Z.size(), 8u);
  EXPECT_EQ(m.Z[5], 4.0);
  EXPECT_EQ(m.Z[7], 0.0);
  EXPECT_EQ(m.assoc[0], 0);
  EXPECT_EQ(m.assoc[7], 1);
  EXPECT_EQ(m.R.size(), 16u);
  ASSERT_EQ(m.Jac.size(), 7u);
  EXPECT_EQ(m.Jac[5][5], 2.0);
  EXPECT_EQ(m.Jac[6].size(), 8u);

  // A modality that filled fewer features reports the real count; nothing is resized.
  T_MEAS_FEAT ten(10, 2, 3, nullptr);
  // Only the reported count drops to 5; the lists keep the sizes for 10 features. Code that walks
  // them must therefore take its limit from getNMeas() and not from the vector sizes.
  ten.setNMeas(5);
  EXPECT_EQ(ten.getNMeas(), 5u);
  EXPECT_EQ(ten.Z.size(), 20u);
  EXPECT_EQ(ten.R.size(), 40u);
  EXPECT_EQ(ten.Jac[2].size(), 20u);
}

TEST(MeasurementRecordTest, FeatureRecordMultipleHypotheses) {
  // One count per feature, applied to each of its elements: with two elements per feature, 3 and 1
  // become list lengths 3, 3, 1, 1. Z and E stay empty in this mode, while H remains a flat list.
  std::vector<size_t> hypos{3, 1};
  T_MEAS_FEAT m(2, 2, 0, &hypos);
  EXPECT_TRUE(m.getUseMHypos());
  EXPECT_TRUE(m.Z.empty());
  EXPECT_TRUE(m.E.empty());
  ASSERT_EQ(m.Zmh.size(), 4u);
  ASSERT_EQ(m.Emh.size(), 4u);
  const size_t sizes[] = {3, 3, 1, 1};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(m.Zmh[k].size(), sizes[k]);
    EXPECT_EQ(m.Emh[k].size(), sizes[k]);
  }
  EXPECT_EQ(m.H.size(), 4u);

  // Back to a single hypothesis.
  m.resizeAll(2, 2, 0, nullptr);
  EXPECT_FALSE(m.getUseMHypos());
  EXPECT_TRUE(m.Zmh.empty());
  EXPECT_EQ(m.Z.size(), 4u);

  // Three counts for two features end the process instead of throwing, so the check needs a death
  // test, which runs the statement in a child process and matches its error output.
  std::vector<size_t> wrong{1, 2, 3};
  EXPECT_DEATH(T_MEAS_FEAT(2, 2, 0, &wrong),
               "ERROR: vector of multiple hypothesis sizes has different length from the number of measurements!");
}

// A reset record is a new record of those sizes, and growing it again gives what growing a new
// one gives (rows it gave up come back empty); in the likelihood's cycle (reset to the unsized
// record, refill at the same sizes) the rows keep their buffers.
TEST(MeasurementRecordTest, FeatureRecordResetIsANewRecordThatKeepsItsRowBuffers) {
  // Not const, because mh() hands out a pointer to a mutable vector. A false keepsBuffers means
  // that the addresses are not checked, not that they have to change.
  struct {
    const char* what;
    Sizes fill, reset, refill;
    bool keepsBuffers;
  } cases[] = {
      {"same sizes again", {3, 2, 6, {}}, {1, 0, 0, {}}, {3, 2, 6, {}}, true},
      {"fewer, longer rows", {3, 2, 6, {}}, {1, 0, 0, {}}, {4, 3, 2, {}}, false},
      {"more rows than given up", {2, 2, 2, {}}, {1, 0, 0, {}}, {2, 2, 8, {}}, false},
      {"hypotheses again", {2, 2, 4, {3, 1}}, {1, 0, 0, {}}, {2, 2, 4, {2, 3}}, false},
      {"reset to hypotheses", {2, 2, 0, {3, 1}}, {2, 1, 3, {1, 2}}, {3, 1, 3, {}}, false},
  };
  for (auto& c : cases) {
    T_MEAS_FEAT m(c.fill.n, c.fill.d, c.fill.j, c.fill.mh());
    for (auto* v : {&m.Z, &m.H, &m.E, &m.R}) scribble(*v);
    scribble(m.Zmh);
    scribble(m.Emh);
    scribble(m.Jac);
    std::fill(m.assoc.begin(), m.assoc.end(), 0);
    m.p0 = m.pFA = 0.5;
    // Taken before the reset, while the rows still belong to Jac.
    const std::set<const double*> before = rowBuffers(m.Jac);

    m.reset(c.reset.n, c.reset.d, c.reset.j, c.reset.mh());
    T_MEAS_FEAT fresh(c.reset.n, c.reset.d, c.reset.j, c.reset.mh());
    expectSameFields(m, fresh, std::string(c.what) + ", reset");

    // Both records grow by the same call, so a difference can only come from what m kept through
    // its reset. In the second case six rows of 6 become two rows of 12, and stale values in a
    // reused row would show.
    m.resizeAll(c.refill.n, c.refill.d, c.refill.j, c.refill.mh());
    fresh.resizeAll(c.refill.n, c.refill.d, c.refill.j, c.refill.mh());
    expectSameFields(m, fresh, std::string(c.what) + ", refilled");
    if (c.keepsBuffers) {
      EXPECT_EQ(rowBuffers(m.Jac), before) << c.what;
    }

    // A copy holds the same lists and none of the spare rows.
    T_MEAS_FEAT copy(m);
    // Resetting m after the copy shows that the copy has storage of its own: it must still equal
    // the refilled record.
    m.reset(1, 0, 0, nullptr);
    expectSameFields(copy, fresh, std::string(c.what) + ", copy");
  }
}

// Same procedure for the object record, which has no element dimension, so d stays 0 and is not
// passed on. Its unsized state has a measurement dimension of 0, not 1.
TEST(MeasurementRecordTest, ObjectRecordResetIsANewRecordThatKeepsItsRowBuffers) {
  struct {
    const char* what;
    Sizes fill, reset, refill;
    bool keepsBuffers;
  } cases[] = {
      {"same sizes again", {6, 0, 6, {}}, {0, 0, 0, {}}, {6, 0, 6, {}}, true},
      {"hypotheses again", {3, 0, 2, {2, 0, 1}}, {0, 0, 0, {}}, {3, 0, 4, {1, 2, 3}}, false},
      {"reset to hypotheses", {6, 0, 6, {}}, {2, 0, 1, {1, 1}}, {2, 0, 7, {}}, false},
  };
  for (auto& c : cases) {
    T_MEAS_OBJ m(c.fill.n, c.fill.j, c.fill.mh());
    for (auto* v : {&m.Z, &m.H, &m.E, &m.R}) scribble(*v);
    scribble(m.Zmh);
    scribble(m.Emh);
    scribble(m.Jac);
    const std::set<const double*> before = rowBuffers(m.Jac);

    m.reset(c.reset.n, c.reset.j, c.reset.mh());
    T_MEAS_OBJ fresh(c.reset.n, c.reset.j, c.reset.mh());
    expectSameFields(m, fresh, std::string(c.what) + ", reset");

    m.resizeAll(c.refill.n, c.refill.j, c.refill.mh());
    fresh.resizeAll(c.refill.n, c.refill.j, c.refill.mh());
    expectSameFields(m, fresh, std::string(c.what) + ", refilled");
    if (c.keepsBuffers) {
      EXPECT_EQ(rowBuffers(m.Jac), before) << c.what;
    }
  }
}

TEST(MeasurementRecordTest, ObjectRecordSizes) {
  T_MEAS_OBJ empty(0, 0, nullptr);
  EXPECT_TRUE(empty.Z.empty() && empty.H.empty() && empty.E.empty() && empty.R.empty() && empty.Jac.empty() &&
              empty.Zmh.empty() && empty.Emh.empty());
  EXPECT_FALSE(empty.getUseMHypos());

  T_MEAS_OBJ m(6, 6, nullptr);
  EXPECT_EQ(m.getMeasDim(), 6u);
  EXPECT_EQ(m.getJacSize(), 6u);
  EXPECT_EQ(m.Z.size(), 6u);
  EXPECT_EQ(m.E.size(), 6u);
  // R is a full square over the measurement dimension, 6 * 6 = 36, unlike the feature record with
  // its small block per feature.
  EXPECT_EQ(m.R.size(), 36u);
  ASSERT_EQ(m.Jac.size(), 6u);
  EXPECT_EQ(m.Jac[0].size(), 6u);

  // A count of 0 is allowed and leaves that measurement without hypotheses. The call also shrinks
  // the record: R drops to 3 * 3 = 9 and Jac to 2 rows of 3.
  std::vector<size_t> hypos{2, 0, 1};
  m.resizeAll(3, 2, &hypos);
  EXPECT_TRUE(m.getUseMHypos());
  EXPECT_TRUE(m.Z.empty());
  EXPECT_TRUE(m.E.empty());
  ASSERT_EQ(m.Zmh.size(), 3u);
  EXPECT_EQ(m.Zmh[0].size(), 2u);
  EXPECT_EQ(m.Emh[2].size(), 1u);
  EXPECT_EQ(m.H.size(), 3u);
  EXPECT_EQ(m.R.size(), 9u);
  EXPECT_EQ(m.Jac.size(), 2u);
  EXPECT_EQ(m.Jac[1].size(), 3u);

  std::vector<size_t> wrong{1};
  EXPECT_DEATH(T_MEAS_OBJ(2, 0, &wrong),
               "ERROR: vector of multiple hypothesis sizes has different length from the number of measurements!");
}

TEST(MeasurementRecordTest, StackedRecordReshapesOnlyWhatChanged) {
  T_MEAS_LIK m;
  EXPECT_EQ(m.measDim, 0u);
  EXPECT_EQ(m.jacSize, 0u);
  // In the stacked record R has one entry per measurement, like Z, H and E, and is not a square
  // matrix.
  m.resizeAll(4, 6);
  for (const auto* v : {&m.Z, &m.H, &m.E, &m.R}) {
    EXPECT_EQ(v->size(), 4u);
    EXPECT_TRUE(allEqual(*v, 0.0));
  }
  EXPECT_EQ(m.assoc.size(), 4u);
  EXPECT_TRUE(allEqual(m.assoc, 1));
  ASSERT_EQ(m.Jac.size(), 6u);
  for (const auto& row : m.Jac) EXPECT_EQ(row, std::vector<double>(4, 0.0));

  m.E[3] = 1.0;
  m.Jac[5][3] = 2.0;
  m.Jac[0].resize(9);  // a reshaped row shows whether Jac was touched
  m.resizeAll(4, 6);
  // The odd length survives, so a call with unchanged sizes leaves Jac alone. Callers cannot rely
  // on it to clear old values either, as E[3] shows.
  EXPECT_EQ(m.Jac[0].size(), 9u);
  EXPECT_EQ(m.E[3], 1.0);

  // A change of the Jacobian size alone rebuilds the rows, bringing row 0 back from 9 to 4
  // entries, and keeps E as it was.
  m.resizeAll(4, 3);
  EXPECT_EQ(m.jacSize, 3u);
  ASSERT_EQ(m.Jac.size(), 3u);
  EXPECT_EQ(m.Jac[0].size(), 4u);
  EXPECT_EQ(m.E[3], 1.0);

  // Fewer measurements shorten the lists and also each Jacobian row, although the number of rows
  // stays at 3.
  m.resizeAll(2, 3);
  EXPECT_EQ(m.measDim, 2u);
  EXPECT_EQ(m.Z.size(), 2u);
  EXPECT_EQ(m.assoc.size(), 2u);
  EXPECT_EQ(m.Jac[2].size(), 2u);
}
