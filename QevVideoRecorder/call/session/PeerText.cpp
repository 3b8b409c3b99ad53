#include "PeerText.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <cstdio>

namespace qev::PeerText {

namespace {

constexpr qsizetype kMaxNameCharacters = 40;

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

}  // namespace

std::string guestName(std::string_view name) {
    if (name.empty()) return "Гость";
    const QString text = fromUtf8(name);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    qsizetype end = text.size();
    while (count < kMaxNameCharacters) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1) break;
        ++count;
        end = next;
    }
    if (count < kMaxNameCharacters) end = text.size();
    return text.left(end).toStdString();
}

std::string forLog(std::string_view text) {
    const std::u32string scalars = fromUtf8(text).toStdU32String();
    std::string out;
    out.reserve(text.size());
    for (char32_t c : scalars) {
        if (c == U'\\') {
            out += "\\\\";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%X}", unsigned(c));
            out += buffer;
        } else {
            out += QString::fromUcs4(&c, 1).toStdString();
        }
    }
    return out;
}

bool lessByScalars(std::string_view a, std::string_view b) {
    const std::u32string left = fromUtf8(a).normalized(QString::NormalizationForm_C).toStdU32String();
    const std::u32string right = fromUtf8(b).normalized(QString::NormalizationForm_C).toStdU32String();
    return left < right;
}

}  // namespace qev::PeerText
