/*
 * Runs explicitModel() on scripted children and compares the stacked measurement it writes for
 * each target. A test loads one or more children with ready-made records, passes one output record
 * per target together with a flag word, and then reads rows, precisions, association flags and
 * Jacobian entries back. The flag word is a sum of bits that choose which parts of the output get
 * filled. The record builders make row and column readable from a value, so a misplaced row shows
 * up as a wrong number. Other tests cover the refusals, failing children and empty lists.
 */
#include "zorvek/modalities/Likelihood.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modelprojection/Warp.h"
#include "support/ScriptedModality.h"
#include "support/MessageOf.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace zorvek::core::cvdata;
using zorvek::modalities::Likelihood;
using zorvek::modalities::ModalitiesException;
using zorvek::modelprojection::Warp;
using zorvek::models::TargetPtrVector;
using zorvek::test::messageOf;
using zorvek::test::ScriptedModality;

namespace {

// Members are destroyed in reverse order, so lik goes before the children it points to, and these
// go before the warp they were built on. Keep that order when adding members. The single null
// sensor is enough to make camera index 0 acceptable.
struct Fixture : ::testing::Test {
  std::vector<zorvek::input::ImageSensor*> sensors{nullptr};
  Warp warp{sensors};
  std::vector<std::unique_ptr<ScriptedModality>> owned;
  Likelihood lik;

  // The likelihood gets a raw pointer while the fixture keeps ownership. The returned pointer
  // stays valid when owned grows, because only the unique_ptr moves and not the modality.
  ScriptedModality* add(T_LEVEL level, double weight = 1.0) {
    owned.emplace_back(new ScriptedModality(&warp, 0));
    owned.back()->init();
    lik.addChild(owned.back().get(), level, weight);
    return owned.back().get();
  }
};

// A feature record of n features of dimension 2 and Jacobian size J with distinct values:
// Z = 100 + k, H = 200 + k, E = k, R = 10 + k (per value), Jac[j][k] = 1000 j + k.
T_MEAS_FEAT featureRecord(size_t n, size_t J) {
  // The null last argument means no hypothesis list, so the record has one residual per value in
  // E.
  T_MEAS_FEAT m(n, 2, J, nullptr);
  for (size_t k = 0; k < 2 * n; ++k) {
    m.Z[k] = 100.0 + k;
    m.H[k] = 200.0 + k;
    m.E[k] = k;
    m.R[k] = 10.0 + k;
    // The first index is the Jacobian column and the second the value, so Jac[2][3] is 2003.
    for (size_t j = 0; j < J; ++j) m.Jac[j][k] = 1000.0 * j + k;
  }
  return m;
}

// Object record: Z = 300 + k, H = 400 + k, E = 50 + k, R = 20 + k, Jac[j][k] = -1000 j - k.
T_MEAS_OBJ objectRecord(size_t D, size_t J) {
  T_MEAS_OBJ m(D, J, nullptr);
  for (size_t k = 0; k < D; ++k) {
    m.Z[k] = 300.0 + k;
    m.H[k] = 400.0 + k;
    // Offsets differ from those of featureRecord, so an object row cannot pass for a feature row:
    // the first object residual is 50, while the features of the stacking test stop at 5.
    m.E[k] = 50.0 + k;
    m.R[k] = 20.0 + k;
    // The sign separates object entries from feature entries: Jac[1][2] is -1002 here and 1002 in
    // a feature record.
    for (size_t j = 0; j < J; ++j) m.Jac[j][k] = -1000.0 * j - k;
  }
  return m;
}

boost::shared_ptr<Image> bytes(std::initializer_list<unsigned char> v) {
  // The image is a single line of pixels, so value k is simply byte k of the buffer.
  boost::shared_ptr<Image> img(new Image(static_cast<int>(v.size()), 1, 0, 8));
  size_t k = 0;
  for (unsigned char b : v) img->imageBuffer()[k++] = b;
  return img;
}

}  // namespace

using LikelihoodExplicit = Fixture;

