#include "call/transport/RelayEndpoint.h"

#include "call/transport/Crypto.h"
#include "platform/UserDefaults.h"

#include <QString>
#include <QUrl>

#include <cstdio>

namespace qev {

namespace {

// Both ends of a call put this in front of the code; changing it splits old and new builds
// into different rooms.
constexpr std::string_view kRoomLabel = "qev-relay-room-v1:";
static_assert(kRoomLabel.size() == 18 && kRoomLabel.back() == ':');

// The authority part of "qev://" + text: up to the first path, query or fragment character.
std::string_view authorityOf(std::string_view text) { return text.substr(0, text.find_first_of("/?#")); }

}  // namespace

const RelayDefaults& RelayDefaults::builtIn() {
    // A deployment names its relay in the user defaults; the values below are what a build
    // without that configuration offers. Read once: the default relay must not change under
    // a running call.
    static const RelayDefaults defaults = [] {
        RelayDefaults d{"relay.qev-recorder.net", "203.0.113.10"};
        UserDefaults stored;
        if (auto host = stored.stringValue(kDefaultHostKey); host && !host->empty()) d.host = *host;
        if (auto fallback = stored.stringValue(kFallbackKey); fallback && !fallback->empty())
            d.fallbackAddress = *fallback;
        return d;
    }();
    return defaults;
}

std::optional<RelayEndpoint> RelayEndpoint::parse(std::string_view text) {
    const QByteArray trimmed = QString::fromUtf8(text.data(), qsizetype(text.size())).trimmed().toUtf8();
    if (trimmed.isEmpty()) return std::nullopt;
    std::string_view authority = authorityOf(std::string_view(trimmed.constData(), size_t(trimmed.size())));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);

    std::string_view hostText = authority;
    std::string_view portText;
    if (authority.starts_with('[')) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        hostText = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after[0] == ':') portText = after.substr(1);
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        hostText = authority.substr(0, colon);
        portText = authority.substr(colon + 1);
    }
    // A port past 65535 counts as 65535; the URL check below must not reject it for that.
    uint32_t port = kDefaultPort;
    std::string checked(trimmed.constData(), size_t(trimmed.size()));
    if (!portText.empty()) {
        uint64_t value = 0;
        for (char c : portText) {
            if (c < '0' || c > '9') return std::nullopt;
            value = std::min<uint64_t>(value * 10 + uint64_t(c - '0'), 65536);
        }
        port = uint32_t(std::min<uint64_t>(value, 65535));
        size_t portAt = size_t(portText.data() - trimmed.constData());
        checked.replace(portAt, portText.size(), std::to_string(port));
    }
    const QUrl url(QString::fromUtf8("qev://" + checked), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || hostText.empty()) return std::nullopt;

    RelayEndpoint endpoint;
    // As typed: the URL layer would lower-case a host name.
    endpoint.host = QUrl::fromPercentEncoding(QByteArray(hostText.data(), qsizetype(hostText.size()))).toStdString();
    endpoint.port = uint16_t(port);
    return endpoint;
}

std::string RelayEndpoint::roomID(std::string_view code) {
    const std::string upper = QString::fromUtf8(code.data(), qsizetype(code.size())).toUpper().toStdString();
    std::string input(kRoomLabel);
    input += upper;
    const auto digest = crypto::sha256(crypto::asBytes(input));
    std::string id;
    id.reserve(32);
    char hex[3];
    for (size_t i = 0; i < 16; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", unsigned(digest[i]));
        id += hex;
    }
    return id;
}

std::set<std::string> RelayEndpoint::legacyDefaults(const RelayDefaults& defaults) {
    return {defaults.fallbackAddress, defaults.fallbackAddress + ":" + std::to_string(kDefaultPort)};
}

std::string RelayEndpoint::displayText() const {
    if (port == kDefaultPort) return host;
    return host + ":" + std::to_string(port);
}

}  // namespace qev
