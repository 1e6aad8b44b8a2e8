/*
 * Combines the measurements of child modalities, kept in three lists by level (pixel, feature,
 * object), into one result per target. An evaluation first brings the children's records back to
 * the state of new ones, then lets each child fill its own through its match call, and then reads
 * them in one of two ways. explicitModel stacks the values into one long record per target;
 * implicitModel multiplies one factor per child into a weight that it sets on the target. The
 * records live in the child entries and are renewed by the next evaluation, so one object serves
 * one evaluation at a time. Children have to be registered with addChild first: implicitModel and
 * the two model feature passes throw when there are none.
 */
#include "zorvek/modalities/Likelihood.h"

#include "zorvek/core/cvdata/Image.h"
#include "zorvek/modalities/ModalitiesException.h"
#include "zorvek/modalities/Modality.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace zorvek {
namespace modalities {

using core::cvdata::T_LEVEL;
using core::cvdata::T_MEAS_FEAT;
using core::cvdata::T_MEAS_LIK;
using core::cvdata::T_MEAS_OBJ;
using core::cvdata::T_MEAS_PIX;

namespace {
constexpr double kInvTwoPi = 0.15915494309189535;  // 1 / (2 pi)

// Shared by the size checks and by the residual-image model, which throws it when a record asks
// for its residual image but holds none.
const char* const kShortRecord = "Likelihood: a child's measurement record holds fewer values than its sizes give!";

// x^alpha; alpha = 1 (the usual child weight) gives x itself, as pow does, without the call.
double powWeight(double x, double alpha) { return alpha == 1.0 ? x : std::pow(x, alpha); }

// x / vs; a scale of exactly 1 gives x itself, as the division does, without it.
double perScale(double x, double vs) { return vs == 1.0 ? x : x / vs; }

// Bit pattern of a double, used as a cache key. Unlike ==, comparing bits finds a NaN equal to
// itself and tells +0 from -0, so a cached value is reused for exactly the same input only.
uint64_t bitsOf(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Lower bound only: a child may hand over more values than its sizes give, and the surplus is
// ignored.
void requireSize(size_t have, size_t need) {
  if (have < need) throw ModalitiesException(kShortRecord);
}

// Byte k of an image buffer for k < n; the image must hold at least n bytes.
const unsigned char* imageBytes(const boost::shared_ptr<core::cvdata::Image>& img, size_t n) {
  // imageSize counts the bytes of the whole buffer. A null image or one without pixels counts as 0
  // bytes, so it fails the check below for every n above 0.
  const size_t have = (img && img->iplImage()) ? static_cast<size_t>(img->iplImage()->imageSize) : 0;
  // An empty measurement is valid even without an image. The null result is harmless because the
  // callers loop over k < n and so never read through it.
  if (n == 0) return nullptr;
  requireSize(have, n);
  return img->imageBuffer();
}

// A new record or image in a slot that cannot be reset in place; these slow paths stay out of
// the renewal loops below.
__attribute__((noinline)) void replaceWithNew(boost::shared_ptr<core::cvdata::Image>& img) {
  img.reset(new core::cvdata::Image());
}
__attribute__((noinline)) void replaceWithNew(boost::shared_ptr<T_MEAS_PIX>& r) { r.reset(new T_MEAS_PIX(false)); }
__attribute__((noinline)) void replaceWithNew(boost::shared_ptr<T_MEAS_FEAT>& r) {
  r.reset(new T_MEAS_FEAT(1, 0, 0, nullptr));
}
__attribute__((noinline)) void replaceWithNew(boost::shared_ptr<T_MEAS_OBJ>& r) {
  r.reset(new T_MEAS_OBJ(0, 0, nullptr));
}
// Drops only this record's references; an image that a child still holds elsewhere lives on
// unchanged.
__attribute__((noinline)) void releaseImages(T_MEAS_PIX& m) {
  m.eImage.reset();
  m.jacImages.clear();
}

// An image slot back to a new empty image; one that someone else holds, or that was given
// pixels, is replaced rather than changed.
__attribute__((always_inline)) inline void renewImage(boost::shared_ptr<core::cvdata::Image>& img) {
  const core::cvdata::Image* p = img.get();
  if (p == nullptr || p->iplImage() != nullptr || img.use_count() != 1) replaceWithNew(img);
}

// A record held by the entry alone back to the state of a new one (T_MEAS_PIX(false),
// T_MEAS_FEAT(1, 0, 0, null), T_MEAS_OBJ(0, 0, null)), keeping the storage of its lists and rows.
__attribute__((always_inline)) inline void resetInPlace(T_MEAS_PIX& m) {
  m.p0 = 0.0;
  m.pFA = 0.0;
  renewImage(m.zImage);
  renewImage(m.hImage);
  m.residual = 0.0;
  if (m.eImage || !m.jacImages.empty()) releaseImages(m);
  m.R = 0.0;
  m.nPixels = m.nFalseAlarmPixels = m.nMatchedPixels = m.nMissedPixels = 0;
  m.measSize = 0;
  m.useEImage = false;
}
inline void resetInPlace(T_MEAS_FEAT& m) { m.reset(1, 0, 0, nullptr); }
inline void resetInPlace(T_MEAS_OBJ& m) { m.reset(0, 0, nullptr); }

// Each record back to the state of a new one; a record that someone besides the entry still
// holds is replaced instead, so what a child kept from an earlier evaluation stays as it was.
template <class Record>
__attribute__((always_inline)) inline void renew(boost::shared_ptr<Record>& r) {
  // A count of 1 means that the entry is the sole owner. The test relies on no other thread
  // copying the pointer at the same moment.
  if (!r || r.use_count() != 1)
    replaceWithNew(r);
  else
    resetInPlace(*r);
}

// Growing leaves null slots at the end, which renew() then fills; shrinking drops the last
// records.
template <class Records>
__attribute__((noinline)) void resizeRecords(Records& records, size_t n) {
  records.resize(n);
}

// Afterwards each entry has exactly n non-null records, one per target in target order, so later
// code may dereference meas[t] for t < n without a test.
template <class Entry>
__attribute__((always_inline)) inline void renewRecords(std::vector<Entry>& list, size_t n) {
  for (Entry& e : list) {
    if (e.meas.size() != n) resizeRecords(e.meas, n);
    for (auto& r : e.meas) renew(r);
  }
}

// The returned reference points into the vector, so it becomes invalid when a later addChild makes
// that list reallocate.
template <class Entry>
Entry& entryAt(std::vector<Entry>& list, size_t i) {
  if (i >= list.size()) throw ModalitiesException("ERROR: too high index number in getChildModality");
  return list[i];
}
}  // namespace

// Starts without ownership: children registered with addChild on such an object stay the caller's
// and must outlive it.
Likelihood::Likelihood()
    : mNChildren(0), mNChildrenPixel(0), mNChildrenFeature(0), mNChildrenObject(0), mOwnsChildren(false) {
  // Divides the precisions, so a larger scale widens the Gaussians. With residual 2 and precision
  // 1 the exponent is -2 at scale 1 and -0.5 at scale 4.
  addParameter<double>(varianceScale, 1.0);
}

// Deep copy: each child is cloned, while its measurement records are not taken over. Because the
// constructor delegates, the object counts as constructed once the default constructor returns, so
// a throw in this body still runs the destructor, which deletes the clones made so far.
Likelihood::Likelihood(const Likelihood& other) : Likelihood() {
  addParameter<double>(varianceScale, other.getParameter<double>(varianceScale));
  if (other.mNChildren > 0) {
    // Owned from the first clone on, so that a throw part-way leaves nothing behind.
    mOwnsChildren = true;
    auto addClone = [this](const Modality* child, T_LEVEL level, double weight) {
      // The clone belongs to the unique_ptr until addChild has stored it. If addChild throws, the
      // clone is deleted here; release() afterwards leaves the entry as the only owner, which
      // prevents a double delete.
      std::unique_ptr<Modality> copy(child->clone());
      addChild(copy.get(), level, weight);
      copy.release();
    };
    for (const T_LIK_MODALITY_PIXEL& e : other.mChildrenPixel) addClone(e.child, core::cvdata::PIXEL_LEVEL, e.weight);
    for (const T_LIK_MODALITY_FEATURE& e : other.mChildrenFeature)
      addClone(e.child, core::cvdata::FEATURE_LEVEL, e.weight);
    for (const T_LIK_MODALITY_OBJECT& e : other.mChildrenObject)
      addClone(e.child, core::cvdata::OBJECT_LEVEL, e.weight);
    mNChildren = other.mNChildren;
    mNChildrenPixel = other.mNChildrenPixel;
    mNChildrenFeature = other.mNChildrenFeature;
    mNChildrenObject = other.mNChildrenObject;
  }
  init();
}

// Ownership is one flag for the whole object. In a copy it covers every entry, including children
// added to that copy later, so those must be heap objects that nobody else deletes.
Likelihood::~Likelihood() {
  if (mOwnsChildren) {
    for (T_LIK_MODALITY_PIXEL& e : mChildrenPixel) delete e.child;
    for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) delete e.child;
    for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) delete e.child;
  }
}

