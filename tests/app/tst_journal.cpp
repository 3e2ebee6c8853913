#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "eventloop/AsyncWait.h"
#include "net/modPing.h"
#include "readers/ReaderDevice.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/ReaderSim.h"
#include "support/SilentHost.h"
#include "support/TestDatabases.h"

#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

struct Line
{
    QString category;
    QtMsgType type;
    QString text;
};

// Collects what the station tells its journal (the corvane.* categories) while it lives.
class JournalCapture
{
public:
    JournalCapture()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&JournalCapture::handle);
    }
    ~JournalCapture()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    JournalCapture(const JournalCapture&) = delete;
    JournalCapture& operator=(const JournalCapture&) = delete;

    QList<Line> lines(const QString& category) const
    {
        QList<Line> found;
        for (const Line& line : m_lines)
            if (line.category == category)
                found << line;
        return found;
    }
    QString all() const
    {
        QString text;
        for (const Line& line : m_lines)
            text += line.category + u": "_s + line.text + u'\n';
        return text;
    }
    void clear() { m_lines.clear(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        const QString category = QString::fromUtf8(context.category ? context.category : "");
        if (s_current && category.startsWith(u"corvane."_s))
            s_current->m_lines.append({category, type, message});
        else if (s_current && s_current->m_previous)
            s_current->m_previous(type, context, message);
    }

    static inline JournalCapture* s_current = nullptr;
    QtMessageHandler m_previous = nullptr;
    QList<Line> m_lines;
};

} // namespace

class TestJournal : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;

