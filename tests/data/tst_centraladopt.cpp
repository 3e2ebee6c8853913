#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "support/CentralServer.h"
#include "support/TestDatabases.h"

#include <QtTest>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

// A new central connection is opened on a handle of its own and only then takes the place of the
// working one, so a refused login never costs the station its connection.
class TestCentralAdopt : public QObject
{
    Q_OBJECT

    // Outlives the databases made for each case.
    WaitsInProgress m_waits;
    std::unique_ptr<test::TestDatabases> m_databases;
    test::CentralServer m_server;

    QString connectionString(const QString& password) const
    {
        return DBConnection::centralConnectionString(
            {m_server.address(), test::CentralServer::database(), test::CentralServer::login(), password},
            {});
    }

    QTemporaryDir m_closedFolder;

private slots:
    void initTestCase()
    {
        // Run from a folder the postgres user cannot enter, as a clean clone under /root is: the
        // server's tools then complain on stderr, which must not change what the fixture reads.
        QVERIFY(m_closedFolder.isValid());
        QVERIFY(QFile::setPermissions(m_closedFolder.path(),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(QDir::setCurrent(m_closedFolder.path()));
        CORVANE_START_CENTRAL_OR_SKIP(m_server);
    }

    void init() { m_databases = std::make_unique<test::TestDatabases>(m_waits); }
    void cleanup() { m_databases.reset(); }

    void aConnectionThatDidNotOpenIsNotAdopted_data()
    {
        QTest::addColumn<bool>("made");
        QTest::newRow("never made") << false;
        QTest::newRow("login refused") << true;
    }
    void aConnectionThatDidNotOpenIsNotAdopted()
    {
        QFETCH(bool, made);
        CentralConnection& central = m_databases->cnCentral();
        QVERIFY(QCoro::waitFor(central.replaceAndOpen(connectionString(test::CentralServer::password()))).ok);
        CentralConnection candidate(m_databases->threads(), u"candidate"_s);
        if (made)
            QVERIFY(!QCoro::waitFor(candidate.replaceAndOpen(connectionString(u"wrong"_s))).ok);
        QVERIFY(!central.adoptFrom(candidate));
        QVERIFY(central.isOpen());
        QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(central)).ok);
    }

    void anOpenedConnectionReplacesTheWorkingOne()
    {
        CentralConnection& central = m_databases->cnCentral();
        QVERIFY(QCoro::waitFor(central.replaceAndOpen(connectionString(test::CentralServer::password()))).ok);
        QTRY_COMPARE_WITH_TIMEOUT(m_server.stationSessions(), 1, 5000);
        {
            CentralConnection candidate(m_databases->threads(), u"candidate"_s);
            QVERIFY(
                QCoro::waitFor(candidate.replaceAndOpen(connectionString(test::CentralServer::password())))
                    .ok);
            QVERIFY(central.adoptFrom(candidate));
            QVERIFY(!candidate.isMade());
            QVERIFY(!candidate.isOpen());
        }
        // The candidate's end released nothing: the adopted session is the one left.
        QVERIFY(central.isOpen());
        QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(central)).ok);
        QTRY_COMPARE_WITH_TIMEOUT(m_server.stationSessions(), 1, 5000);
        central.release();
        QTRY_COMPARE_WITH_TIMEOUT(m_server.stationSessions(), 0, 5000);
    }

    void adoptingItselfChangesNothing()
    {
        CentralConnection& central = m_databases->cnCentral();
        QVERIFY(QCoro::waitFor(central.replaceAndOpen(connectionString(test::CentralServer::password()))).ok);
        QVERIFY(central.adoptFrom(central));
        QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(central)).ok);
    }
};

QTEST_GUILESS_MAIN(TestCentralAdopt)
#include "tst_centraladopt.moc"
