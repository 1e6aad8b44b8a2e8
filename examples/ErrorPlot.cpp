/*
 * Draws two error series over a common frame axis, each against its own vertical scale, and saves
 * the picture. The drawing order matters, as later strokes cover earlier ones: grey bands first,
 * then grid, ticks and frame, then the curves and captions. Each scale ends at a rounded value
 * that also fixes its labels, so both axes share one set of grid lines.
 */
#include "ErrorPlot.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace examples {

namespace {

constexpr int kWidth = 900, kHeight = 420;
// The margins hold the labels and leave a plot area of 760 x 330 pixels.
constexpr int kLeft = 70, kRight = 70, kTop = 40, kBottom = 50;
const cv::Scalar kTranslationColour(200, 80, 0);  // BGR: blue
const cv::Scalar kRotationColour(30, 30, 220);     // red
const cv::Scalar kText(40, 40, 40);

// A "nice" upper end of an axis: 1, 2 or 5 times a power of ten, at least the largest value.
double axisTop(const std::vector<double>& values) {
  double top = 0.0;
  for (double v : values)
    if (std::isfinite(v)) top = std::max(top, v);
  // No values, only zeros or nothing finite: 1 avoids log10(0) here and a division by zero in
  // curve().
  if (top <= 0.0) return 1.0;
  const double decade = std::pow(10.0, std::floor(std::log10(top)));
  // For a largest value of 3.2 the decade is 1 and the axis ends at 5; for 0.07 the decade is 0.01
  // and it ends at 0.1.
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * decade >= top) return m * decade;
  return 10.0 * decade;
}

std::string label(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

void curve(cv::Mat& img, const std::vector<double>& values, double top, const cv::Scalar& colour) {
  const int plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  const size_t n = values.size();
  std::vector<cv::Point> pts;
  for (size_t i = 0; i < n; ++i) {
    // A value that is not finite is drawn at the top edge, so the curve stays connected and the
    // failed frame shows as a peak.
    const double v = std::isfinite(values[i]) ? std::min(values[i], top) : top;
    const double x = kLeft + (n > 1 ? plotW * double(i) / double(n - 1) : 0.0);
    const double y = kTop + plotH * (1.0 - v / top);
    // Coordinates are in sixteenths of a pixel, matching the shift of 4 passed to polylines: x =
    // 70.5 becomes 1128. This keeps the curve smooth when frames are less than a pixel apart.
    pts.emplace_back(int(std::lround(x * 16)), int(std::lround(y * 16)));
  }
  if (pts.size() > 1) cv::polylines(img, pts, false, colour, 2, cv::LINE_AA, 4);
}

}  // namespace

void writeErrorPlot(const std::string& fileName, const std::string& title, const std::vector<double>& translationMm,
                    const std::vector<double>& rotationDeg, const std::vector<bool>& marked) {
  cv::Mat img(kHeight, kWidth, CV_8UC3, cv::Scalar(255, 255, 255));
  const int plotW = kWidth - kLeft - kRight, plotH = kHeight - kTop - kBottom;
  // At least 1, because n - 1 is unsigned and would wrap around for an empty series.
  const size_t n = std::max(translationMm.size(), size_t(1));
  const double xStep = n > 1 ? plotW / double(n - 1) : 0.0;

  // Each band reaches half a step to either side of its frame, so neighbouring marked frames merge
  // into one block. Marks beyond the last frame are ignored.
  for (size_t i = 0; i < marked.size() && i < n; ++i)
    if (marked[i])
      cv::rectangle(img, cv::Point(int(kLeft + xStep * (double(i) - 0.5)), kTop),
                    cv::Point(int(kLeft + xStep * (double(i) + 0.5)), kTop + plotH), cv::Scalar(225, 225, 225),
                    cv::FILLED);

  const double tTop = axisTop(translationMm), rTop = axisTop(rotationDeg);
  const int ticks = 5;
  for (int k = 0; k <= ticks; ++k) {
    // Image y grows downwards, so k = 0 is the bottom line at 370 and k = 5 the top one at 40.
    const int y = kTop + plotH - plotH * k / ticks;
    cv::line(img, cv::Point(kLeft, y), cv::Point(kLeft + plotW, y), cv::Scalar(210, 210, 210), 1);
    cv::putText(img, label(tTop * k / ticks), cv::Point(8, y + 5), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                kTranslationColour, 1, cv::LINE_AA);
    cv::putText(img, label(rTop * k / ticks), cv::Point(kLeft + plotW + 8, y + 5), cv::FONT_HERSHEY_SIMPLEX, 0.45,
                kRotationColour, 1, cv::LINE_AA);
  }
  // Frame ticks every 1, 2 or 5 times a power of ten, about ten of them.
  const double rough = std::max(1.0, double(n - 1) / 10.0);
  const double decade = std::pow(10.0, std::floor(std::log10(rough)));
  // With 250 frames rough is 24.9 and the decade 10; 10 and 20 are too small, so ticks come every
  // 50 frames. As rough is at least 1, the step is too, and the loop below advances.
  const int tickStep = int(rough <= decade ? decade : rough <= 2 * decade ? 2 * decade : rough <= 5 * decade ? 5 * decade : 10 * decade);
  for (int frame = 0; frame <= int(n - 1); frame += tickStep) {
    const int x = kLeft + int(std::lround(xStep * frame));
    cv::line(img, cv::Point(x, kTop + plotH), cv::Point(x, kTop + plotH + 5), kText, 1);
    cv::putText(img, label(frame), cv::Point(x - 10, kTop + plotH + 20), cv::FONT_HERSHEY_SIMPLEX, 0.45, kText, 1,
                cv::LINE_AA);
  }
  cv::rectangle(img, cv::Rect(kLeft, kTop, plotW, plotH), kText, 1);

  // curve() spreads a series over the full width by its own length, while ticks and bands follow
  // translationMm, so both series need the same length for their frames to line up.
  curve(img, translationMm, tTop, kTranslationColour);
  curve(img, rotationDeg, rTop, kRotationColour);

  cv::putText(img, title, cv::Point(kLeft, 25), cv::FONT_HERSHEY_SIMPLEX, 0.55, kText, 1, cv::LINE_AA);
  cv::putText(img, "translation error, mm", cv::Point(kLeft, kHeight - 12), cv::FONT_HERSHEY_SIMPLEX, 0.5,
              kTranslationColour, 1, cv::LINE_AA);
  cv::putText(img, "frame", cv::Point(kLeft + plotW / 2 - 20, kHeight - 12), cv::FONT_HERSHEY_SIMPLEX, 0.5, kText,
              1, cv::LINE_AA);
  cv::putText(img, "rotation error, degrees", cv::Point(kLeft + plotW - 200, kHeight - 12), cv::FONT_HERSHEY_SIMPLEX,
              0.5, kRotationColour, 1, cv::LINE_AA);
  if (!cv::imwrite(fileName, img)) throw std::runtime_error("cannot write the plot '" + fileName + "'");
}

}  // namespace examples
