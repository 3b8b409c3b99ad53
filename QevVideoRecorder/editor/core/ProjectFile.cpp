/*
 * Turns an EditProject into its file text and back, with the word and cut arrays written and read
 * by hand and every other member by the general JSON coder. write() takes the outline from
 * encodeOutline and plants null "words" and "cuts" members so that walking the key-sorted tree
 * reaches them in their sorted places. It then writes each member in turn, putting the hand-laid
 * arrays in those places. readFast() walks the text with Reader, reads the two arrays through
 * readWords and readCuts, and hands every other value's extent to the general parser. It then
 * decodes the merged outline and moves the arrays in. Both readers turn a LoadStopped thrown by
 * checkStop into none, and only word reading adds to the process-wide gWordsRead.
 */
#include "ProjectFile.h"

#include "settings/Profile.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cmath>

namespace qev::project_file {

namespace {

// A load's stop is asked after this many array items: a few milliseconds of reading.
constexpr std::size_t kItemsBetweenStops = 4096;
// Atomic: loads add to it and wordsRead() reads it, with no lock between them.
std::atomic<std::uint64_t> gWordsRead{0};

// Thrown when a load's stop has been requested; the load then gives nothing.
struct LoadStopped {};

// The throw unwinds any depth of nested reading at once. LoadStopped derives from nothing, so both
// readers catch it apart from std::exception.
void checkStop(const std::stop_token& stop) {
    if (stop.stop_requested()) throw LoadStopped{};
}

// ---- writing ---------------------------------------------------------------------------------

void appendNumber(std::string& out, double value) {
    char buffer[32];
    // to_chars with no format gives the shortest text that reads back to the same double. So 3.0
    // comes out as "3" and gains ".0" below, while 1e+20 keeps its exponent unchanged.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string_view text(buffer, std::size_t(result.ptr - buffer));
    out += text;
    // Written like the general encoder: a whole number keeps a fraction part.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Writes exactly `digits` uppercase digits, highest first; bits above them are dropped. For
// example, 0xAB with 4 digits gives "00AB".
void appendHex(std::string& out, unsigned value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xF];
}

// Groups of 8-4-4-4-12 uppercase hex digits in quotes, from the data fields in order; fastUUID
// reads this form back.
void appendUuid(std::string& out, const QUuid& id) {
    out += '"';
    appendHex(out, id.data1, 8);
    out += '-';
    appendHex(out, id.data2, 4);
    out += '-';
    appendHex(out, id.data3, 4);
    out += '-';
    appendHex(out, id.data4[0], 2);
    appendHex(out, id.data4[1], 2);
    out += '-';
    for (int i = 2; i < 8; ++i) appendHex(out, id.data4[i], 2);
    out += '"';
}

// Length of the valid UTF-8 sequence at `at`, 0 when there is none.
std::size_t utf8Length(std::string_view s, std::size_t at) {
    // Past the end the lambda yields 0, which is no continuation byte, so a sequence cut short by
    // the end of the text gives 0 instead of reading out of range.
    auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
    unsigned lead = byte(at);
    if (lead < 0x80) return 1;
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        unsigned b = byte(i);
        return b >= lo && b <= hi;
    };
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so they fall through to 0 with
    // any other bad lead.
    if (lead >= 0xC2 && lead <= 0xDF) return cont(at + 1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        // The narrowed second-byte ranges reject overlong forms after 0xE0 and UTF-16 surrogates
        // after 0xED. For example, ED A0 80 (U+D800) fails because A0 is above 9F.
        unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
        return cont(at + 1, lo, hi) && cont(at + 2) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        // After 0xF0 the range rejects overlong forms, and after 0xF4 it caps code points at
        // U+10FFFF.
        unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
        return cont(at + 1, lo, hi) && cont(at + 2) && cont(at + 3) ? 4 : 0;
    }
    return 0;
}

void appendString(std::string& out, std::string_view text) {
    // `mark` lets the fallback drop every byte this call has already written, so the string is
    // written wholly by this code or wholly by the general encoder.
    const std::size_t mark = out.size();
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8Length(text, i);
            if (length == 0) {
                // Not UTF-8: the general encoder writes replacement characters.
                out.resize(mark);
                out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
                return;
            }
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                appendHex(out, c, 2);
            } else {
                out += char(c);
            }
        }
        ++i;
    }
    out += '"';
}