void Likelihood::init() { clearParameterStatus(); }

// The weight is the exponent of the child's factor in implicitModel: 0 turns the factor into 1, 1
// leaves it as it is, 2 squares it. explicitModel does not use it. The checks come before any list
// is touched, so a rejected child changes nothing.
void Likelihood::addChild(Modality* child, T_LEVEL level, double weight) {
  if (child == nullptr) throw ModalitiesException("addChild: no child feature is provided!");
  if (!std::isfinite(weight) || weight < 0.0)
    throw ModalitiesException("Likelihood::addChild(): the child weight " + std::to_string(weight) +
                              " is not a finite number >= 0");
  switch (level) {
    case core::cvdata::FEATURE_LEVEL:
      // The entry starts without records; they are made when an evaluation, resizeMeasStructs or
      // renewMeasStructs sets the number of targets.
      mChildrenFeature.push_back(T_LIK_MODALITY_FEATURE{child, {}, weight});
      ++mNChildrenFeature;
      break;
    case core::cvdata::OBJECT_LEVEL:
      mChildrenObject.push_back(T_LIK_MODALITY_OBJECT{child, {}, weight});
      ++mNChildrenObject;
      break;
    case core::cvdata::PIXEL_LEVEL:
      mChildrenPixel.push_back(T_LIK_MODALITY_PIXEL{child, {}, weight});
      ++mNChildrenPixel;
      break;
    default:
      throw ModalitiesException("Likelihood::addChild(): Level not handled yet, exiting.");
  }
  // Reached only after one of the cases has stored the child, so the total stays the sum of the
  // three level counts.
  ++mNChildren;
}

