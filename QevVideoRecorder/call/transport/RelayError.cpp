#include "call/transport/RelayError.h"

namespace qev {

std::string RelayError::errorDescription() const {
    switch (kind_) {
    case Kind::refused:
        // Reason words are compared exactly, case included.
        if (detail_ == "noroom") return "Эфир не найден: хост ещё не запустил его или ссылка устарела";
        if (detail_ == "timeout" || detail_ == "hostgone") return "Хост не ответил";
        if (detail_ == "full") return "В эфире нет мест";
        if (detail_ == "taken") return "Такой эфир уже открыт на сервере";
        return "Сервер отказал: " + detail_;
    case Kind::failed: return detail_;
    case Kind::timeout: return "Сервер не отвечает";
    }
    return detail_;
}

}  // namespace qev
