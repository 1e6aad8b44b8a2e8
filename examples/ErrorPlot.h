#ifndef ZORVEK_EXAMPLES_ERRORPLOT_H
#define ZORVEK_EXAMPLES_ERRORPLOT_H

#include <string>
#include <vector>

namespace examples {

// Writes a plot of two error curves over the frames (left axis: translation error in mm, blue;
// right axis: rotation error in degrees, red) as an image file, drawn with OpenCV. Frames where
// `marked` is true (for example occluded frames) get a grey background. Throws
// std::runtime_error when the file cannot be written.
void writeErrorPlot(const std::string& fileName, const std::string& title, const std::vector<double>& translationMm,
                    const std::vector<double>& rotationDeg, const std::vector<bool>& marked);

}  // namespace examples

#endif
