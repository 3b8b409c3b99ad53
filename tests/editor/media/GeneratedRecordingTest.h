#pragma once

#include "editor/media/GeneratedRecording.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qev::test {

// A suite that reads one generated recording, written once for all its tests.
class GeneratedRecordingTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ASSERT_EQ(GeneratedRecording{}.write(source()), std::nullopt);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::filesystem::path source() { return *dir_ / "program.mov"; }

    static inline TempDir* dir_ = nullptr;
};

}  // namespace qev::test
