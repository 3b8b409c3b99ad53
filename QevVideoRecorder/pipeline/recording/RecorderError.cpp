#include "RecorderError.h"

namespace qev {

std::string RecorderError::localizedDescription() const {
    if (kind_ == Kind::CannotStart) return "Не удалось начать запись: " + text_;
    return text_;
}

}  // namespace qev