// Gives every slot a newly allocated record, whereas renewMeasStructs reuses those that nobody
// else holds. Records still held outside keep their contents either way.
void Likelihood::resizeMeasStructs(size_t n) {
  for (T_LIK_MODALITY_PIXEL& e : mChildrenPixel) {
    e.meas.resize(n);
    for (size_t i = 0; i < n; ++i) e.meas[i].reset(new T_MEAS_PIX(false));
  }
  for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) {
    e.meas.resize(n);
    for (size_t i = 0; i < n; ++i) e.meas[i].reset(new T_MEAS_FEAT(1, 0, 0, nullptr));
  }
  for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) {
    e.meas.resize(n);
    for (size_t i = 0; i < n; ++i) e.meas[i].reset(new T_MEAS_OBJ(0, 0, nullptr));
  }
}

__attribute__((always_inline)) inline void Likelihood::renewAllRecords(size_t n) {
  renewRecords(mChildrenPixel, n);
  renewRecords(mChildrenFeature, n);
  renewRecords(mChildrenObject, n);
}

void Likelihood::renewMeasStructs(size_t n) { renewAllRecords(n); }

T_LIK_MODALITY_PIXEL& Likelihood::getChildModalityPixel(size_t i) { return entryAt(mChildrenPixel, i); }
T_LIK_MODALITY_FEATURE& Likelihood::getChildModalityFeature(size_t i) { return entryAt(mChildrenFeature, i); }
T_LIK_MODALITY_OBJECT& Likelihood::getChildModalityObject(size_t i) { return entryAt(mChildrenObject, i); }

// Children run by level and, within a level, in the order they were added. An exception from one
// child ends the pass, and the children before it have already done their work.
int Likelihood::sampleModelFeatures(const models::TargetPtrVector& targets) {
  if (mNChildren == 0) throw ModalitiesException("no child features in the Likelihood class!");
  int sum = 0;
  for (T_LIK_MODALITY_PIXEL& e : mChildrenPixel) sum += e.child->sampleModelFeatures(targets);
  for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) sum += e.child->sampleModelFeatures(targets);
  for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) sum += e.child->sampleModelFeatures(targets);
  return sum;
}

