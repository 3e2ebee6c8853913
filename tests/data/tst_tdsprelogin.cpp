// The pre-login exchange that fetches a server's certificate before any login: the request the
// station sends, and how it reads the ENCRYPTION answer out of whatever the far end returns.
#include "data/TdsEndpoint.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

QByteArray bigEndian16(int value)
{
    return QByteArray(1, char((value >> 8) & 0xFF)) + QByteArray(1, char(value & 0xFF));
}

// A tabular-result packet around a payload; `declaredLength` overrides the header's length field.
QByteArray answerPacket(const QByteArray& payload, int declaredLength = -1)
{
    QByteArray packet;
    packet.append(char(0x04));
    packet.append(char(0x01));
    packet.append(bigEndian16(declaredLength >= 0 ? declaredLength : 8 + int(payload.size())));
    packet.append(QByteArray("\x00\x00\x01\x00", 4));
    return packet + payload;
}

QByteArray option(quint8 token, int offset, int size)
{
    return QByteArray(1, char(token)) + bigEndian16(offset) + bigEndian16(size);
}

// VERSION then ENCRYPTION, as SQL Server orders them, with `encryption` as the answer's value.
QByteArray usualPayload(quint8 encryption)
{
    const int table = 2 * 5 + 1;
    return option(0x00, table, 6) + option(0x01, table + 6, 1) + QByteArray(1, char(0xFF)) +
           QByteArray("\x10\x00\x07\xD0\x00\x00", 6) + QByteArray(1, char(encryption));
}

} // namespace

class TestTdsPrelogin : public QObject
{
    Q_OBJECT

private slots:
    void requestAsksForEncryption()
    {
        const QByteArray request = TdsEndpoint::preloginRequest();
        QCOMPARE(quint8(request[0]), quint8(0x12));
        QCOMPARE(quint8(request[1]), quint8(0x01)); // one packet, end of message
        const int length = (quint8(request[2]) << 8) | quint8(request[3]);
        QCOMPARE(length, request.size());

        // Read with the station's own answer parser, the request must carry ENCRYPT_ON.
        QByteArray asAnswer = request;
        asAnswer[0] = char(0x04);
        QCOMPARE(TdsEndpoint::encryptionAnswer(asAnswer), 1);
    }

    void encryptionAnswer_data()
    {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<int>("expected");

        QTest::newRow("off") << answerPacket(usualPayload(0x00)) << 0;
        QTest::newRow("on") << answerPacket(usualPayload(0x01)) << 1;
        QTest::newRow("not supported") << answerPacket(usualPayload(0x02)) << 2;
        QTest::newRow("required") << answerPacket(usualPayload(0x03)) << 3;
        {
            // Another server may list ENCRYPTION first or add options the station does not know.
            const int table = 3 * 5 + 1;
            const QByteArray payload = option(0x01, table, 1) + option(0x00, table + 1, 6) +
                                       option(0x05, table + 7, 0) + QByteArray(1, char(0xFF)) +
                                       QByteArray(1, char(0x03)) + QByteArray(6, '\0');
            QTest::newRow("encryption listed first") << answerPacket(payload) << 3;
        }

        QTest::newRow("empty") << QByteArray() << -1;
        QTest::newRow("header cut short") << answerPacket({}).left(5) << -1;
        QByteArray prelogin = answerPacket(usualPayload(0x01));
        prelogin[0] = char(0x12);
        QTest::newRow("not a tabular result") << prelogin << -1;
        QTest::newRow("length beyond the packet") << answerPacket(usualPayload(0x01), 200) << -1;
        QTest::newRow("length inside the header") << answerPacket(usualPayload(0x01), 4) << -1;
        QTest::newRow("no encryption option")
            << answerPacket(option(0x00, 6, 6) + QByteArray(1, char(0xFF)) + QByteArray(6, '\0')) << -1;
        QTest::newRow("option table cut short") << answerPacket(option(0x00, 11, 6).left(3)) << -1;
        QTest::newRow("encryption value past the end")
            << answerPacket(option(0x01, 400, 1) + QByteArray(1, char(0xFF))) << -1;
        QTest::newRow("encryption value of no size")
            << answerPacket(option(0x01, 6, 0) + QByteArray(1, char(0xFF)) + QByteArray(1, char(0x01))) << -1;
    }

    void encryptionAnswer()
    {
        QFETCH(QByteArray, packet);
        QFETCH(int, expected);
        QCOMPARE(TdsEndpoint::encryptionAnswer(packet), expected);
    }
};

QTEST_GUILESS_MAIN(TestTdsPrelogin)
#include "tst_tdsprelogin.moc"