// An array of objects as the file lays it out: "[]" when empty, else one object after another,
// each indented under the array's key; `members` writes an item's members from its first key on.
template <typename T, typename Members>
void appendObjects(std::string& out, const std::vector<T>& items, Members members) {
    if (items.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Items sit at four spaces and members at six, the layout the general encoder gives with
        // indent 2 under a top-level key. write() lays out the words the same way inline.
        out += "    {\n      ";
        members(items[i]);
        out += i + 1 < items.size() ? "\n    },\n" : "\n    }\n";
    }
    out += "  ]";
}

// One word object's members, from its first key on.
void appendWordMembers(std::string& out, const Word& w) {
    // Keys go in alphabetical order, matching the key-sorted outline.
    out += "\"confidence\": ";
    appendNumber(out, w.confidence);
    out += ",\n      \"end\": ";
    appendNumber(out, w.end);
    out += ",\n      \"id\": ";
    appendUuid(out, w.id);
    out += ",\n      \"start\": ";
    appendNumber(out, w.start);
    out += ",\n      \"text\": ";
    appendString(out, w.text);
}

void appendCuts(std::string& out, const std::vector<Cut>& cuts) {
    appendObjects(out, cuts, [&out](const Cut& c) {
        out += "\"end\": ";
        appendNumber(out, c.end);
        out += ",\n      \"id\": ";
        appendUuid(out, c.id);
        // The reason's raw value goes between quotes as it stands, and readCuts maps it back
        // through fromRawValue.
        out += ",\n      \"reason\": \"";
        out += rawValue(c.reason);
        out += "\",\n      \"start\": ";
        appendNumber(out, c.start);
    });
}

// JSON has no NaN or infinity, so write() gives none when any of these fields is not finite.
bool finite(const Word& w) { return std::isfinite(w.start) && std::isfinite(w.end) && std::isfinite(w.confidence); }
bool finite(const Cut& c) { return std::isfinite(c.start) && std::isfinite(c.end); }

// ---- reading ---------------------------------------------------------------------------------

// A forward reader of JSON text that gives up (returns none or false) on anything it does not
// handle; the general decoder then has the last word.
class Reader {
public:
    // Holds only a view: the text must outlive the reader. `p_` only ever moves forward.
    explicit Reader(std::string_view text) : s_(text) {}

    void space() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) ++p_;
    }
    // Skips whitespace first, so callers never skip it themselves. A miss consumes the whitespace
    // but not the character.
    bool eat(char c) {
        space();
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // Peeks without consuming; '\0' at the end matches no token a caller looks for.
    char next() {
        space();
        return p_ < s_.size() ? s_[p_] : '\0';
    }
    bool atEnd() {
        space();
        return p_ == s_.size();
    }
    std::size_t position() const { return p_; }

    // Gives the decoded UTF-8. A raw control byte, invalid UTF-8, a bad escape or text ending
    // before the closing quote all give none.
    std::optional<std::string> string() {
        if (!eat('"')) return std::nullopt;
        std::string out;
        while (p_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[p_]);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c < 0x20) return std::nullopt;
            if (c == '\\') {
                if (!escape(out)) return std::nullopt;
                continue;
            }
            if (c >= 0x80) {
                std::size_t length = utf8Length(s_, p_);
                if (length == 0) return std::nullopt;
                out.append(s_.substr(p_, length));
                p_ += length;
                continue;
            }
            // A run of plain characters at once.
            std::size_t end = p_ + 1;
            while (end < s_.size()) {
                unsigned char d = static_cast<unsigned char>(s_[end]);
                if (d == '"' || d == '\\' || d < 0x20 || d >= 0x80) break;
                ++end;
            }
            out.append(s_.substr(p_, end - p_));
            p_ = end;
        }
        return std::nullopt;
    }

    // Follows the JSON grammar: an optional minus, then either 0 alone or a run that starts with a
    // nonzero digit. So "01" stops after the 0, and the 1 is then a stray token for the caller. A
    // leading '+' is rejected.
    std::optional<double> number() {
        space();
        const std::size_t start = p_;
        auto digit = [&] { return p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9'; };
        if (p_ < s_.size() && s_[p_] == '-') ++p_;
        if (!digit()) return std::nullopt;
        const bool leadingZero = s_[p_] == '0';
        std::size_t intStart = p_;
        if (leadingZero) {
            ++p_;
        } else {
            while (digit()) ++p_;
        }
        const std::size_t intDigits = p_ - intStart;
        bool integral = true;
        if (p_ < s_.size() && s_[p_] == '.') {
            integral = false;
            ++p_;
            if (!digit()) return std::nullopt;
            while (digit()) ++p_;
        }
        if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
            integral = false;
            ++p_;
            if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
            if (!digit()) return std::nullopt;
            while (digit()) ++p_;
        }
        // Integers are read as integers by the general decoder, then converted: the same double
        // below 2^53; "-0" reads as 0 there. Leave both odd cases to it.
        if (integral && (intDigits > 15 || (s_[start] == '-' && leadingZero))) return std::nullopt;
        // For example, "1234567890123456" (16 integer digits) and "-0" give none here. "-0.5" and
        // "12.0" carry a fraction and go on.
        double value = 0;
        // from_chars must consume exactly the extent the scan above found. A value too large for a
        // double, such as 1e400, fails here or at the finiteness test and gives none.
        auto result = std::from_chars(s_.data() + start, s_.data() + p_, value);
        if (result.ec != std::errc() || result.ptr != s_.data() + p_ || !std::isfinite(value)) return std::nullopt;
        return value;
    }

    // Passes over a string, number, true, false or null; false for anything else.
    bool skipScalar() {
        char c = next();
        if (c == '"') return string().has_value();
        if (c == '-' || (c >= '0' && c <= '9')) return number().has_value();
        for (std::string_view literal :
             {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
            if (s_.substr(p_, literal.size()) == literal) {
                p_ += literal.size();
                return true;
            }
        }
        return false;
    }

    // The extent of any value, for the general parser to read. Checks strings and the balance
    // of brackets; the general parser checks the rest.
    std::optional<std::string_view> rawValue() {
        // For example, in {"a":"}"} the quoted brace is passed over by string(), so the extent
        // ends at the final brace. Brackets are only counted, not paired.
        space();
        const std::size_t start = p_;
        const char first = p_ < s_.size() ? s_[p_] : '\0';
        if (first != '{' && first != '[') {
            if (!skipScalar()) return std::nullopt;
            return s_.substr(start, p_ - start);
        }
        int depth = 0;
        while (p_ < s_.size()) {
            const char c = s_[p_];
            if (c == '"') {
                if (!string()) return std::nullopt;
                continue;
            }
            ++p_;
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return s_.substr(start, p_ - start);
            }
        }
        return std::nullopt;
    }