int Likelihood::updateModelFeatures(const models::TargetPtrVector& targets) {
  if (mNChildren == 0) throw ModalitiesException("no child features in the Likelihood class!");
  int sum = 0;
  for (T_LIK_MODALITY_PIXEL& e : mChildrenPixel) sum += e.child->updateModelFeatures(targets);
  for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) sum += e.child->updateModelFeatures(targets);
  for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) sum += e.child->updateModelFeatures(targets);
  return sum;
}

// Renews the records before any child runs, so values from the previous evaluation cannot leak
// into this one. True means that every match call returned 0.
__attribute__((always_inline)) inline bool Likelihood::runChildren(const models::TargetPtrVector& targets,
                                                                  size_t part) {
  renewAllRecords(targets.size());
  bool allOk = true;
  for (T_LIK_MODALITY_PIXEL& e : mChildrenPixel) {
    e.child->invalidateFeatures();
    // The call stands to the left of &&, so a child still runs after an earlier one has failed;
    // swapping the operands would skip it.
    allOk = (e.child->matchPixLevel(targets, e.meas, part) == 0) && allOk;
  }
  for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) {
    e.child->invalidateFeatures();
    allOk = (e.child->matchFeatLevel(targets, e.meas, part) == 0) && allOk;
  }
  for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) {
    e.child->invalidateFeatures();
    allOk = (e.child->matchObjLevel(targets, e.meas, part) == 0) && allOk;
  }
  return allOk;
}

// ---------------------------------------------------------------------------------------------
// Explicit model

namespace {

// Rows of one single-valued record (feature or object) into out, rows row .. row + K - 1.
void stackValues(T_MEAS_LIK& out, size_t row, size_t K, size_t J, int flags, double vs,
                 const std::vector<double>& Z, const std::vector<double>& H,
                 const std::vector<std::vector<double>>& Jac, const std::vector<double>& E,
                 const std::vector<double>& R) {
  // Each flag selects one block. Blocks that are not asked for are not written here, so a caller
  // must not read them as results of this evaluation.
  if (flags & core::cvdata::MEAS_Z) {
    requireSize(Z.size(), K);
    for (size_t k = 0; k < K; ++k) out.Z[row + k] = Z[k];
  }
  if (flags & core::cvdata::MEAS_H) {
    requireSize(H.size(), K);
    for (size_t k = 0; k < K; ++k) out.H[row + k] = H[k];
  }
  if (flags & core::cvdata::MEAS_JACOBIAN) {
    // The Jacobian is stored by column: the outer index is the parameter j, the inner one the
    // measurement row.
    requireSize(Jac.size(), J);
    for (size_t j = 0; j < J; ++j) {
      requireSize(Jac[j].size(), K);
      for (size_t k = 0; k < K; ++k) out.Jac[j][row + k] = Jac[j][k];
    }
  }
  if (flags & core::cvdata::MEAS_RESIDUAL) {
    requireSize(E.size(), K);
    for (size_t k = 0; k < K; ++k) out.E[row + k] = E[k];
  }
  if (flags & core::cvdata::MEAS_PRECISION) {
    requireSize(R.size(), K);
    // R holds precisions, that is inverse variances, so dividing by vs multiplies the variance by
    // vs.
    for (size_t k = 0; k < K; ++k) out.R[row + k] = R[k] / vs;
  }
}

// Writes rows row .. row + measSize - 1 of one pixel record, turning image bytes into doubles. The
// images are read as consecutive bytes from the start of the buffer.
void stackPixel(T_MEAS_LIK& out, size_t row, size_t J, int flags, double vs, const T_MEAS_PIX& m) {
  const size_t K = m.measSize;
  if (flags & core::cvdata::MEAS_Z) {
    const unsigned char* z = imageBytes(m.zImage, K);
    for (size_t k = 0; k < K; ++k) out.Z[row + k] = z[k];
  }
  if (flags & core::cvdata::MEAS_H) {
    const unsigned char* h = imageBytes(m.hImage, K);
    for (size_t k = 0; k < K; ++k) out.H[row + k] = h[k];
  }
  if (flags & core::cvdata::MEAS_JACOBIAN) {
    // jacImages is indexed without a check here; explicitModel has already made sure that the
    // record holds exactly J of them.
    for (size_t j = 0; j < J; ++j) {
      const unsigned char* d = imageBytes(m.jacImages[j], K);
      for (size_t k = 0; k < K; ++k) out.Jac[j][row + k] = d[k];
    }
  }
  if (flags & core::cvdata::MEAS_RESIDUAL) {
    if (!m.useEImage)
      throw ModalitiesException(
          "ERROR: explicit pixel-level measurement requires the full residual image to be provided!");
    // Offset code: 128 is a zero residual.
    const unsigned char* e = imageBytes(m.eImage, K);
    // Maps a byte to roughly -1 .. 1 in steps of 2/255: 0 gives -1.004, 128 gives 0 and 255 gives
    // 0.996.
    for (size_t k = 0; k < K; ++k) out.E[row + k] = 2.0 * (static_cast<double>(e[k]) - 128.0) / 255.0;
  }
  if (flags & core::cvdata::MEAS_PRECISION) {
    // A pixel record has one scalar precision, which is repeated for each of its rows.
    for (size_t k = 0; k < K; ++k) out.R[row + k] = m.R / vs;
  }
}

}  // namespace

