#ifndef ZORVEK_MODELS_MODELSEXCEPTION_H
#define ZORVEK_MODELS_MODELSEXCEPTION_H

#include "zorvek/core/util/Exception.h"

#include <string>
#include <utility>

namespace zorvek {
namespace models {

// The one exception of the models library (Target, ObjModel, the dynamic models); it prints
// nothing when constructed.
class ModelsException : public core::Exception {
public:
  explicit ModelsException(std::string message) : core::Exception(std::move(message), silent) {}
};

}  // namespace models
}  // namespace zorvek

#endif