private:
    // Called with p_ on the backslash. It leaves p_ past the whole escape, including both halves
    // of a surrogate pair.
    bool escape(std::string& out) {
        if (p_ + 1 >= s_.size()) return false;
        char c = s_[p_ + 1];
        p_ += 2;
        switch (c) {
        case '"': out += '"'; return true;
        case '\\': out += '\\'; return true;
        case '/': out += '/'; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': break;
        default: return false;
        }
        auto unit = hex4();
        if (!unit) return false;
        char32_t code = *unit;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (s_.substr(p_, 2) != "\\u") return false;
            p_ += 2;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        // Encodes the code point as 1 to 4 UTF-8 bytes. For example, 0xE9 gives C3 A9.
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xF0 | (code >> 18));
            out += char(0x80 | ((code >> 12) & 0x3F));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
        return true;
    }

    // Accepts either case. p_ moves even on failure, but a failure makes the whole read give up.
    std::optional<char32_t> hex4() {
        if (p_ + 4 > s_.size()) return std::nullopt;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[p_++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= char32_t(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                value |= char32_t(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                value |= char32_t(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return value;
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

// The 36-character text form of a UUID in either case, as parseUUID reads it, without its
// detour through a Qt string.
std::optional<QUuid> fastUUID(std::string_view text) {
    // Only hyphens at offsets 8, 13, 18 and 23 and 32 hex digits are accepted; braces and any
    // other length give none. The first four bytes become data1 highest first, and so on.
    if (text.size() != 36) return std::nullopt;
    std::uint8_t bytes[16];
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (text[at] != '-') return std::nullopt;
            ++at;
        }
        int value = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[at++];
            value <<= 4;
            if (c >= '0' && c <= '9') {
                value |= c - '0';
            } else if (c >= 'a' && c <= 'f') {
                value |= c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                value |= c - 'A' + 10;
            } else {
                return std::nullopt;
            }
        }
        bytes[i] = std::uint8_t(value);
    }
    return QUuid(uint(bytes[0]) << 24 | uint(bytes[1]) << 16 | uint(bytes[2]) << 8 | bytes[3],
                 ushort(bytes[4] << 8 | bytes[5]), ushort(bytes[6] << 8 | bytes[7]), bytes[8], bytes[9], bytes[10],
                 bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
}

// Reads an array of flat objects, calling `member(key)` for each member, which reads the value
// itself and returns false to give up, and `done()` after each object.
template <class Member, class Done>
bool readObjects(Reader& in, Member&& member, Done&& done) {
    // Only flat objects: `member` must consume the value. An empty object still reaches done(),
    // where the word and cut readers reject it for its missing keys.
    if (!in.eat('[')) return false;
    if (in.eat(']')) return true;
    do {
        if (!in.eat('{')) return false;
        if (!in.eat('}')) {
            do {
                auto key = in.string();
                if (!key || !in.eat(':') || !member(*key)) return false;
            } while (in.eat(','));
            if (!in.eat('}')) return false;
        }
        if (!done()) return false;
    } while (in.eat(','));
    return in.eat(']');
}

// The bits of `seen` stand for id 1, text 2, start 4, end 8 and confidence 16, and done() needs
// all five (31). A nested value under an unknown key makes skipScalar fail, which leaves the file
// to the general decoder.
std::optional<std::vector<Word>> readWords(Reader& in, const std::stop_token& stop) {
    std::vector<Word> words;
    // Made with a null identifier: a fresh random one per word would cost more than the parse.
    const Word blank(std::string(), 0, 0, 0, QUuid());
    Word word = blank;
    std::string id;
    unsigned seen = 0;
    auto member = [&](const std::string& key) {
        if (key == "id" || key == "text") {
            // id and text must be strings; any other type gives up on the fast path.
            if (in.next() != '"') return false;
            auto text = in.string();
            if (!text) return false;
            (key == "id" ? id : word.text) = std::move(*text);
            seen |= key == "id" ? 1u : 2u;
            return true;
        }
        double* field = key == "start"        ? &word.start
                        : key == "end"        ? &word.end
                        : key == "confidence" ? &word.confidence
                                              : nullptr;
        if (field) {
            auto value = in.number();
            if (!value) return false;
            *field = *value;
            seen |= key == "start" ? 4u : key == "end" ? 8u : 16u;
            return true;
        }
        return in.skipScalar();
    };
    auto done = [&] {
        if (seen != 31u) return false;
        auto parsed = fastUUID(id);
        if (!parsed) return false;
        word.id = *parsed;
        words.push_back(std::move(word));
        // Resetting to `blank` gives the next object fresh defaults after the move.
        word = blank;
        seen = 0;
        // The counter grows in whole steps of 4096 during the read, and the remainder is added
        // only when the read completes. For example, a load stopped at its 8192nd word adds
        // exactly 8192.
        if (words.size() % kItemsBetweenStops == 0) {
            gWordsRead += kItemsBetweenStops;
            checkStop(stop);
        }
        return true;
    };
    if (!readObjects(in, member, done)) return std::nullopt;
    gWordsRead += words.size() % kItemsBetweenStops;
    return words;
}

// Works like readWords with four required keys (15), but the cuts read add nothing to the word
// counter.
std::optional<std::vector<Cut>> readCuts(Reader& in, const std::stop_token& stop) {
    std::vector<Cut> cuts;
    Cut cut(0, 0, Cut::Reason::manual, QUuid());
    std::string id, reason;
    unsigned seen = 0;
    auto member = [&](const std::string& key) {
        if (key == "id" || key == "reason") {
            if (in.next() != '"') return false;
            auto text = in.string();
            if (!text) return false;
            (key == "id" ? id : reason) = std::move(*text);
            seen |= key == "id" ? 1u : 2u;
            return true;
        }
        double* field = key == "start" ? &cut.start : key == "end" ? &cut.end : nullptr;
        if (field) {
            auto value = in.number();
            if (!value) return false;
            *field = *value;
            seen |= key == "start" ? 4u : 8u;
            return true;
        }
        return in.skipScalar();
    };
    auto done = [&] {
        if (seen != 15u) return false;
        auto parsed = fastUUID(id);
        // A reason with no matching raw value rejects the cut.
        auto kind = fromRawValue<Cut::Reason>(reason);
        if (!parsed || !kind) return false;
        cut.id = *parsed;
        cut.reason = *kind;
        // `cut` is not reset, but every object must set all four keys again, so values left from
        // the previous object never reach a pushed cut.
        cuts.push_back(cut);
        seen = 0;
        if (cuts.size() % kItemsBetweenStops == 0) checkStop(stop);
        return true;
    };
    if (!readObjects(in, member, done)) return std::nullopt;
    return cuts;
}

}  // namespace

std::optional<std::string> write(const EditProject& project) {
    try {
        // The outline lacks words and cuts; the nulls set below give them their sorted places in
        // the walk.
        Json rest = encodeOutline(project);
        std::string cuts;
        const std::size_t wordCount = project.words.size();
        // Cuts and the outline are checked before any text is built; words are checked one by one
        // in the loop.
        if (!std::all_of(project.cuts.begin(), project.cuts.end(), [](const Cut& c) { return finite(c); }) ||
            !edit_json::allNumbersFinite(rest))
            return std::nullopt;
        appendCuts(cuts, project.cuts);
        rest["words"] = nullptr;
        rest["cuts"] = nullptr;

        std::string out;
        // This only sets the capacity, so the text comes out the same whatever the estimate.
        out.reserve(wordCount * 210 + cuts.size() + 8192);
        out += "{\n";
        std::size_t index = 0;
        // `index` shows which member is last, and the last one gets no comma.
        for (auto it = rest.begin(); it != rest.end(); ++it, ++index) {
            out += "  ";
            appendString(out, it.key());
            out += ": ";
            if (it.key() == "words") {
                if (wordCount == 0) {
                    out += "[]";
                } else {
                    out += "[\n";
                    for (std::size_t i = 0; i < wordCount; ++i) {
                        const Word& w = project.words[i];
                        if (!finite(w)) return std::nullopt;
                        out += "    {\n      ";
                        appendWordMembers(out, w);
                        out += i + 1 < wordCount ? "\n    },\n" : "\n    }\n";
                    }
                    out += "  ]";
                }
            } else if (it.key() == "cuts") {
                out += cuts;
            } else {
                // Nested values one level deeper than their own dump.
                std::string value = it->dump(2, ' ', false, Json::error_handler_t::replace);
                for (char c : value) {
                    out += c;
                    // For example, an object member that dumps as {\n  "a": 1\n} gains two spaces
                    // after each line end, lining up under its top-level key.
                    if (c == '\n') out += "  ";
                }
            }
            out += index + 1 < rest.size() ? ",\n" : "\n";
        }
        out += "}";
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<EditProject> readGeneral(std::string_view text, std::stop_token stop) {
    try {
        checkStop(stop);
        // With exceptions off, a syntax error gives a discarded value instead of a throw.
        Json stored = Json::parse(text.begin(), text.end(), nullptr, false);
        if (stored.is_discarded() || !stored.is_object()) return std::nullopt;
        checkStop(stop);
        // A stored member replaces the default whole; unknown members and nulls are carried
        // along, and the strict decoding then ignores the first and rejects nulls where a
        // value is required.
        Json merged = EditProject{};
        // One level deep: a stored nested object replaces the default's whole, not member by
        // member.
        for (auto& [key, value] : stored.items()) merged[key] = std::move(value);
        checkStop(stop);
        return merged.get<EditProject>();
    } catch (const std::exception&) {
        return std::nullopt;
    } catch (const LoadStopped&) {
        return std::nullopt;
    }
}

std::optional<EditProject> readFast(std::string_view text, std::stop_token stop) {
    try {
        Reader in(text);
        if (!in.eat('{')) return std::nullopt;
        Json merged = EditProject{};
        // Left empty when the file has no such key, so the decoded defaults stay.
        std::optional<std::vector<Word>> words;
        std::optional<std::vector<Cut>> cuts;
        if (!in.eat('}')) {
            do {
                checkStop(stop);
                auto key = in.string();
                if (!key || !in.eat(':')) return std::nullopt;
                if (*key == "words") {
                    words = readWords(in, stop);
                    if (!words) return std::nullopt;
                } else if (*key == "cuts") {
                    cuts = readCuts(in, stop);
                    if (!cuts) return std::nullopt;
                } else {
                    auto raw = in.rawValue();
                    if (!raw) return std::nullopt;
                    // Each other member is parsed on its own and laid over the default, as
                    // readGeneral's merge does.
                    Json value = Json::parse(raw->begin(), raw->end(), nullptr, false);
                    if (value.is_discarded()) return std::nullopt;
                    merged[*key] = std::move(value);
                }
            } while (in.eat(','));
            if (!in.eat('}')) return std::nullopt;
        }
        // Anything but whitespace after the closing brace gives none.
        if (!in.atEnd()) return std::nullopt;
        checkStop(stop);
        // The decoder sees empty arrays and the arrays read directly are moved in afterwards, so
        // no JSON tree of words is ever built.
        merged["words"] = Json::array();
        merged["cuts"] = Json::array();
        // None when the strict decoding rejects the outline, which sends the caller to the general
        // path.
        auto project = decodeJSON<EditProject>(merged);
        if (!project) return std::nullopt;
        if (words) project->words = std::move(*words);
        if (cuts) project->cuts = std::move(*cuts);
        return project;
    } catch (const std::exception&) {
        return std::nullopt;
    } catch (const LoadStopped&) {
        return std::nullopt;
    }
}

std::uint64_t wordsRead() { return gWordsRead.load(); }

}  // namespace qev::project_file
