#ifndef ZORVEK_CORE_CVDATA_MEASUREMENT_T_LEVEL_H
#define ZORVEK_CORE_CVDATA_MEASUREMENT_T_LEVEL_H

namespace zorvek {
namespace core {
namespace cvdata {

// Level of a child modality and of the record it fills.
enum T_LEVEL : int {
  PIXEL_LEVEL = 0,    // T_MEAS_PIX
  FEATURE_LEVEL = 1,  // T_MEAS_FEAT
  OBJECT_LEVEL = 2    // T_MEAS_OBJ
};

// Bits of a measurement request (an int mask): which parts of a record to fill.
enum T_MEAS_REQUEST {
  MEAS_Z = 1,          // measured values Z
  MEAS_H = 2,          // predicted values H
  MEAS_JACOBIAN = 4,   // Jacobian rows
  MEAS_RESIDUAL = 8,   // residuals E
  MEAS_PRECISION = 16  // precisions R
};

}  // namespace cvdata
}  // namespace core
}  // namespace zorvek

#endif
