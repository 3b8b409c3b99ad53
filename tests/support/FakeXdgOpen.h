#pragma once

#include "support/TestSupport.h"

#include <QByteArray>
#include <QtGlobal>

#include <filesystem>
#include <fstream>
#include <string>

namespace qev::test {

// An xdg-open of the test's own, first on PATH while this lives: it keeps the bytes of the
// argument it was given and says so only once they are written in full (it writes a side file
// and renames it), so the test can read them as soon as they appear.
class FakeXdgOpen {
public:
    FakeXdgOpen() : path_(qgetenv("PATH")) {
        std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nd=$(dirname \"$0\")\n"
                                            "printf '%s' \"$1\" > \"$d/opening\" && mv \"$d/opening\" \"$d/opened\"\n";
        std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
        qputenv("PATH", QByteArray((bin_.path().string() + ":").c_str()) + path_);
    }
    ~FakeXdgOpen() { qputenv("PATH", path_); }
    FakeXdgOpen(const FakeXdgOpen&) = delete;
    FakeXdgOpen& operator=(const FakeXdgOpen&) = delete;

    // Whether xdg-open has run since it was made or last forgotten.
    bool ran() const { return std::filesystem::exists(bin_ / "opened"); }
    bool waitRan() const {
        return waitUntil([&] { return ran(); });
    }
    // The bytes of the argument it was given.
    std::string argument() const { return readFile(bin_ / "opened"); }
    void forget() const { std::filesystem::remove(bin_ / "opened"); }

private:
    TempDir bin_;
    QByteArray path_;
};

}  // namespace qev::test
