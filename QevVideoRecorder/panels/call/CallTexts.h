#pragma once

#include <QString>

#include <optional>

namespace qev::CallTexts {

// Every fixed text of the call panel, the stage's call banner and the call controls, kept
// together so the views and their tests say the same thing.

// Broadcast panel, idle.
inline const QString kTitle = QStringLiteral("ТРАНСЛЯЦИЯ");
inline const QString kNameField = QStringLiteral("Твоё имя в эфире");
inline const QString kHostCard = QStringLiteral("Собрать гостей у себя");
inline const QString kViaRelay = QStringLiteral("Через сервер");
inline const QString kDirect = QStringLiteral("Напрямую");
inline const QString kServer = QStringLiteral("Сервер");
inline const QString kPort = QStringLiteral("Порт");
inline const QString kPortPlaceholder = QStringLiteral("8443");
inline const QString kWaitingRoomIdle = QStringLiteral("Зал ожидания: впускать гостей вручную");
inline const QString kStart = QStringLiteral("Начать эфир");
inline const QString kRelayNote = QStringLiteral(
    "Ты и гости подключаетесь к серверу, открывать порты не нужно. Видео и звук зашифрованы между "
    "компьютерами, сервер их не видит.");
QString directNote(qint64 port);
inline const QString kJoinCard = QStringLiteral("Подключиться к чужому эфиру");
inline const QString kJoinPlaceholder = QStringLiteral("qev://адрес/r/КОД");
inline const QString kJoin = QStringLiteral("Войти");
inline const QString kBadLink = QStringLiteral("Не похоже на ссылку приглашения. Нужен вид qev://адрес/r/КОД");

// Broadcast panel, joined.
inline const QString kLeave = QStringLiteral("Отключиться");
// Once the host has ended the call: leaves what is left of it.
inline const QString kClose = QStringLiteral("Закрыть");
inline const QString kMyName = QStringLiteral("Моё имя");
inline const QString kGuestWaiting = QStringLiteral("Ты в зале ожидания. Хост видит твоё имя и сейчас впустит.");
inline const QString kHostRecording = QStringLiteral("Хост ведёт запись — пишем локально в полном качестве");
inline const QString kGuestNote = QStringLiteral(
    "Хост запускает и останавливает запись у всех. Твои файлы пишутся у тебя и после стопа сами отправляются хосту.");
inline const QString kSent = QStringLiteral("отправлено");
// A file the host did not confirm before the call ended: it goes in the next call with that host.
inline const QString kSendsNextCall = QStringLiteral("отправим хосту в следующем эфире");

// Host view.
QString liveStatus(const QString& status);
// The header of a direct host whose port was refused: nobody can come in, so it is not live.
inline const QString kNotListening = QStringLiteral("Эфир не идёт: порт не открыт");
inline const QString kEnd = QStringLiteral("Завершить");
// While the call waits for the guests' files: ends it without them.
inline const QString kEndNow = QStringLiteral("Завершить сейчас");
inline const QString kRelayInvite = QStringLiteral("Ссылка для гостей");
inline const QString kInternetInvite = QStringLiteral("Ссылка для гостей (интернет)");
inline const QString kLocalInvite = QStringLiteral("Ссылка в локальной сети");
inline const QString kNoLink = QStringLiteral("…");
inline const QString kCheck = QStringLiteral("Проверить");
inline const QString kKnocking = QStringLiteral("СТУЧАТСЯ");
inline const QString kAdmit = QStringLiteral("Впустить");
inline const QString kReject = QStringLiteral("Отклонить");
inline const QString kWaitingRoom = QStringLiteral("Зал ожидания");
inline const QString kAllowShare = QStringLiteral("Разрешить гостям показывать экран");
inline const QString kParticipants = QStringLiteral("УЧАСТНИКИ");
inline const QString kNoGuests = QStringLiteral("Гостей пока нет");
inline const QString kHostNote = QStringLiteral(
    "Кнопка «Записывать» запускает запись у всех. Файлы гостей появятся в папке записи как "
    "guest_<имя>_camera.mov и guest_<имя>_microphone.wav.");
// The internet block's note: whether the mapped port answers from outside (none: not known
// yet or being checked), and whether the public address is known.
QString reachabilityNote(std::optional<bool> reachable, bool haveAddress, qint64 port);
// The note when the host asks nobody outside (port mapping and the port check are off).
inline const QString kReachCheckOff = QStringLiteral("Проверка порта выключена");

// Participant rows.
inline const QString kAskUnmute = QStringLiteral("Попросить включить микрофон");
inline const QString kMuteMic = QStringLiteral("Выключить микрофон");
inline const QString kAskCamera = QStringLiteral("Попросить включить камеру");
inline const QString kStopCamera = QStringLiteral("Выключить камеру");
inline const QString kRemove = QStringLiteral("Удалить из эфира");
inline const QString kReceived = QStringLiteral("получено");
// "получаем N%" (the guest's list shows it at any fraction, the host's rows say "получено"
// once all has arrived).
QString receivingText(double fraction);
QString hostUploadText(double fraction);
QString guestUploadText(double fraction);
// The same once the host has ended the call: a file it did not confirm goes next time.
QString guestUploadText(double fraction, bool callEnded);

// Waiting banner.
inline const QString kWantsIn = QStringLiteral("хочет войти в эфир");

// Call controls.
inline const QString kMicOn = QStringLiteral("Включить микрофон для собеседников (Shift+Ctrl+M)");
inline const QString kMicOff = QStringLiteral("Выключить микрофон для собеседников (Shift+Ctrl+M)");
inline const QString kCameraOn = QStringLiteral("Показать камеру собеседникам (Shift+Ctrl+V)");
inline const QString kCameraOff = QStringLiteral("Скрыть камеру от собеседников (Shift+Ctrl+V)");
inline const QString kShareRefused = QStringLiteral("Ведущий не разрешил гостям показывать экран");
inline const QString kShareRunning = QStringLiteral("Показ экрана идёт — сменить или остановить");
inline const QString kShareOffer = QStringLiteral("Показать экран или приложение участникам");
inline const QString kStopShare = QStringLiteral("Остановить показ");

// A text from outside for a menu entry or button: '&' stays a letter, not a shortcut mark.
QString menuText(const QString& text);

}  // namespace qev::CallTexts
