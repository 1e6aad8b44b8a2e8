#ifndef ZORVEK_MODELPROJECTION_MODELPROJECTIONEXCEPTION_H
#define ZORVEK_MODELPROJECTION_MODELPROJECTIONEXCEPTION_H

#include "zorvek/core/util/Exception.h"

#include <string>
#include <utility>

namespace zorvek {
namespace modelprojection {

// The one exception of the model-projection library; its construction
// writes "Exception Msg: <message>" to std::cerr.
class ModelProjectionException : public core::Exception {
public:
  explicit ModelProjectionException(std::string message) : core::Exception(std::move(message)) {}
};

}  // namespace modelprojection
}  // namespace zorvek

#endif
