#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

namespace qev {

// One studio per user: a second start hands what it was started with (an invitation link, or
// nothing) to the running one over a local socket and ends, so two studios never share the
// camera, the settings and the recordings folder. The socket lives in the user's runtime
// folder and only its owner may connect. What arrives is only text: the receiver decides.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // Longer messages are cut off: a link is short, and the receiver reads no more.
    static constexpr int kMaxMessageBytes = 4096;

    // The socket's path in the user's runtime folder (XDG_RUNTIME_DIR).
    static QString defaultName();

    explicit SingleInstance(QString name = defaultName(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Second start: gives `message` to the running studio. True when one took it; false when
    // none runs (or it did not answer within `timeoutMs`).
    bool handOff(const QString& message, int timeoutMs = 3000) const;

    // First start: listens for later starts. A socket left behind by a studio that crashed is
    // replaced. False when it cannot listen.
    bool listen();

signals:
    // Main thread: a later start handed this over (empty: started without a link).
    void received(const QString& message);

private:
    void accept();

    QString name_;
    QLocalServer* server_ = nullptr;
};

}  // namespace qev
