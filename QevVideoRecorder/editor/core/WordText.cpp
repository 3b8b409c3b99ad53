#include "WordText.h"

#include <QStringView>
#include <QTextBoundaryFinder>

namespace qev::word_text {

namespace {

// Latin below the combining marks and the Cyrillic letters: such text never combines into
// clusters (except CR LF) and never changes under composition.
bool isPlain(char16_t u) { return u < 0x300 || (u >= 0x400 && u <= 0x482) || (u >= 0x48A && u <= 0x52F); }

char32_t codePointBefore(const QString& text, qsizetype end, qsizetype& start) {
    start = end - 1;
    char16_t low = text.at(start).unicode();
    if (QChar::isLowSurrogate(low) && start > 0 && QChar::isHighSurrogate(text.at(start - 1).unicode())) {
        --start;
        return QChar::surrogateToUcs4(text.at(start).unicode(), low);
    }
    return low;
}

char32_t codePointAt(const QString& text, qsizetype at, qsizetype& next) {
    char16_t high = text.at(at).unicode();
    next = at + 1;
    if (QChar::isHighSurrogate(high) && next < text.size() && QChar::isLowSurrogate(text.at(next).unicode())) {
        ++next;
        return QChar::surrogateToUcs4(high, text.at(at + 1).unicode());
    }
    return high;
}

}  // namespace

QString matchKey(std::string_view text) {
    QString lower = QString::fromUtf8(text.data(), qsizetype(text.size())).toLower();
    qsizetype begin = 0, end = lower.size();
    while (begin < end) {
        qsizetype next;
        if (!QChar::isPunct(codePointAt(lower, begin, next))) break;
        begin = next;
    }
    while (end > begin) {
        qsizetype start;
        if (!QChar::isPunct(codePointBefore(lower, end, start))) break;
        end = start;
    }
    QString key = lower.mid(begin, end - begin);
    // Latin below the combining marks and the Cyrillic letters are composed already; only
    // other text needs normalising.
    for (QChar c : key) {
        if (!isPlain(c.unicode())) return key.normalized(QString::NormalizationForm_C);
    }
    return key;
}

QString fillerKey(std::string_view text) {
    QString lower = QString::fromUtf8(text.data(), qsizetype(text.size())).toLower();
    auto trimmed = [](char32_t c) { return c == U' ' || c == U'\t' || QChar::isPunct(c); };
    qsizetype begin = 0, end = lower.size();
    while (begin < end) {
        qsizetype next;
        if (!trimmed(codePointAt(lower, begin, next))) break;
        begin = next;
    }
    while (end > begin) {
        qsizetype start;
        if (!trimmed(codePointBefore(lower, end, start))) break;
        end = start;
    }
    return lower.mid(begin, end - begin);
}

int characterCount(const QString& text) {
    if (text.isEmpty()) return 0;
    bool simple = true;
    for (QChar c : text) {
        // Latin below the combining marks and the Cyrillic letters never join into a cluster
        // (CR LF does); anything else asks the boundary finder.
        if (!isPlain(c.unicode()) || c == u'\r') {
            simple = false;
            break;
        }
    }
    if (simple) return int(text.size());
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

bool containsNumber(const QString& text) {
    for (qsizetype i = 0; i < text.size();) {
        qsizetype next;
        if (QChar::isNumber(codePointAt(text, i, next))) return true;
        i = next;
    }
    return false;
}

bool isAllCaps(const QString& text) {
    if (characterCount(text) < 2) return false;
    bool hasLetter = false;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype next;
        if (QChar::isLetter(codePointAt(text, i, next))) {
            hasLetter = true;
            break;
        }
        i = next;
    }
    return hasLetter && text.toUpper() == text;
}

bool endsPhrase(std::string_view text) {
    if (text.empty()) return false;
    // The six marks are ASCII, so in UTF-8 the last byte is the whole last code point.
    switch (text.back()) {
    case '.':
    case '!':
    case '?':
    case ',':
    case ';':
    case ':': return true;
    default: return false;
    }
}

}  // namespace qev::word_text
