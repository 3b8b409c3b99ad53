#pragma once

#include <optional>
#include <string>

namespace qev {

// An error of the recorder as the user reads it. `cannotStart` is a file that could not be
// started; `platform` carries a description from the file system or the media libraries.
// When the error has a system cause (`code`, an errno) that a user can meet and act on (a
// full disk, no permission, a read-only or missing folder, a busy or vanished device), the
// user reads a short Russian text saying what to do; the technical text stays for the logs.
class RecorderError {
public:
    enum class Kind { CannotStart, Platform };

    static RecorderError cannotStart(std::string text, int code = 0) {
        return RecorderError(Kind::CannotStart, std::move(text), code);
    }
    static RecorderError platform(std::string description, int code = 0) {
        return RecorderError(Kind::Platform, std::move(description), code);
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    int code() const { return code_; }
    // What the user reads.
    std::string localizedDescription() const;
    // What the logs keep: the system's or the library's own words.
    std::string technicalDescription() const;

    // The Russian text for a system error a user can act on, or none.
    static std::optional<std::string> userText(int code);
    // The text for the user of a system error with its technical `description`: the Russian
    // text when there is one, else the description as it is.
    static std::string describeSystemError(int code, const std::string& description);

private:
    RecorderError(Kind kind, std::string text, int code) : kind_(kind), text_(std::move(text)), code_(code) {}
    Kind kind_;
    std::string text_;
    int code_ = 0;
};

}  // namespace qev
