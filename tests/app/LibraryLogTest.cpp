// The media libraries' messages: warnings and errors reach the diagnostic log as one escaped
// line each; everything below (an encoder's statistics at its close) reaches neither the log
// nor standard error.

#include "LibraryLog.h"

#include "support/NetLogLines.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <string>
#include <vector>

using namespace qev;
using namespace qev::test;

namespace {

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Opens an H.264 encoder, encodes a few small frames and closes it, as every recording's close
// does. False when the encoder is missing.
bool encodeAndClose() {
    // Null when the media library was built without libx264; the caller then reports a skip
    // instead of failing.
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return false;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = 64;
    context->height = 64;
    context->pix_fmt = AV_PIX_FMT_YUV420P;
    context->time_base = AVRational{1, 30};
    // A failed open still owns the allocated context, so it is freed before returning.
    if (avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return false;
    }
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 64;
    frame->height = 64;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    // Runs six times: i from 0 to 4 sends real frames, and the last pass (i == 5) sends nullptr,
    // which drains the encoder so it finishes before the close.
    for (int i = 0; i <= 5; ++i) {
        av_frame_make_writable(frame);
        for (int plane = 0; plane < 3; ++plane)
            std::fill_n(frame->data[plane], frame->linesize[plane] * (plane ? 32 : 64), uint8_t(40 * i));
        frame->pts = i;
        avcodec_send_frame(context, i < 5 ? frame : nullptr);
        while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
    return true;
}

}  // namespace

TEST(LibraryLog, WarningsGoToTheDiagnosticLogAndStatisticsNowhere) {
    NetLogFolder log;
    LibraryLog::install();
    // The capture begins after install, so anything the library still prints to standard error
    // during the messages and the encoding is caught.
    testing::internal::CaptureStderr();
    av_log(nullptr, AV_LOG_INFO, "frame I:1 Avg QP:20.00 size: 100\n");
    av_log(nullptr, AV_LOG_WARNING, "odd input\nforged line\n");
    av_log(nullptr, AV_LOG_ERROR, "broken \x1b[2J%d\n", 7);
    const bool encoded = encodeAndClose();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText, "");
    const std::vector<std::string> lines = log.texts();
    EXPECT_TRUE(hasLine(lines, "ffmpeg: odd input\\nforged line")) << testing::PrintToString(lines);
    EXPECT_TRUE(hasLine(lines, "ffmpeg: broken \\u{1B}[2J7")) << testing::PrintToString(lines);
    for (const std::string& line : lines) EXPECT_EQ(line.find("Avg QP"), std::string::npos) << line;
    // The skip comes last, so the log checks above still count when the encoder is missing.
    if (!encoded) GTEST_SKIP() << "libx264 is missing";
}

TEST(LibraryLog, LinesNameTheirComponentAndDropWhatIsBelowWarning) {
    EXPECT_EQ(LibraryLog::lineFor(AV_LOG_WARNING, "libx264", "slow\n"), "ffmpeg: [libx264] slow");
    EXPECT_EQ(LibraryLog::lineFor(AV_LOG_ERROR, "", "bad"), "ffmpeg: bad");
    EXPECT_EQ(LibraryLog::lineFor(AV_LOG_INFO, "libx264", "frame I:1"), "");
    EXPECT_EQ(LibraryLog::lineFor(AV_LOG_VERBOSE, "", "x"), "");
    // A message that is only a newline leaves no text, so no line is made.
    EXPECT_EQ(LibraryLog::lineFor(AV_LOG_WARNING, "", "\n"), "");
}
