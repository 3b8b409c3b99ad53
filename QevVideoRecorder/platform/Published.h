#pragma once

#include "platform/ThreadCheck.h"

#include <utility>

namespace qev {

// Stores a published property: the owner's willChange() before the store, the property's own
// signal after it, on every assignment (also with an unchanged value). Main thread.
template <class Owner, class T, class V>
void publish(Owner* owner, T& field, V&& value, void (Owner::*changed)()) {
    QEV_ASSERT_MAIN_THREAD();
    emit owner->willChange();
    field = std::forward<V>(value);
    emit(owner->*changed)();
}

}  // namespace qev
