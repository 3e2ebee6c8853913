#pragma once

#include "readers/LinkTimings.h"
#include "readers/ReaderProtocol.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <array>
#include <optional>
#include <qcoro/qcorotask.h>

namespace corvane {

class ReaderLink;
class WaitsInProgress;

// One reader at the gate, reached over TCP with the station's own authenticated protocol.
class ReaderDevice : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qint32 PostConnectSetting READ postConnectSetting WRITE setPostConnectSetting)

public:
    // Its waits for a link belong to `waits`, which must outlive it.
    explicit ReaderDevice(WaitsInProgress& waits, const reader::LinkTimings& timings = {},
                          QObject* parent = nullptr);
    ~ReaderDevice() override;

    void CloseLink();
    void SetCommKey(qint32 key);
    // Both wait at most kOpenTimeoutMs for a link. A device deleted meanwhile, or told to open or
    // close again meanwhile, leaves the call answering false; the later call decides the link.
    QCoro::Task<bool> OpenLink(QString address, qint32 port);
    // False when there is no authenticated link to send the request over and none could be
    // opened again (the reader refuses, or it no longer takes the key).
    QCoro::Task<bool> EnableEvents(qint32 first, qint32 second);

    qint32 postConnectSetting() const { return m_postConnectSetting; }
    void setPostConnectSetting(qint32 value);

    // True while an authenticated link is up.
    bool isLinked() const;
    // True while a dropped link is being re-opened in the background.
    bool isReconnecting() const;
    // Why the last link attempt failed or the last link ended; empty when none did.
    QString lastFailure() const { return m_lastFailure; }
    // What kind of failure that was; None when none.
    reader::EndCause lastFailureCause() const { return m_lastFailureCause; }
    // After the reader refused the key: how long the station waits before offering it again, the
    // wait doubling after each refusal (see LinkTimings). 0 while it does not back off. Until the
    // wait is over neither OpenLink nor EnableEvents dials this reader with this key; another
    // address or key, or a link that opens, ends the back-off.
    int keyRefusedBackOffMs() const { return m_refusedStepMs; }

    // A reader's address under ValueRules::deviceAddressValue: dotted IPv4 without host names, short
    // or octal forms, and never 0.0.0.0 (which would dial this machine) or 255.255.255.255.
    static std::optional<QHostAddress> parseAddress(const QString& text);

    // Key 0 is refused unless this environment variable is 1.
    static constexpr const char* kAllowKeyZeroVariable = "CORVANE_ALLOW_KEY_ZERO";
    static bool keyZeroAllowed();

    static constexpr int kOpenTimeoutMs = 3000;

signals:
    // A dropped link, or an attempt to re-open it, is followed by another attempt in `delayMs`.
    void reconnectScheduled(int delayMs);
    void AttendanceTransaction(qint32 enrollNumber, qint32 value2, qint32 value3, qint32 value4, qint32 year,
                               qint32 month, qint32 day, qint32 hour, qint32 minute, qint32 second);

private:
    ReaderLink* startLink();
    // Closes the link and forgets what was asked of it; the target stays known.
    void releaseLink();
    void dropLink();
    enum class OpenOutcome
    {
        Opened,
        NotOpened,
        // The device was deleted, or OpenLink or CloseLink was called meanwhile: the caller returns
        // without touching the device.
        Superseded,
    };
    QCoro::Task<OpenOutcome> openNow(int timeoutMs);
    void onLinkOpened();
    void onLinkEnded(const QString& reason);
    void scheduleReconnect();
    void restoreSettings();
    void noteRefusedKey();
    void endRefusedKeyBackOff();
    bool waitingAfterRefusedKey() const;
    QString readerName() const;
    enum class LinkState
    {
        Unknown,
        Open,
        ClosedByStation,
        Down
    };
    // Journals a change of the link's state; a repeat of the same failure is not told again.
    void journalLink(LinkState state, const QString& reason = QString());

    WaitsInProgress& m_waits;
    const reader::LinkTimings m_timings;
    qint32 m_postConnectSetting = 0;
    bool m_postConnectWritten = false;
    qint32 m_pendingKey = 0;

    // The target of the last successful OpenLink, kept for re-opening.
    QHostAddress m_address;
    quint16 m_port = 0;
    qint32 m_key = 0;
    bool m_haveTarget = false;
    bool m_wanted = false; // the link should be up: re-open it when it drops

    bool m_eventsEnabled = false;
    qint32 m_enableFirst = 0;
    qint32 m_enableSecond = 0;

    QPointer<ReaderLink> m_link;
    // Counts OpenLink and CloseLink calls, so that a wait that outlived one knows it.
    quint64 m_linkRequests = 0;
    QTimer m_reconnectTimer;
    int m_retryMs;
    int m_refusedStepMs = 0;
    QDeadlineTimer m_refusedUntil;
    QString m_lastFailure;
    reader::EndCause m_lastFailureCause = reader::EndCause::None;
    LinkState m_journalState = LinkState::Unknown;
    QString m_journalReason;
};

} // namespace corvane
