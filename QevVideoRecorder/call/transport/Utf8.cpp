#include "call/transport/Utf8.h"

#include <QString>

#include <cstdint>
#include <cstdio>

namespace qev {

namespace {

// The start of `text` up to at most `bytes` bytes, not splitting a UTF-8 sequence.
std::string_view headOf(std::string_view text, size_t bytes) {
    if (text.size() <= bytes) return text;
    size_t end = bytes;
    while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        for (size_t k = 2; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

std::string forLog(std::string_view text) {
    // Escapes make a text at most a few times longer; more than that is never looked at.
    const std::string_view head = headOf(text, kMaxLogTextBytes + 1);
    const std::u32string scalars = QString::fromUtf8(head.data(), qsizetype(head.size())).toStdU32String();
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

}  // namespace qev
