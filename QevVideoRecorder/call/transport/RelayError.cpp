/*
 * Turns network errors and relay dial failures into the Russian texts the user sees.
 * networkErrorText first checks end of stream, cancellation and name-lookup failures, then errno
 * values in system-like categories. Anything else falls back to the code and the system's message.
 * errorDescription picks a text by the error's kind, and for a refusal by its reason word.
 */
#include "call/transport/RelayError.h"

#include <asio/error.hpp>

#include <cerrno>
#include <string_view>

namespace qev {

std::string networkErrorText(const std::error_code& ec) {
    if (ec == asio::error::eof) return "соединение закрыто";
    // A cancelled operation reads the same as the end of the stream, so the user sees no
    // difference between them.
    if (ec == asio::error::operation_aborted) return "соединение закрыто";
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) return "адрес не найден";
    // The socket library's own system category carries errno values like the standard ones.
    const std::string_view category = ec.category().name();
    // Only these categories hold errno values. A value from any other category skips the table,
    // because an equal number there can mean something else.
    if (category == "system" || category == "generic" || category == "asio.system") {
        switch (ec.value()) {
        case EADDRINUSE: return "порт уже занят другой программой";
        case EACCES:
        case EPERM: return "нет прав открыть этот порт";
        case EADDRNOTAVAIL: return "адрес недоступен на этом компьютере";
        case ECONNREFUSED: return "соединение отклонено";
        case ECONNRESET:
        case EPIPE: return "соединение сброшено";
        case ECONNABORTED: return "соединение прервано";
        case ETIMEDOUT: return "время ожидания истекло";
        case ENETUNREACH:
        case ENETDOWN: return "сеть недоступна";
        case EHOSTUNREACH:
        case EHOSTDOWN: return "узел сети недоступен";
        case EMFILE:
        case ENFILE: return "слишком много открытых соединений";
        case ENOBUFS:
        case ENOMEM: return "не хватает памяти";
        default: break;
        }
    }
    // Any unlisted code keeps its number and the system's own message, so it can still be looked
    // up.
    return "системная ошибка " + std::to_string(ec.value()) + " (" + ec.message() + ")";
}

std::string RelayError::errorDescription() const {
    switch (kind_) {
    case Kind::refused:
        // Reason words are compared exactly, case included.
        if (detail_ == "noroom") return "Эфир не найден: хост ещё не запустил его или ссылка устарела";
        if (detail_ == "timeout" || detail_ == "hostgone") return "Хост не ответил";
        if (detail_ == "full") return "В эфире нет мест";
        if (detail_ == "taken") return "Такой эфир уже открыт на сервере";
        // An unknown reason word is shown after the prefix exactly as the server sent it.
        return "Сервер отказал: " + detail_;
    case Kind::failed: return detail_;
    case Kind::timeout: return "Сервер не отвечает";
    }
    // Reached only if kind_ holds a value outside the three enumerators.
    return detail_;
}

}  // namespace qev
