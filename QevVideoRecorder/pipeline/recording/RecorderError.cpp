/*
 * Turns errno codes a user can act on into short Russian texts and builds the user and log
 * descriptions of a RecorderError. The user description prefers the mapped text, while the log
 * description keeps the stored text. A CannotStart error gets a fixed lead-in in both.
 */
#include "RecorderError.h"

#include <QString>

#include <cerrno>

namespace qev {

namespace {

constexpr const char* kCannotStart = "Не удалось начать запись: ";

// After the colon of a longer message the sentence goes on in lower case.
std::string lowerFirst(const std::string& text) {
    QString s = QString::fromStdString(text);
    // QString lowers the first letter as a whole Unicode character; a byte-wise lowering of UTF-8
    // Cyrillic would leave it unchanged.
    if (!s.isEmpty()) s[0] = s[0].toLower();
    return s.toStdString();
}

}  // namespace

std::optional<std::string> RecorderError::userText(int code) {
    switch (code) {
    case ENOSPC:
    case EDQUOT: return "На диске не осталось места. Освободи место и начни запись снова.";
    case EACCES:
    case EPERM: return "Нет прав на запись в папку с записями. Проверь права доступа к папке и начни запись снова.";
    case EROFS:
        return "Диск с папкой записей открыт только для чтения. Подключи его с правом записи и начни запись снова.";
    case ENOENT:
    case ENOTDIR: return "Папка для записей не найдена. Проверь, что диск подключён, и начни запись снова.";
    case EBUSY:
    case ETXTBSY: return "Диск занят другой программой. Подожди немного и начни запись снова.";
    case EIO:
    case ENODEV:
    case ENXIO:
    case ENOMEDIUM:
    case ESTALE:
    case ENOTCONN:
    case EHOSTDOWN:
        return "Диск с записями недоступен: возможно, он отключён или неисправен. Подключи его и начни запись "
               "снова.";
    case EFBIG:
        return "Файл записи стал слишком большим для этого диска. Начни новую запись или запиши на другой диск.";
    // This includes 0, the code of an error without a system cause.
    default: return std::nullopt;
    }
}

std::string RecorderError::describeSystemError(int code, const std::string& description) {
    return userText(code).value_or(description);
}

std::string RecorderError::localizedDescription() const {
    const auto user = userText(code_);
    // With ENOSPC, the lead-in is followed by the disk-full text starting in lower case.
    if (kind_ == Kind::CannotStart) return kCannotStart + (user ? lowerFirst(*user) : text_);
    return user.value_or(text_);
}

std::string RecorderError::technicalDescription() const {
    return kind_ == Kind::CannotStart ? kCannotStart + text_ : text_;
}

}  // namespace qev
