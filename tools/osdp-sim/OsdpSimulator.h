#pragma once

#include "osdp/Device.h"
#include "osdp/Frame.h"

#include <QElapsedTimer>
#include <QObject>
#include <map>
#include <memory>

namespace corvane {

class TtyPort;

namespace sim {

// OSDP readers on one tty, answering a control panel; driven by text commands.
class OsdpSimulator : public QObject
{
    Q_OBJECT

public:
    OsdpSimulator(TtyPort* port, const QList<osdp::DeviceSettings>& devices, QObject* parent = nullptr);

    // One stdin line: [@ADDR ] card N | wiegand FC CARD | raw BITS HEX | keypad KEYS | tamper on|off | silent
    // | resume | nak | bad-mac | busy | lose-keyset-answer | replace SERIAL [UID16] | quit, or count-commands
    // N: says "N commands seen" once N more commands crossed the line, to any address, answered or not;
    // poll-gaps: says, per address, the gaps in milliseconds between the polls it was sent since the last
    // poll-gaps. False on quit.
    bool command(const QString& line);

signals:
    // A line to print.
    void said(const QString& line);

private:
    void onReceived(const QByteArray& bytes);
    void report(quint8 address, const QList<osdp::DeviceNotice>& notices);
    void say(quint8 address, const QString& text);

    TtyPort* m_port;
    std::map<quint8, std::unique_ptr<osdp::Device>> m_devices;
    osdp::FrameParser m_parser;
    QElapsedTimer m_clock;
    qint64 m_lastByteAt = 0;
    void sayPollGaps();

    std::map<quint8, std::pair<qint64, QList<qint64>>> m_polls; // last poll, gaps since
    int m_commandsToCount = 0;
    int m_commandsLeft = 0;
    // The other speed the line was last heard at; 0 while at the readers' own.
    int m_heardSpeed = 0;
};

} // namespace sim
} // namespace corvane