TEST_F(LikelihoodExplicit, StacksFeatureThenObjectRowsWithScaledPrecisions) {
  T_MEAS_FEAT f = featureRecord(3, 6);
  // One cleared flag among set ones shows that feature flags are carried over row by row: only
  // output row 3 may end up 0.
  f.assoc[3] = 0;
  add(FEATURE_LEVEL)->featScript = {f};
  add(OBJECT_LEVEL)->objScript = {objectRecord(6, 6)};
  // The scale divides each precision, so the first feature row goes from 10 to 5 and the first
  // object row from 20 to 10.
  lik.setParameter<double>(Likelihood::varianceScale, 2.0);

  // The reused output first holds a 12-row stack whose association flags are all 0.
  T_MEAS_LIK rec;
  std::vector<T_MEAS_LIK*> out{&rec};
  rec.resizeAll(12, 6);
  for (int& a : rec.assoc) a = 0;

  TargetPtrVector targets(1);
  // 28 is 24 plus 4: residual and precision as in the second call below, with the Jacobian added
  // by the 4.
  ASSERT_EQ(lik.explicitModel(targets, out, 28, 0), 0);
  ASSERT_EQ(rec.measDim, 12u);
  ASSERT_EQ(rec.jacSize, 6u);
  for (size_t r = 0; r < 6; ++r) {
    EXPECT_EQ(rec.E[r], double(r));
    EXPECT_EQ(rec.R[r], (10.0 + r) / 2.0);
    EXPECT_EQ(rec.assoc[r], r == 3 ? 0 : 1);
    for (size_t j = 0; j < 6; ++j) EXPECT_EQ(rec.Jac[j][r], 1000.0 * j + r);
  }
  for (size_t r = 6; r < 12; ++r) {
    // Object values restart at 0 after the 3 * 2 = 6 feature rows, so output row 7 is object value
    // 1.
    const size_t k = r - 6;
    EXPECT_EQ(rec.E[r], 50.0 + k);
    EXPECT_EQ(rec.R[r], (20.0 + k) / 2.0);
    EXPECT_EQ(rec.assoc[r], 1) << "object rows are valid, whatever the record held before";
    for (size_t j = 0; j < 6; ++j) EXPECT_EQ(rec.Jac[j][r], -1000.0 * j - k);
  }
  // Z and H were not requested.
  for (size_t r = 0; r < 12; ++r) {
    EXPECT_EQ(rec.Z[r], 0.0);
    EXPECT_EQ(rec.H[r], 0.0);
  }

  // Flags 24 (residual, precision) leaves the Jacobian at its shape, unwritten; 3 gives Z and H.
  T_MEAS_LIK fresh;
  std::vector<T_MEAS_LIK*> out2{&fresh};
  ASSERT_EQ(lik.explicitModel(targets, out2, 24 | 3, 0), 0);
  ASSERT_EQ(fresh.Jac.size(), 6u);
  for (const auto& row : fresh.Jac) {
    ASSERT_EQ(row.size(), 12u);
    for (double d : row) EXPECT_EQ(d, 0.0);
  }
  EXPECT_EQ(fresh.Z[1], 101.0);
  // Row 7 is object value 1, hence 400 + 1.
  EXPECT_EQ(fresh.H[7], 401.0);
}

TEST_F(LikelihoodExplicit, PixelRowsComeFromImageBytes) {
  T_MEAS_PIX p(true);
  p.measSize = 3;
  // A pixel record has one precision for all its pixels. It is repeated on each row after scaling:
  // 8 / 4 = 2, three times.
  p.R = 8.0;
  p.zImage = bytes({1, 2, 3});
  p.hImage = bytes({4, 5, 6});
  p.eImage = bytes({128, 255, 0});
  // Each image supplies one Jacobian column, so two images give jacSize 2 and the second one
  // becomes Jac[1].
  p.jacImages = {bytes({7, 8, 9}), bytes({10, 11, 12})};
  add(PIXEL_LEVEL)->pixScript = {p};
  lik.setParameter<double>(Likelihood::varianceScale, 4.0);
  T_MEAS_LIK rec;
  std::vector<T_MEAS_LIK*> out{&rec};
  TargetPtrVector targets(1);
  ASSERT_EQ(lik.explicitModel(targets, out, 31, 0), 0);
  ASSERT_EQ(rec.measDim, 3u);
  ASSERT_EQ(rec.jacSize, 2u);
  // A residual byte b stands for (b - 128) * 2 / 255: 128 gives 0, 255 gives 254 / 255, and 0
  // gives -256 / 255, slightly below -1.
  EXPECT_DOUBLE_EQ(rec.E[0], 0.0);
  EXPECT_DOUBLE_EQ(rec.E[1], 254.0 / 255.0);
  EXPECT_DOUBLE_EQ(rec.E[2], -256.0 / 255.0);
  EXPECT_EQ(rec.Z, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(rec.H, (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(rec.Jac[1], (std::vector<double>{10, 11, 12}));
  EXPECT_EQ(rec.R, (std::vector<double>{2, 2, 2}));
}

TEST_F(LikelihoodExplicit, PixelChildWithoutResidualImageIsRefused) {
  T_MEAS_PIX p(false);
  p.measSize = 0;
  add(PIXEL_LEVEL)->pixScript = {p};
  T_MEAS_LIK rec;
  std::vector<T_MEAS_LIK*> out{&rec};
  TargetPtrVector targets(1);
  for (int flags : {28, 24})
    EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.explicitModel(targets, out, flags, 0); }),
              "ERROR: explicit pixel-level measurement requires the full residual image to be provided!");
  // 16 lacks the residual bit 8 that 24 and 28 share, so the missing image does not matter.
  EXPECT_EQ(lik.explicitModel(targets, out, 16, 0), 0);  // no residual requested
}

