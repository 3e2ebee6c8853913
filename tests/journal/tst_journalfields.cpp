/*
 * Checks that journal::tell delivers a message to a datagram socket the test binds in journald's
 * place, with its message id, gate, reason, priority and category as separate fields, and that a
 * plain message logged right after it carries none of them. initTestCase installs the journal's
 * message pattern first and then the fallback handler. It keeps whichever handler was installed
 * before, so warnings of the default category still reach the test log. Each test points the
 * journal at its socket with setNativeSocketForTesting and resets it to empty before checking.
 * g_fallback, cleared before every test, collects whatever went to standard error instead of the
 * socket.
 */
#include "journal/Journal.h"
#include "support/JournalSocket.h"

#include <QtTest>
#include <cstring>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// A category outside the corvane ones; the second test expects its messages on standard error even
// while the socket works.
Q_LOGGING_CATEGORY(lcOther, "other.component")

// What reaches standard error's handler instead of journald.
QStringList g_fallback;
// The handler that was installed before fallback, as returned by qInstallMessageHandler.
QtMessageHandler g_qtest = nullptr;

// Records every message as "category: message" so tests can compare exactly what fell back. It
// forwards only non-debug messages of the default category, so the test's own qWarning calls still
// show in the log.
void fallback(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    g_fallback << QString::fromUtf8(context.category) + u": "_s + message;
    if (type != QtDebugMsg && g_qtest && std::strcmp(context.category, "default") == 0)
        g_qtest(type, context, message);
}

} // namespace

// The journal's fields as journald receives them: the native protocol on a datagram socket the test
// binds in journald's place.
class TestJournalFields : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        journal::installMessagePattern();
        g_qtest = qInstallMessageHandler(&fallback);
    }

    void init() { g_fallback.clear(); }

    void statusChangesCarryTheirFields_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("gate");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("priority");

        // The priority column holds the syslog level journald expects for each type: 4 for
        // warning, 6 for info and 3 for critical.
        QTest::newRow("exit reader down")
            << int(QtWarningMsg) << u"exit"_s << u"link-lost"_s
            << u"Reader 2 (exit, osdp, /dev/ttyUSB0): Not Connected"_s << QByteArray("4");
        QTest::newRow("entrance linked")
            << int(QtInfoMsg) << u"entrance"_s << u"linked"_s
            << u"Reader 1 (entrance, network, 10.1.2.3): Connected"_s << QByteArray("6");
        // An empty gate is passed as nullptr, so the entry must have no gate field at all. The
        // line break checks that multi-line text survives as a single field.
        QTest::newRow("database, no gate, text over two lines")
            << int(QtCriticalMsg) << QString() << u"no-answer"_s << u"no database connection:\nthe server"_s
            << QByteArray("3");
    }
    void statusChangesCarryTheirFields()
    {
        QFETCH(int, type);
        QFETCH(QString, gate);
        QFETCH(QString, reason);
        QFETCH(QString, text);
        QFETCH(QByteArray, priority);
        test::JournalSocket socket;
        QVERIFY(socket.isOpen());
        journal::setNativeSocketForTesting(socket.path());
        // Held in a local so that the pointer from constData stays valid for the whole tell call.
        const QByteArray gateName = gate.toLatin1();

        journal::tell(
            journal::readers, QtMsgType(type),
            {journal::MessageId::kReaderNotLinked, gate.isEmpty() ? nullptr : gateName.constData(), reason},
            text);
        // A message told without fields right after carries none.
        qCInfo(journal::readers, "plain");
        // Reset before any check, so a failing comparison cannot leave later tests writing to this
        // socket.
        journal::setNativeSocketForTesting({});

        const QList<test::JournalSocket::Entry> entries = socket.take();
        QCOMPARE(entries.size(), 2);
        const test::JournalSocket::Entry& entry = entries[0];
        QCOMPARE(entry.value("MESSAGE_ID"), QByteArray(journal::MessageId::kReaderNotLinked));
        QCOMPARE(entry.value("CORVANE_GATE"), gateName);
        // value returns empty both for an absent field and for an empty one, so contains is what
        // proves the field is left out when there is no gate.
        QCOMPARE(entry.contains("CORVANE_GATE"), !gate.isEmpty());
        QCOMPARE(entry.value("CORVANE_REASON"), reason.toUtf8());
        QCOMPARE(entry.value("PRIORITY"), priority);
        QCOMPARE(entry.value("CORVANE_CATEGORY"), QByteArray("corvane.readers"));
        QVERIFY(!entry.value("SYSLOG_IDENTIFIER").isEmpty());
        // The same text standard error would have had, the level and category included.
        const QByteArray level = type == QtInfoMsg ? "info" : type == QtWarningMsg ? "warning" : "critical";
        const QByteArray ending = QByteArray("corvane.readers ") + level + ": " + text.toUtf8();
        QVERIFY2(entry.value("MESSAGE").endsWith(ending), entry.value("MESSAGE").constData());
        QVERIFY(!entries[1].contains("MESSAGE_ID"));
        QVERIFY(!entries[1].contains("CORVANE_GATE"));
        QVERIFY(entries[1].value("MESSAGE").endsWith("plain"));
        // With the socket accepting everything, nothing of the readers category may fall back to
        // standard error.
        QVERIFY2(g_fallback.isEmpty(), qPrintable(g_fallback.join(u'\n')));
    }

    // Other components' messages, and everything when journald's socket takes nothing, keep going to
    // standard error.
    void whatJournaldDoesNotTakeGoesToStandardError()
    {
        test::JournalSocket socket;
        QVERIFY(socket.isOpen());
        journal::setNativeSocketForTesting(socket.path());
        // Sent while the socket works, yet expected only in g_fallback, because other.component is
        // not a corvane category.
        qCWarning(lcOther, "not ours");
        // A path nobody listens on, so the send fails and the central message has to fall back to
        // standard error.
        journal::setNativeSocketForTesting(socket.path() + u".absent"_s);
        journal::tell(journal::central, QtWarningMsg,
                      {journal::MessageId::kCentralNotConnected, nullptr, u"x"_s},
                      u"no database connection"_s);
        journal::setNativeSocketForTesting({});
        // The real socket got neither message: the first for its category and the second for the
        // missing path.
        QVERIFY(socket.take().isEmpty());
        QCOMPARE(g_fallback,
                 (QStringList{u"other.component: not ours"_s, u"corvane.central: no database connection"_s}));
    }
};

QTEST_GUILESS_MAIN(TestJournalFields)
#include "tst_journalfields.moc"
