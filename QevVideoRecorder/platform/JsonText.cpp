/*
 * refusal() scans the raw text once, tracking whether it is inside a string so brackets and
 * separators there are not counted; parse() runs it, then nlohmann's non-throwing parser.
 * tooDeep() checks a built value with an explicit stack.
 */
#include "platform/JsonText.h"

#include <utility>
#include <vector>

namespace qev::json_text {

std::optional<std::string> refusal(std::string_view text, size_t maxSeparators) {
    if (text.find('\0') != std::string_view::npos) return "The given data holds a zero byte.";
    int depth = 0;
    size_t separators = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
        case '"': inString = true; break;
        case '[':
        case '{':
            // Depth counts open containers: "[[1]]" reaches 2, and the 33rd nested opening is
            // refused.
            if (++depth > kMaxDepth) return "The given data nests too deeply.";
            break;
        case ']':
        case '}': --depth; break;
        case ',':
        case ':':
            if (++separators > maxSeparators) return "The given data holds too many values.";
            break;
        default: break;
        }
    }
    return std::nullopt;
}

std::optional<nlohmann::json> parse(std::string_view text) {
    if (refusal(text)) return std::nullopt;
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

bool tooDeep(const nlohmann::json& value) {
    // The root starts at depth 1 and only arrays and objects meet the limit, so a scalar at depth
    // 33 passes.
    std::vector<std::pair<const nlohmann::json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        if (depth > kMaxDepth) return true;
        for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace qev::json_text