private slots:
    // Opened, refused and why, dropped by the reader, closed by the station: each change once, the
    // same failure again not at all, and never the key.
    void readerLinkChangesAreToldOnceEach()
    {
        constexpr qint32 kKey = 987654;
        constexpr qint32 kWrongKey = 123456;
        test::ReaderSim sim;
        // Without the wait after a failed handshake: the same failure twice, then the right key at once.
        sim.setOptions({u"--failure-delay"_s, u"0"_s});
        QVERIFY(sim.start(u"127.0.0.1"_s, 0, kKey));
        const QString reader = u"127.0.0.1:%1"_s.arg(sim.port());
        JournalCapture journal;
        ReaderDevice device(m_waits);

        device.SetCommKey(kWrongKey);
        QVERIFY(!QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        // Asked again at once: held back by the wait after a refused key, and not told again.
        QVERIFY(!QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        auto lines = journal.lines(u"corvane.readers"_s);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[0].type, QtWarningMsg);
        QVERIFY2(lines[0].text.contains(reader + u": link not opened: "_s) &&
                     lines[0].text.contains(u"key"_s),
                 qPrintable(journal.all()));
        QVERIFY2(
            lines[1].text.startsWith(
                u"reader %1: the reader refused the key; the key is not offered again for 8 s"_s.arg(reader)),
            qPrintable(journal.all()));

        device.SetCommKey(kKey);
        QVERIFY(QCoro::waitFor(device.OpenLink(sim.address(), sim.port())));
        lines = journal.lines(u"corvane.readers"_s);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[2].text, u"reader %1: link opened"_s.arg(reader));

        // The reader drops the link; the device opens it again by itself.
        sim.send(u"drop"_s);
        QTRY_VERIFY_WITH_TIMEOUT(journal.lines(u"corvane.readers"_s).size() >= 5, 15000);
        lines = journal.lines(u"corvane.readers"_s);
        QVERIFY2(lines[3].text.startsWith(u"reader %1: link closed: "_s.arg(reader)),
                 qPrintable(journal.all()));
        QCOMPARE(lines[4].text, u"reader %1: link opened"_s.arg(reader));

        device.CloseLink();
        lines = journal.lines(u"corvane.readers"_s);
        QCOMPARE(lines.size(), 6);
        QCOMPARE(lines[5].text, u"reader %1: link closed by the station"_s.arg(reader));
        const QString text = journal.all();
        QVERIFY(!text.contains(QString::number(kKey)));
        QVERIFY(!text.contains(QString::number(kWrongKey)));
    }

    // A refused login is told once with the driver's reason but never the password; the connection
    // that follows is told once; every transaction's reconnection in between writes nothing.
    void centralChangesAreToldOnceWithoutThePassword()
    {
        test::CentralServer server;
        CORVANE_START_CENTRAL_OR_SKIP(server);
        QString error;
        QVERIFY2(test::installOdbcConfiguration(&error), qPrintable(error));
        test::ProgramFolderFixture folder;
        test::TestDatabases databases(m_waits);
        const QString wrongPassword = u"wr0ng 'pass"_s;
        ServerSettings settings = server.settings();
        settings.serverpwd = wrongPassword;
        QVERIFY(folder.writeSettings(settings, std::nullopt));
        QVERIFY2(databases.cnSettings().open(folder.settingsFile(), &error), qPrintable(error));
        JournalCapture journal;

        QVERIFY(!QCoro::waitFor(databases.ReconnectCentral()));
        QVERIFY(!QCoro::waitFor(databases.ReconnectCentral()));
        auto lines = journal.lines(u"corvane.central"_s);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].type, QtWarningMsg);
        QVERIFY2(lines[0].text.startsWith(
                     u"no database connection: The server %1 refused the login"_s.arg(server.address())),
                 qPrintable(lines[0].text));
        QVERIFY2(lines[0].text.contains(server.login()), qPrintable(lines[0].text)); // the driver's reason

        QVERIFY(folder.writeSettings(server.settings(), std::nullopt));
        QVERIFY2(databases.cnSettings().open(folder.settingsFile(), &error), qPrintable(error));
        QVERIFY(QCoro::waitFor(databases.ReconnectCentral()));
        QVERIFY(QCoro::waitFor(databases.ReconnectCentral()));
        lines = journal.lines(u"corvane.central"_s);
        QCOMPARE(lines.size(), 2);
        // Nothing checks this server's certificate yet: the line says so rather than read as safe.
        QCOMPARE(lines[1].type, QtWarningMsg);
        QVERIFY2(
            lines[1].text.startsWith(u"connected to the database %1 on %2, encrypted but certificate NOT "
                                     u"checked"_s.arg(server.database(), server.address())),
            qPrintable(lines[1].text));
        QVERIFY(lines[1].text.contains(u"corvane-settings trust-server"_s));

        const QString text = journal.all();
        QVERIFY2(!text.contains(wrongPassword) && !text.contains(server.password()), qPrintable(text));
        QVERIFY(!text.contains(u"Pwd="_s, Qt::CaseInsensitive));
        QVERIFY(!text.contains(u"Driver="_s, Qt::CaseInsensitive));
        databases.shutdown();
    }

    // A host that falls silent is told once, however often it is probed, and again when it answers.
    void probeTellsSilenceOnce()
    {
        const QString silent = test::silentHost();
        if (silent.isEmpty())
            QSKIP("no private network namespace here: the silent host needs one");
        const QString host = u"127.0.0.77"_s;
        JournalCapture journal;
        QVERIFY(QCoro::waitFor(modPing::PingHost(m_waits, host)));
        QCOMPARE(journal.lines(u"corvane.probe"_s).size(), 0);

        QVERIFY(test::setAddressSilent(host, true));
        QVERIFY(!QCoro::waitFor(modPing::PingHost(m_waits, host)));
        QVERIFY(!QCoro::waitFor(modPing::PingHost(m_waits, host)));
        auto lines = journal.lines(u"corvane.probe"_s);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines[0].text, u"probe silent: %1 did not answer the ICMP echo within 500 ms"_s.arg(host));

        QVERIFY(test::setAddressSilent(host, false));
        QVERIFY(QCoro::waitFor(modPing::PingHost(m_waits, host)));
        QVERIFY(QCoro::waitFor(modPing::PingHost(m_waits, host)));
        lines = journal.lines(u"corvane.probe"_s);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[1].text, u"%1 answers the ICMP echo again"_s.arg(host));
    }
};

QTEST_MAIN(TestJournal)
#include "tst_journal.moc"
