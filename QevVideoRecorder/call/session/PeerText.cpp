#include "PeerText.h"

#include <QString>
#include <QTextBoundaryFinder>

#include <cstdint>
#include <cstdio>

namespace qev::PeerText {

namespace {

QString fromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

bool isMark(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing: return true;
    default: return false;
    }
}

// The start of `text` up to at most `bytes` bytes, not splitting a UTF-8 sequence.
std::string_view headOf(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

std::string boundedName(std::string_view name) {
    if (name.empty()) return {};
    const QString text = fromUtf8(name);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    std::string out;
    size_t characters = 0;
    qsizetype start = 0;
    while (characters < kMaxNameCharacters) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1 || next <= start) break;
        // One character, with its marks and code points beyond the limits left out.
        std::u32string kept;
        size_t marks = 0;
        for (char32_t c : text.mid(start, next - start).toStdU32String()) {
            if (kept.size() >= kMaxScalarsPerCharacter) break;
            if (isMark(c) && !kept.empty() && ++marks > kMaxMarksPerCharacter) continue;
            kept.push_back(c);
        }
        start = next;
        const std::string bytes = QString::fromStdU32String(kept).toStdString();
        if (out.size() + bytes.size() > kMaxNameBytes) break;
        out += bytes;
        ++characters;
    }
    return out;
}

std::string guestName(std::string_view name) {
    std::string cut = boundedName(name);
    if (cut.empty()) return "Гость";
    return cut;
}

std::string forLog(std::string_view text) {
    // Escapes make a text at most a few times longer; more than that is never looked at.
    const std::string_view head = headOf(text, kMaxLogTextBytes + 1);
    const std::u32string scalars = fromUtf8(head).toStdU32String();
    std::string out;
    out.reserve(head.size());
    bool cut = head.size() < text.size();
    for (char32_t c : scalars) {
        std::string piece;
        if (c == U'\\') {
            piece = "\\\\";
        } else if (c == U'\n') {
            piece = "\\n";
        } else if (c == U'\r') {
            piece = "\\r";
        } else if (c == U'\t') {
            piece = "\\t";
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%X}", unsigned(c));
            piece = buffer;
        } else {
            piece = QString::fromUcs4(&c, 1).toStdString();
        }
        // Whole characters and whole escapes only.
        if (out.size() + piece.size() > kMaxLogTextBytes) {
            cut = true;
            break;
        }
        out += piece;
    }
    if (cut) out += "\u2026";
    return out;
}

bool lessByScalars(std::string_view a, std::string_view b) {
    const std::u32string left = fromUtf8(a).normalized(QString::NormalizationForm_C).toStdU32String();
    const std::u32string right = fromUtf8(b).normalized(QString::NormalizationForm_C).toStdU32String();
    return left < right;
}

}  // namespace qev::PeerText
