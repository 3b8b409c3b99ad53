#pragma once

#include "BroadcastPanel.h"

#include "ui/kit/Bindings.h"

#include "studio/Studio.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <string>

namespace qev {

class CallControls;
class WaitingBanner;

// Ties the call views to the studio's call: the broadcast panel (and its host view), the
// waiting banner and the call controls show the call state and the running session, and
// every request goes to the studio's call operations, the call state's setters or the host
// session. Main thread; lives no longer than the studio and the views.
class CallBinding {
public:
    static constexpr int kCopiedMs = 1500;

    CallBinding(Studio& studio, BroadcastPanel& panel);
    CallBinding(const CallBinding&) = delete;
    CallBinding& operator=(const CallBinding&) = delete;
    ~CallBinding();

    // The views on the preview card, given once the stage has them.
    void setWaitingBanner(WaitingBanner* banner);
    void setCallControls(CallControls* controls);

    // How guests reach a direct call from outside, as the host session knows it now.
    static HostReachText reachOf(const HostSession& host);
    // The host view's two invitation links for a session (empty where none can be given).
    static QString mainInvite(const HostSession& host, const HostReachText& reach);
    static QString localInvite(const HostSession& host);

private:
    void bindPanel();
    void followSession();
    void showRole();
    void showHost();
    void showGuest();
    void copy(const QString& link);
    void showControls();
    std::shared_ptr<HostSession> host() const;

    Studio& studio_;
    CallState& call_;
    BroadcastPanel& panel_;
    Bindings links_;
    // The connections to the running session; made anew for each session.
    std::unique_ptr<QObject> sessionLinks_;
    QPointer<WaitingBanner> banner_;
    QPointer<CallControls> controls_;
};

}  // namespace qev
