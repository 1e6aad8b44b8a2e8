#ifndef ZORVEK_MODALITIES_MODALITIESEXCEPTION_H
#define ZORVEK_MODALITIES_MODALITIESEXCEPTION_H

#include "zorvek/core/util/Exception.h"

#include <string>
#include <utility>

namespace zorvek {
namespace modalities {

// The one exception of the modalities library (every modality, Likelihood, DataFusion); its
// construction writes "Exception Msg: <message>" to std::cerr.
class ModalitiesException : public core::Exception {
public:
  explicit ModalitiesException(std::string message) : core::Exception(std::move(message)) {}
};

}  // namespace modalities
}  // namespace zorvek

#endif