// Works in two passes per target: the first adds up the rows and checks the Jacobian sizes, the
// second fills the record. When a child fails, the result is -1 and no output record has been
// touched; a throw for a later target leaves the earlier records filled.
int Likelihood::explicitModel(const models::TargetPtrVector& targets, std::vector<T_MEAS_LIK*>& out, int flags,
                              size_t part) {
  if (targets.size() != out.size())
    throw ModalitiesException(
        "Likelihood::explicitModel(): target and output measurement vectors have different size!");
  for (size_t t = 0; t < out.size(); ++t)
    if (out[t] == nullptr)
      throw ModalitiesException("Likelihood::explicitModel(): output record " + std::to_string(t) + " is null");
  // Any failing child stops the evaluation: results are not summed, so +1 and -1 cannot cancel.
  if (!runChildren(targets, part)) return -1;

  for (size_t t = 0; t < targets.size(); ++t) {
    // Stacked length and the common Jacobian size J.
    size_t length = 0;
    size_t J = 0;
    // A separate flag is needed because 0 is a valid Jacobian size. Sizes 6 and 6 pass, while 0
    // followed by 6 throws, even when the flags do not ask for the Jacobian.
    bool haveJ = false;
    auto checkJ = [&](size_t j) {
      if (!haveJ) {
        J = j;
        haveJ = true;
      } else if (j != J) {
        throw ModalitiesException("ERROR: All measurements must have the same Jacobian size, for a given target!");
      }
    };
    for (T_LIK_MODALITY_PIXEL& e : mChildrenPixel) {
      length += e.meas[t]->measSize;
      checkJ(e.meas[t]->jacImages.size());
    }
    for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) {
      const T_MEAS_FEAT& m = *e.meas[t];
      if (m.useMHypos)
        throw ModalitiesException("ERROR: Multi-hypotheses measurements cannot be used by the explicit likelihood!");
      // Each component of a feature takes a row of its own: 3 features of dimension 2 give 6 rows.
      length += m.nMeas * m.featElementDim;
      checkJ(m.jacSize);
    }
    for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) {
      length += e.meas[t]->measDim;
      checkJ(e.meas[t]->jacSize);
    }

    T_MEAS_LIK& lik = *out[t];
    // The full length has to be known before this call, since the fill below writes by row index
    // and does not grow the record.
    lik.resizeAll(length, J);

    const double vs = getParameter<double>(varianceScale);
    // First row of the next child. Children with 4 pixel, 6 feature and 3 object values take rows
    // 0-3, 4-9 and 10-12 of a record of length 13.
    size_t row = 0;
    for (T_LIK_MODALITY_PIXEL& e : mChildrenPixel) {
      const T_MEAS_PIX& m = *e.meas[t];
      stackPixel(lik, row, J, flags, vs, m);
      // Pixel rows are valid measurements; a reused record may hold stale flags there.
      for (size_t k = 0; k < m.measSize; ++k) lik.assoc[row + k] = 1;
      row += m.measSize;
    }
    for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) {
      const T_MEAS_FEAT& m = *e.meas[t];
      const size_t K = m.nMeas * m.featElementDim;
      requireSize(m.assoc.size(), K);
      // Association is kept per value, not per feature. Unassociated values are stacked too, with
      // flag 0, so the row count does not depend on the matching.
      for (size_t k = 0; k < K; ++k) lik.assoc[row + k] = m.assoc[k];
      stackValues(lik, row, K, J, flags, vs, m.Z, m.H, m.Jac, m.E, m.R);
      row += K;
    }
    for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) {
      const T_MEAS_OBJ& m = *e.meas[t];
      const size_t D = m.measDim;
      for (size_t k = 0; k < D; ++k) lik.assoc[row + k] = 1;
      stackValues(lik, row, D, J, flags, vs, m.Z, m.H, m.Jac, m.E, m.R);
      row += D;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Implicit model

__attribute__((always_inline)) inline double Likelihood::pixelFactor(const T_MEAS_PIX& m, double alpha, double vs,
                                                                    PixelNormalisation& norm) const {
  if (!m.useEImage) {
    // Gaussian of the scalar residual with an outlier floor p0; the normalisation is recomputed
    // only when R or vs differ (bitwise) from the last record's.
    const uint64_t rBits = bitsOf(m.R), vsBits = bitsOf(vs);
    if (!norm.valid || norm.rBits != rBits || norm.vsBits != vsBits) {
      // Peak height of the Gaussian: precision 1 at scale 1 gives 0.399. With precision 0 it is 0,
      // and the factor below falls to p0 raised to alpha.
      norm.s = std::sqrt((m.R / vs) * kInvTwoPi);
      norm.rBits = rBits;
      norm.vsBits = vsBits;
      norm.valid = true;
    }
    const double s = norm.s;
    const double q = perScale(m.residual * m.residual * m.R, vs);
    // Example: p0 = 0.1, residual 0, precision 1, scale 1 and alpha 1 give 0.1 + 0.9 * 0.399 =
    // 0.459. However large the residual, the value in brackets does not drop below p0.
    double f = powWeight(m.p0 + (1.0 - m.p0) * s * std::exp(-q / 2.0), alpha);
    // Each missed pixel multiplies by p0 to the power alpha: two of them at p0 = 0.1 and alpha 1
    // give 0.01. With p0 = 0 the step is left out, as it would set the whole factor to 0.
    if (m.nMissedPixels != 0 && m.p0 > 0.0) f *= std::pow(m.p0, m.nMissedPixels * alpha);
    return f;
  }
  return residualImageFactor(m, alpha, vs);
}

// Counts the pixels of each class and scores the counts against a reference. The sums stay in
// logarithms until the end, because a product over a whole image would underflow.
double Likelihood::residualImageFactor(const T_MEAS_PIX& m, double alpha, double vs) {
  // Residual-image model: classes 0 missed, 1 matched, 2 false alarm.
  const core::cvdata::Image* img = m.eImage.get();
  if (img == nullptr) throw ModalitiesException(kShortRecord);
  const unsigned W = static_cast<unsigned>(img->width());
  const unsigned Ht = static_cast<unsigned>(img->height());
  const double N = static_cast<double>(static_cast<uint32_t>(W * Ht));
  const double a = (1.0 / m.R) / vs;
  // Needs p0 + pFA below 1; otherwise the logarithm is not finite.
  const double L1 = std::log(1.0 - (m.p0 + m.pFA));
  if (m.pFA == 0.0)
    throw ModalitiesException("Likelihood::implicitModel(): in pixel-level, the false alarm rate cannot be 0!");
  const double L2 = std::log(m.pFA);
  // With p0 = 0 a missed pixel costs as much as a false alarm, which avoids log(0).
  const double L0 = (m.p0 == 0.0) ? L2 : std::log(m.p0);
  double c[3] = {0.0, 0.0, 0.0};
  for (unsigned y = 0; y < Ht; ++y)
    for (unsigned x = 0; x < W; ++x) {
      const unsigned char v = *(*img)(x, y, 0);
      // Also protects the index: c has three entries, so a larger value would write past it.
      if (v > 2) throw ModalitiesException("likelihood, pixel match, unknown value in residual image");
      c[v] += 1.0;
    }
  const double M = static_cast<double>(m.nPixels);
  // S is the reference score. With N = 100, M = 11 and a = 1 it is 90 L1 + 10 L2, so an image of
  // 90 matched and 10 false-alarm pixels gives x = 0 and a factor of 1.
  const double S = ((N - (M - a)) / a) * L1 + ((M - a) / a) * L2;
  const double x = (c[2] * L2 + c[0] * L0 + c[1] * L1) / a - S;
  return powWeight(std::exp(x), alpha);
}

// Product of one term per associated value, p0 + (1 - p0) g, without a Gaussian normalisation.
// With p0 = 0.1, residual 1, precision 1 and scale 1, g is 0.607 and the term 0.646. A record
// without values gives 1.
double Likelihood::featureFactor(const T_MEAS_FEAT& m, double alpha, double vs) const {
  const size_t K = m.nMeas * m.featElementDim;
  requireSize(m.assoc.size(), K);
  requireSize(m.R.size(), K);
  // Checks the list that the loop will read: one set of hypotheses per value, or one residual per
  // value.
  requireSize(m.useMHypos ? m.Emh.size() : m.E.size(), K);
  double f = 1.0;
  uint32_t unassociated = 0;
  for (size_t k = 0; k < K; ++k) {
    if (m.assoc[k] == 0) {
      ++unassociated;
      continue;
    }
    double g;
    if (m.useMHypos) {
      // Mean of the hypotheses' Gaussian terms; a value without hypotheses is unassociated.
      const std::vector<double>& hyp = m.Emh[k];
      if (hyp.empty()) {
        ++unassociated;
        continue;
      }
      double sum = 0.0;
      for (double e : hyp) sum += std::exp(-(e * e * m.R[k] / vs) / 2.0);
      g = sum / static_cast<double>(hyp.size());
    } else {
      g = std::exp(-(m.E[k] * m.E[k] * m.R[k] / vs) / 2.0);
    }
    f *= powWeight(m.p0 + (1.0 - m.p0) * g, alpha);
  }
  // Unassociated values count as p0 each. With p0 = 0 they are ignored instead of forcing the
  // product to 0.
  if (m.p0 > 0.0) f *= std::pow(m.p0, unassociated * alpha);
  return f;
}

// One Gaussian over all dimensions, with no outlier floor, so a large residual drives the factor
// towards 0. Residuals 1 and 2 with precisions 1 at scale 1 give sigma = 5 and a factor of 0.082 *
// 0.399 = 0.033 for alpha 1.
double Likelihood::objectFactor(const T_MEAS_OBJ& m, double alpha, double vs) const {
  if (m.useMHypos)
    throw ModalitiesException(
        "ERROR: at the moment object-level measurements can have only a single association hypothesis!");
  const size_t D = m.measDim;
  // Has to come before the use of R[D - 1] below, where D = 0 would wrap around to a huge index.
  if (D == 0) return 1.0;  // no measurement, no evidence
  requireSize(m.E.size(), D);
  requireSize(m.R.size(), D);
  double sigma = 0.0;
  for (size_t k = 0; k < D; ++k) sigma += m.E[k] * m.E[k] * m.R[k] / vs;
  // Normalisation of the last dimension only.
  const double c = std::sqrt(kInvTwoPi * (m.R[D - 1] / vs));
  return powWeight(std::exp(-sigma / 2.0) * c, alpha);
}

int Likelihood::implicitModel(const models::TargetPtrVector& targets, size_t part) {
  if (mNChildren == 0) throw ModalitiesException("Likelihood::implicitModel(): no children modalities!");
  runChildren(targets, part);
  const double vs = getParameter<double>(varianceScale);
  // One cached normalisation per pixel child, kept between calls. Children may have different
  // precisions, so a shared entry would be recomputed at each change of child.
  if (mPixelNorms.size() != mChildrenPixel.size()) mPixelNorms.resize(mChildrenPixel.size());
  for (size_t t = 0; t < targets.size(); ++t) {
    double w = 1.0;
    for (size_t c = 0; c < mChildrenPixel.size(); ++c) {
      const T_LIK_MODALITY_PIXEL& e = mChildrenPixel[c];
      w *= pixelFactor(*e.meas[t], e.weight, vs, mPixelNorms[c]);
    }
    for (T_LIK_MODALITY_FEATURE& e : mChildrenFeature) w *= featureFactor(*e.meas[t], e.weight, vs);
    for (T_LIK_MODALITY_OBJECT& e : mChildrenObject) w *= objectFactor(*e.meas[t], e.weight, vs);
    // Tested before the weight is stored, so a NaN or infinity never reaches a target. Targets
    // earlier in the list already have their new weights when this throws.
    if (!std::isfinite(w))
      throw ModalitiesException("Likelihood::implicitModel(): the weight of target " + std::to_string(t) +
                                " is not finite (a child gave a residual or precision that is not finite)");
    targets[t]->setActiveWeight(part, w);
  }
  return 0;
}

}  // namespace modalities
}  // namespace zorvek
