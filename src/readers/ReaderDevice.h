#pragma once

#include <QObject>
#include <QString>

namespace corvane {

// One reader at the gate, reached over TCP with the station's own authenticated protocol.
class ReaderDevice : public QObject
{
    Q_OBJECT
    Q_PROPERTY(qint32 PostConnectSetting READ postConnectSetting WRITE setPostConnectSetting)

public:
    explicit ReaderDevice(QObject* parent = nullptr);
    ~ReaderDevice() override;

    void CloseLink();
    void SetCommKey(qint32 key);
    bool OpenLink(const QString& address, qint32 port);
    void EnableEvents(qint32 first, qint32 second);

    qint32 postConnectSetting() const { return m_postConnectSetting; }
    void setPostConnectSetting(qint32 value);

signals:
    void AttendanceTransaction(qint32 enrollNumber, qint32 value2, qint32 value3, qint32 value4, qint32 year,
                               qint32 month, qint32 day, qint32 hour, qint32 minute, qint32 second);

private:
    qint32 m_postConnectSetting = 0;
};

} // namespace corvane