TEST_F(LikelihoodExplicit, JacobianSizesMustAgreeInEitherOrder) {
  TargetPtrVector targets(1);
  T_MEAS_LIK rec;
  std::vector<T_MEAS_LIK*> out{&rec};
  for (int order = 0; order < 2; ++order) {
    Likelihood l;
    std::vector<std::unique_ptr<ScriptedModality>> kids;
    for (int c = 0; c < 2; ++c) kids.emplace_back(new ScriptedModality(&warp, 0));
    // The first pass has the feature child at 6 and the object child at 7, the second pass the
    // reverse. A check that noticed only a larger or only a smaller second size would miss one of
    // them.
    kids[0]->featScript = {featureRecord(1, order == 0 ? 6 : 7)};
    kids[1]->objScript = {objectRecord(2, order == 0 ? 7 : 6)};
    l.addChild(kids[0].get(), FEATURE_LEVEL, 1.0);
    l.addChild(kids[1].get(), OBJECT_LEVEL, 1.0);
    EXPECT_EQ(messageOf<ModalitiesException>([&] { l.explicitModel(targets, out, 28, 0); }),
              "ERROR: All measurements must have the same Jacobian size, for a given target!");
  }
}

TEST_F(LikelihoodExplicit, FailingChildLeavesTheOutputUntouched) {
  ScriptedModality* a = add(FEATURE_LEVEL);
  ScriptedModality* b = add(OBJECT_LEVEL);
  a->featScript = {featureRecord(1, 2)};
  b->objScript = {objectRecord(1, 2)};
  T_MEAS_LIK rec;
  // The size is chosen to differ from a successful stack, which would have 2 + 1 = 3 rows and 2
  // Jacobian columns.
  rec.resizeAll(5, 1);
  rec.E[0] = 42.0;
  std::vector<T_MEAS_LIK*> out{&rec};
  TargetPtrVector targets(1);
  // -1 alone, and +1 with -1 (which must not cancel into success).
  for (auto results : {std::pair<int, int>{-1, 0}, std::pair<int, int>{1, -1}}) {
    a->result = results.first;
    b->result = results.second;
    // In the second pair the results add up to 0, yet the call has to report -1.
    EXPECT_EQ(lik.explicitModel(targets, out, 28, 0), -1);
    EXPECT_EQ(rec.measDim, 5u);
    EXPECT_EQ(rec.E[0], 42.0);
  }
  EXPECT_EQ(a->matchCalls, 2);
  EXPECT_EQ(b->matchCalls, 2);  // every child still runs
}

TEST_F(LikelihoodExplicit, SizesAndEmptyCases) {
  TargetPtrVector two(2), none;
  T_MEAS_LIK r0, r1;
  std::vector<T_MEAS_LIK*> one{&r0}, both{&r0, &r1}, empty;
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.explicitModel(two, one, 28, 0); }),
            "Likelihood::explicitModel(): target and output measurement vectors have different size!");
  std::vector<T_MEAS_LIK*> withNull{&r0, nullptr};
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.explicitModel(two, withNull, 28, 0); }),
            "Likelihood::explicitModel(): output record 1 is null");
  // Without children every record becomes empty.
  r0.resizeAll(3, 2);
  EXPECT_EQ(lik.explicitModel(two, both, 28, 0), 0);
  EXPECT_EQ(r0.measDim, 0u);
  EXPECT_EQ(r0.jacSize, 0u);

  ScriptedModality* c = add(FEATURE_LEVEL);
  // No targets and no outputs agree in size, so the call succeeds and the child is still asked
  // once.
  EXPECT_EQ(lik.explicitModel(none, empty, 28, 0), 0);
  EXPECT_EQ(c->matchCalls, 1);
  EXPECT_EQ(c->lastTargetCount, 0u);

  std::vector<size_t> hypos{2};
  c->featScript = {T_MEAS_FEAT(1, 1, 0, &hypos)};
  EXPECT_EQ(messageOf<ModalitiesException>([&] { lik.explicitModel(two, both, 28, 0); }),
            "ERROR: Multi-hypotheses measurements cannot be used by the explicit likelihood!");

  // A record that reports more values than it holds is refused, not read past its end.
  T_MEAS_FEAT shortRec = featureRecord(1, 0);
  // Four features of dimension 2 would need 8 values, but the arrays were sized for 2.
  shortRec.nMeas = 4;
  c->featScript = {shortRec};
  EXPECT_THROW(lik.explicitModel(two, both, 28, 0), ModalitiesException);
}

TEST_F(LikelihoodExplicit, EachTargetGetsItsOwnRecords) {
  // Script entry i serves target i: one feature of dimension 2 gives 2 rows, two give 4.
  add(FEATURE_LEVEL)->featScript = {featureRecord(1, 1), featureRecord(2, 1)};
  T_MEAS_LIK r0, r1;
  std::vector<T_MEAS_LIK*> out{&r0, &r1};
  TargetPtrVector targets(2);
  ASSERT_EQ(lik.explicitModel(targets, out, 28, 0), 0);
  EXPECT_EQ(r0.measDim, 2u);
  EXPECT_EQ(r1.measDim, 4u);
}
