/*
 * Builds the call's Russian texts from numbers and states: the direct-hosting and
 * port-reachability notes, the live status line, host and guest upload progress, and menu-safe
 * titles. Every percentage passes through percent.
 */
#include "CallTexts.h"

#include <cmath>
#include <limits>

namespace qev::CallTexts {

QString directNote(qint64 port) {
    return QStringLiteral("Твой компьютер становится хостом. Приложение само попросит роутер открыть порт ") +
           QString::number(port) +
           QStringLiteral("; если роутер откажет, пробрось порт вручную. Порт открыт только пока идёт эфир.");
}

QString liveStatus(const QString& status) { return QStringLiteral("Эфир идёт · ") + status; }

QString reachabilityNote(std::optional<bool> reachable, bool haveAddress, qint64 port) {
    // An unknown reachability gives a checking note when the address is known, and an
    // address-lookup note when it is not.
    if (!reachable)
        return haveAddress ? QStringLiteral("Проверка порта… (у некоторых роутеров изнутри не проверить)")
                           : QStringLiteral("Определяем адрес…");
    return QStringLiteral("Порт ") + QString::number(port) +
           (*reachable ? QStringLiteral(" виден из интернета ✓")
                       : QStringLiteral(" не отвечает: проверь проброс на роутере"));
}

namespace {

// Truncated toward zero; a value that is no number reads as nothing received yet.
qint64 percent(double fraction) {
    // +∞ gives 100, while −∞ and NaN give 0 (NaN > 0 is false).
    if (!std::isfinite(fraction)) return fraction > 0 ? 100 : 0;
    const double value = std::trunc(fraction * 100);
    // Truncation makes 0.999 read 99; the clamp keeps a huge fraction such as 1e12 within int
    // range.
    return qint64(std::clamp(value, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

}  // namespace

QString receivingText(double fraction) {
    return QStringLiteral("получаем ") + QString::number(percent(fraction)) + QStringLiteral("%");
}

// 1 or more shows the finished text; NaN fails that test and reads 0%.
QString hostUploadText(double fraction) { return fraction >= 1 ? kReceived : receivingText(fraction); }

QString guestUploadText(double fraction) {
    return fraction >= 1 ? kSent : QString::number(percent(fraction)) + QStringLiteral("%");
}

QString guestUploadText(double fraction, bool callEnded) {
    // Written as !(fraction >= 1) so that NaN counts as unfinished and, once the call has ended,
    // shows the next-call text.
    return callEnded && !(fraction >= 1) ? kSendsNextCall : guestUploadText(fraction);
}

QString menuText(const QString& text) {
    QString escaped = text;
    // QMenu takes a single & as a shortcut marker; doubling it shows a literal &, so "A & B"
    // becomes "A && B".
    return escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

}  // namespace qev::CallTexts
