#pragma once

#include <QString>
#include <sys/types.h>

namespace corvane::test {

// An Xvfb server of the test's own, on a display it picks itself (-displayfd), so parallel runs and
// other sessions never share one. Stopped when the object goes.
class XvfbServer
{
public:
    XvfbServer() = default;
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // Starts "Xvfb -screen 0 <geometry>" and waits until it has announced its display. False when
    // there is no Xvfb or it did not come up.
    bool start(const QString& geometry, QString* error);
    QString display() const { return m_display; }

private:
    pid_t m_pid = -1;
    QString m_display;
};

} // namespace corvane::test
