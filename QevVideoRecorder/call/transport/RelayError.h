#pragma once

#include <string>
#include <system_error>

namespace qev {

// A network failure as the user reads it inside a Russian message: a short Russian text for
// the failures a call meets (port taken, no permission, refused, unreachable, timed out, reset,
// out of descriptors …), else the system's own words with the code. Starts in lower case.
std::string networkErrorText(const std::error_code& ec);

// Why a relay dial gave no connection.
class RelayError {
public:
    enum class Kind {
        refused,  // the server answered "ERR" with a reason word (detail)
        failed,   // the link failed; detail is already the text to show
        timeout,  // no reply within the dial's time limit
    };

    static RelayError refused(std::string reason) { return {Kind::refused, std::move(reason)}; }
    static RelayError failed(std::string text) { return {Kind::failed, std::move(text)}; }
    static RelayError timeout() { return {Kind::timeout, {}}; }

    Kind kind() const { return kind_; }
    // The reason word of a refusal, or the text of a failure.
    const std::string& detail() const { return detail_; }

    // The text shown to the user.
    std::string errorDescription() const;

    bool operator==(const RelayError&) const = default;

private:
    RelayError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

}  // namespace qev
