#pragma once

#include <string>

namespace qev {

// An error of the recorder as the user reads it. `cannotStart` is a file that could not be
// started; `platform` carries a description from the file system or the media libraries as is.
class RecorderError {
public:
    enum class Kind { CannotStart, Platform };

    static RecorderError cannotStart(std::string text) { return RecorderError(Kind::CannotStart, std::move(text)); }
    static RecorderError platform(std::string description) { return RecorderError(Kind::Platform, std::move(description)); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string localizedDescription() const;

private:
    RecorderError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

}  // namespace qev
