// The screen's content for the benchmarks that capture the X screen.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qev::bench {

// A full-screen window showing a page of text-like blocks that scrolls by a few pixels 30
// times a second, so every captured frame is new and the screen encoder sees detail to code,
// as it would with a document or a web page scrolling.
class ScrollingPage {
public:
    ScrollingPage() {
        conn_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn_)) throw std::runtime_error("no X display for the screen's content");
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        uint32_t values[] = {0xf4f4f0, 1};
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        gc_ = xcb_generate_id(conn_);
        uint32_t ink = 0x303030;
        xcb_create_gc(conn_, gc_, window_, XCB_GC_FOREGROUND, &ink);
        xcb_map_window(conn_, window_);
        xcb_flush(conn_);
        height_ = screen->height_in_pixels;
        // Lines of "words": widths 20-120 px, 14 px high, 28 px apart, ragged right edges.
        std::mt19937 random(7);
        for (int line = 0; line < kLines; ++line) {
            int x = 80 + (line % 9 == 0 ? 0 : 20);
            const int end = 900 + int(random() % 900);
            while (x < end) {
                const int w = 20 + int(random() % 100);
                words_.push_back({int16_t(x), int16_t(line * kLineHeight), uint16_t(w), 14});
                x += w + 12;
            }
        }
        thread_ = std::thread([this] { run(); });
    }
    ~ScrollingPage() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(conn_);
    }

private:
    static constexpr int kLines = 200;
    static constexpr int kLineHeight = 28;

    void run() {
        int offset = 0;
        std::vector<xcb_rectangle_t> visible;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            offset = (offset + 3) % (kLines * kLineHeight);
            visible.clear();
            for (const auto& word : words_) {
                int y = word.y - offset;
                if (y < -kLineHeight) y += kLines * kLineHeight;
                if (y < 0 || y >= height_) continue;
                xcb_rectangle_t moved = word;
                moved.y = int16_t(y);
                visible.push_back(moved);
            }
            xcb_clear_area(conn_, 0, window_, 0, 0, 0, 0);
            xcb_poly_fill_rectangle(conn_, window_, gc_, uint32_t(visible.size()), visible.data());
            xcb_flush(conn_);
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
    }

    xcb_connection_t* conn_;
    xcb_window_t window_;
    xcb_gcontext_t gc_;
    int height_ = 0;
    std::vector<xcb_rectangle_t> words_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qev::bench
