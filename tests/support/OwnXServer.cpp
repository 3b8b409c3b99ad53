#include "OwnXServer.h"

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qev::test {

namespace {

// Starts `argv` with `environment` added, its output into `log`, dying with this process; keeps
// `keepOpen` open in it.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment, const std::string& log,
            int keepOpen = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    for (const auto& e : environment) putenv(const_cast<char*>(e.c_str()));
    const int null = open("/dev/null", O_RDWR);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keepOpen) close(fd);
    execvp(args[0], args.data());
    _exit(127);
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Whether a client can connect to the display.
bool reachable(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const bool ok = !xcb_connection_has_error(c);
    xcb_disconnect(c);
    return ok;
}

// Whether a window manager has announced itself on the display's root window.
bool managed(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool found = false;
    if (!xcb_connection_has_error(c)) {
        const char* name = "_NET_SUPPORTING_WM_CHECK";
        auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        if (atom) {
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            auto* reply =
                xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            found = reply && xcb_get_property_value_length(reply) == 4;
            std::free(reply);
            std::free(atom);
        }
    }
    xcb_disconnect(c);
    return found;
}

}  // namespace

OwnXServer::OwnXServer(QSize screen) {
    const std::string geometry = std::to_string(screen.width()) + "x" + std::to_string(screen.height()) + "x24";
    std::string display;
    // The server picks a free display itself and writes its number to the pipe. Another
    // server starting at the same moment elsewhere on the machine can take the same number
    // first; ours then cannot be reached, and a new one picks again.
    for (int attempt = 0; attempt < 5 && display.empty(); ++attempt) {
        stop(server_);
        server_ = -1;
        int fds[2];
        if (pipe(fds) != 0) {
            failure_ = QStringLiteral("no pipe");
            return;
        }
        // No reset when the last client leaves: the check below that the server answers is
        // such a client, and a window manager connecting while the server reset after it was
        // refused (on a busy machine, most times).
        server_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", geometry, "-nolisten", "tcp",
                         "-ac", "-noreset", "+extension", "RANDR"},
                        {}, (home_ / "xvfb.log").string(), fds[1]);
        close(fds[1]);
        std::string number;
        pollfd wait{fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&wait, 1, 1000) <= 0) continue;
            char buffer[16];
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, std::size_t(got));
        }
        close(fds[0]);
        if (number.find('\n') == std::string::npos) continue;
        const std::string candidate = ":" + number.substr(0, number.find('\n'));
        if (reachable(candidate)) display = candidate;
    }
    if (display.empty()) {
        failure_ = QStringLiteral("Xvfb did not start: ") + QString::fromStdString(readFile(home_ / "xvfb.log"));
        return;
    }
    manager_ =
        spawn({"openbox"}, {"DISPLAY=" + display, "HOME=" + home_.path().string()}, (home_ / "openbox.log").string());
    // Until it announces itself, or has ended without doing so.
    bool ended = false;
    const auto announced = [&] {
        ended = ended || waitpid(manager_, nullptr, WNOHANG) == manager_;
        return managed(display) || ended;
    };
    if (!waitUntil(announced, std::chrono::seconds(90)) || ended) {
        if (ended) manager_ = -1;
        failure_ = QStringLiteral("openbox did not start on ") + QString::fromStdString(display) +
                   QStringLiteral(": ") + QString::fromStdString(readFile(home_ / "openbox.log"));
        return;
    }
    display_ = QString::fromStdString(display);
}

OwnXServer::~OwnXServer() {
    stop(manager_);
    stop(server_);
}

}  // namespace qev::test
