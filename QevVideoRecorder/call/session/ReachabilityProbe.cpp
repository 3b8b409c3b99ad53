#include "call/session/ReachabilityProbe.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace qev::ReachabilityProbe {

std::optional<bool> check(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
    // One context on the caller's thread: the resolver, the connection and the timer complete
    // there one at a time, so the first outcome is the one kept without further locking.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::ip::tcp::socket socket(io);
    asio::steady_timer timer(io, timeout);
    std::optional<bool> result;
    bool settled = false;
    auto settle = [&](std::optional<bool> outcome) {
        if (settled) return;
        settled = true;
        result = outcome;
        std::error_code ignored;
        timer.cancel();
        resolver.cancel();
        socket.close(ignored);
    };
    timer.async_wait([&](const std::error_code& ec) {
        if (!ec) settle(std::nullopt);
    });
    resolver.async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                           [&](const std::error_code& ec, asio::ip::tcp::resolver::results_type results) {
                               if (settled) return;
                               if (ec) return settle(false);
                               asio::async_connect(socket, results,
                                                   [&](const std::error_code& ec2, const asio::ip::tcp::endpoint&) {
                                                       if (!settled) settle(!ec2);
                                                   });
                           });
    io.run();
    return result;
}

}  // namespace qev::ReachabilityProbe
