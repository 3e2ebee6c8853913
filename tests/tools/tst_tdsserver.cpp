// corvane-tds-server end to end: PostgreSQL (test::CentralServer) behind the TDS test server, reached
// through the real FreeTDS ODBC driver ("SQL Server") by QtSql's QODBC, as the station reaches SQL Server.

#include "data/DBConnection.h"
#include "support/CentralServer.h"
#include "support/TdsServer.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QTemporaryDir>
#include <QUuid>
#include <QtTest>
#include <sql.h>
#include <sqlext.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// Builds the connection string the station itself would use, then swaps its port part for the
// test's port. Everything from the first "Port=" onward is dropped and replaced, so for port 14330
// the tail becomes "Port=14330;TDS_Version=7.4;". An empty encryption adds no Encryption key,
// which leaves the choice to the driver.
QString connectionString(const QString& address, int port, const QString& database, const QString& login,
                         const QString& password, const QString& encryption)
{
    // The station's own connection string, with FreeTDS's keys the package's registration implies.
    QString text = DBConnection::centralConnectionString({address, database, login, password}, {});
    text.truncate(text.indexOf(u"Port="_s));
    text += u"Port=%1;TDS_Version=7.4;"_s.arg(port);
    if (!encryption.isEmpty())
        text += u"Encryption=%1;"_s.arg(encryption);
    return text;
}

// Outcome of one openDatabase call. The name stays set even when the open fails, so closeDatabase
// can still remove the registration.
struct Opened
{
    QString name;
    bool ok = false;
    QString error;
    qint64 elapsedMs = 0;
};

// Registers a fresh QODBC connection under a random "tds-<uuid>" name, so no two calls share a Qt
// connection. The login time-out goes to the driver as an ODBC connect option. Only db.open() is
// timed.
Opened openDatabase(const QString& connection, int loginTimeoutSeconds = 5)
{
    Opened opened;
    opened.name = u"tds-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QODBC"_s, opened.name);
    db.setDatabaseName(connection);
    db.setConnectOptions(u"SQL_ATTR_LOGIN_TIMEOUT=%1"_s.arg(loginTimeoutSeconds));
    QElapsedTimer timer;
    timer.start();
    opened.ok = db.open();
    opened.elapsedMs = timer.elapsed();
    // Appends the native code to the message, because wrongPassword and wrongDatabase look for
    // codes such as 18456 and 4060 in this text.
    if (!opened.ok)
        opened.error = db.lastError().text() + u" [native "_s + db.lastError().nativeErrorCode() + u"]"_s;
    return opened;
}

// The inner scope destroys the local QSqlDatabase handle before removeDatabase runs. Qt warns
// about removing a connection that is still referenced.
void closeDatabase(const QString& name)
{
    {
        // Passing false looks the connection up without trying to open it again, which matters
        // after a failed open.
        QSqlDatabase db = QSqlDatabase::database(name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Outcome of one statement. Each row holds the column values in select order.
struct Ran
{
    bool ok = false;
    QString error;
    QList<QList<QVariant>> rows;
    qint64 elapsedMs = 0;
};

// One statement as the station runs it: prepared, forward-only, a query time-out, bound values.
Ran run(const QString& connectionName, const QString& sql, const QVariantList& binds = {},
        int timeoutSeconds = 5)
{
    Ran ran;
    // Reuses the connection registered by openDatabase under this name; run never opens or closes
    // it.
    QSqlDatabase db = QSqlDatabase::database(connectionName, false);
    QSqlQuery query(db);
    // Forward-only matches how the station reads results and lets the driver stream rows without
    // caching.
    query.setForwardOnly(true);
    QElapsedTimer timer;
    timer.start();
    if (!query.prepare(sql)) {
        ran.error = query.lastError().text();
        return ran;
    }
    // The query time-out can only be set on the native ODBC statement handle, which exists once
    // prepare has succeeded.
    const QVariant handle = query.result() ? query.result()->handle() : QVariant();
    // When the handle is not an SQLHANDLE the time-out is skipped without any report, and the
    // statement runs with the driver's default.
    if (handle.isValid() && handle.metaType() == QMetaType::fromType<SQLHANDLE>())
        SQLSetStmtAttr(handle.value<SQLHANDLE>(), SQL_ATTR_QUERY_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds)), 0);
    // Values bind positionally, in the order of the "?" placeholders.
    for (const QVariant& value : binds)
        query.addBindValue(value);
    // The elapsed time is kept on failure too, so the time-out and cut tests can check how long
    // the failure took.
    if (!query.exec()) {
        ran.error = query.lastError().text();
        ran.elapsedMs = timer.elapsed();
        return ran;
    }
    // next() returns false both at the end of the rows and on an error, so the loop alone cannot
    // tell them apart; the error check below does.
    while (query.next()) {
        QList<QVariant> row;
        for (int i = 0; i < query.record().count(); ++i)
            row << query.value(i);
        ran.rows << row;
    }
    // A fetch error after some rows still counts as failure, even though the rows read so far are
    // kept.
    ran.ok = !query.lastError().isValid();
    if (!ran.ok)
        ran.error = query.lastError().text();
    ran.elapsedMs = timer.elapsed();
    return ran;
}

} // namespace

// Each test talks to one PostgreSQL instance (m_pg) and one TDS server (m_tds) on port 1433, both
// shared by every test. Data added by one test stays for the later ones, and init resets the
// server's fault mode and transcript before each test.
class TestTdsServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void encryptedLoginAndRows();
    void names_data();
    void names();
    void nullColumns();
    void remarkByBoundTextAndTimes();
    void wrongPassword();
    void wrongDatabase();
    void encryptionModes_data();
    void encryptionModes();
    void attentionOnQueryTimeout();
    void silentFaultTimesOutLogin();
    void cutFaultFailsStatement();
    void passwordForms_data();
    void passwordForms();
    void passwordFieldParsing_data();
    void passwordFieldParsing();

private:
    // Connection string with the central server's own credentials, aimed at the shared TDS server
    // on port 1433.
    QString goodConnection(const QString& encryption = u"require"_s) const
    {
        return connectionString(m_pg.address(), 1433, test::CentralServer::database(),
                                test::CentralServer::login(), test::CentralServer::password(), encryption);
    }

    test::CentralServer m_pg;
    test::TdsServer m_tds;
};

void TestTdsServer::initTestCase()
{
    // A missing server binary fails the whole run rather than skipping it. A missing PostgreSQL or
    // ODBC setup only skips.
    if (!QFile::exists(test::TdsServer::programPath()))
        QFAIL(qPrintable(u"the TDS test server is not built: "_s + test::TdsServer::programPath()));
    // Called before the central server starts.
    m_pg.leaveTdsPortToTest();
    CORVANE_START_CENTRAL_OR_SKIP(m_pg);
    QString error;
    // Registers FreeTDS as the ODBC driver, so the "SQL Server" driver name in the connection
    // strings resolves to it.
    if (!test::installOdbcConfiguration(&error, test::OdbcDriver::FreeTds))
        QSKIP(qPrintable(error));
    // The TDS server listens on 1433 and forwards to PostgreSQL at the same address.
    QVERIFY(m_tds.start(m_pg.address(), 1433, m_pg.address()));
    // Seeds the single bottomscroll row that several tests count and compare.
    QVERIFY(m_pg.setMarquee({u"Welcome back — term starts Monday"_s}));
}

void TestTdsServer::cleanupTestCase()
{
    m_tds.stop();
}

void TestTdsServer::init()
{
    // Waiting for the echo ensures a fault left by an earlier test is off before this test
    // connects. Clearing the transcript afterwards means has() only sees this test's lines.
    m_tds.command(u"fault none"_s);
    QVERIFY(m_tds.waitForLine(u"fault none"_s, 5000));
    m_tds.clear();
}

void TestTdsServer::encryptedLoginAndRows()
{
    const Opened opened = openDatabase(goodConnection(u"require"_s));
    QVERIFY2(opened.ok, qPrintable(opened.error + u"\n"_s + m_tds.transcript()));
    // The client asked for encryption and the server agreed, so the login and the whole session
    // run over TLS.
    QVERIFY(m_tds.has(u"prelogin client-encryption=on answered=on"_s));
    QVERIFY(m_tds.has(u"tls established TLSv1.2"_s));
    QVERIFY(m_tds.has(u"login user=gate database=central encrypted=yes session-encrypted=yes"_s));
    const Ran ran = run(opened.name, u"select * from bottomscroll"_s);
    QVERIFY2(ran.ok, qPrintable(ran.error + u"\n"_s + m_tds.transcript()));
    QCOMPARE(ran.rows.size(), 1);
    QCOMPARE(ran.rows[0][0].toString(), u"Welcome back — term starts Monday"_s);
    closeDatabase(opened.name);
    // Waits for the server to log that the session ended after the close.
    QVERIFY(m_tds.waitForLine(u"connection closed"_s, 5000));
    qInfo().noquote() << "server transcript:\n" << m_tds.transcript();
}

void TestTdsServer::names_data()
{
    // Each row gets its own badge, so the lookup by Badgenumber finds exactly that row's person
    // even though persons accumulate across rows.
    QTest::addColumn<QString>("badge");
    QTest::addColumn<QString>("name");
    QTest::newRow("latin") << u"501"_s << u"Zoë Ångström"_s;
    QTest::newRow("polish") << u"502"_s << u"Łukasz Żółć"_s;
    QTest::newRow("chinese") << u"503"_s << u"李小龍"_s;
    // Characters outside the Basic Multilingual Plane take UTF-16 surrogate pairs on the wire.
    QTest::newRow("astral") << u"504"_s << u"Emoji 😀 Person"_s;
    // Quotes travel as bound values, not as SQL text, so they must come back unchanged.
    QTest::newRow("quote") << u"505"_s << u"O'Brien \"Bob\""_s;
}

void TestTdsServer::names()
{
    QFETCH(QString, badge);
    QFETCH(QString, name);
    QVERIFY(m_pg.addPerson(badge, u"SSN-"_s + badge, name, u"Year 9"_s));
    const Opened opened = openDatabase(goodConnection());
    QVERIFY2(opened.ok, qPrintable(opened.error));
    const Ran ran =
        run(opened.name, u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s, {badge});
    QVERIFY2(ran.ok, qPrintable(ran.error + u"\n"_s + m_tds.transcript()));
    QCOMPARE(ran.rows.size(), 1);
    QCOMPARE(ran.rows[0][0].toString(), u"SSN-"_s + badge);
    QCOMPARE(ran.rows[0][1].toString(), name);
    QCOMPARE(ran.rows[0][2].toString(), u"Year 9"_s);
    closeDatabase(opened.name);
}

void TestTdsServer::nullColumns()
{
    // Name and Title are stored as NULL by passing null QStrings.
    QVERIFY(m_pg.addPerson(u"601"_s, u"SSN-601"_s, QString(), QString()));
    QVERIFY(m_pg.exec(u"insert into remarks values ('SSN-601', null, null, null)"_s));
    const Opened opened = openDatabase(goodConnection());
    QVERIFY2(opened.ok, qPrintable(opened.error));
    Ran ran = run(opened.name, u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s, {u"601"_s});
    QVERIFY2(ran.ok, qPrintable(ran.error));
    QCOMPARE(ran.rows.size(), 1);
    QCOMPARE(ran.rows[0][0].toString(), u"SSN-601"_s);
    // A NULL column must arrive as a null QVariant, not as an empty string.
    QVERIFY(ran.rows[0][1].isNull());
    QVERIFY(ran.rows[0][2].isNull());
    ran = run(opened.name, u"select * from remarks where ssn = ?"_s, {u"SSN-601"_s});
    QVERIFY2(ran.ok, qPrintable(ran.error));
    QCOMPARE(ran.rows.size(), 1);
    // Column 0 is the ssn; the other three remark columns were inserted as null.
    QVERIFY(ran.rows[0][1].isNull());
    QVERIFY(ran.rows[0][2].isNull());
    QVERIFY(ran.rows[0][3].isNull());
    closeDatabase(opened.name);
}

// Checks that DATETIME parameters bind correctly and that both period bounds are inclusive. The
// query keeps a remark when dtfrom <= moment and dtto >= moment.
void TestTdsServer::remarkByBoundTextAndTimes()
{
    QVERIFY(m_pg.addPerson(u"701"_s, u"SSN-701"_s, u"Remark Person"_s, u"Year 7"_s));
    QVERIFY(
        m_pg.addRemark(u"SSN-701"_s, u"2024-01-01 00:00:00"_s, u"2024-03-31 23:59:59"_s, u"first term"_s));
    QVERIFY(
        m_pg.addRemark(u"SSN-701"_s, u"2024-04-01 00:00:00"_s, u"2024-06-30 12:00:00"_s, u"second term"_s));
    // This remark belongs to another person and covers every moment tested. It must never appear,
    // which proves the ssn filter is applied.
    QVERIFY(
        m_pg.addRemark(u"SSN-702"_s, u"2024-01-01 00:00:00"_s, u"2024-12-31 23:59:59"_s, u"someone else"_s));
    const Opened opened = openDatabase(goodConnection());
    QVERIFY2(opened.ok, qPrintable(opened.error));
    const QString sql = u"select * from remarks where ssn = ? and dtfrom <= ? and dtto >= ?"_s;
    struct Case
    {
        QDateTime moment;
        QString expected;
    };
    // The second case equals the first remark's dtto and must match. The last case is one second
    // past the second remark's dtto of 12:00:00, so no row may come back.
    const Case cases[] = {
        {QDateTime(QDate(2024, 2, 10), QTime(8, 15, 0)), u"first term"_s},
        {QDateTime(QDate(2024, 3, 31), QTime(23, 59, 59)), u"first term"_s}, // the last second of the period
        {QDateTime(QDate(2024, 4, 1), QTime(0, 0, 0)), u"second term"_s},
        {QDateTime(QDate(2024, 6, 30), QTime(12, 0, 1)), QString()}, // one second after its end
    };
    for (const Case& c : cases) {
        const Ran ran = run(opened.name, sql, {u"SSN-701"_s, c.moment, c.moment});
        QVERIFY2(ran.ok, qPrintable(ran.error + u"\n"_s + m_tds.transcript()));
        // A null expected string marks the case with no matching remark.
        if (c.expected.isNull()) {
            QVERIFY2(ran.rows.isEmpty(), qPrintable(c.moment.toString(Qt::ISODate)));
        } else {
            QCOMPARE(ran.rows.size(), 1);
            QCOMPARE(ran.rows[0][3].toString(), c.expected);
            QCOMPARE(ran.rows[0][0].toString(), u"SSN-701"_s);
            // DATETIME comes back as a date and time.
            QCOMPARE(ran.rows[0][1].metaType().id(), QMetaType::QDateTime);
            // Column 1 is dtfrom, which can never be later than a moment the remark matched.
            QVERIFY(ran.rows[0][1].toDateTime() <= c.moment);
        }
    }
    closeDatabase(opened.name);
    qInfo().noquote() << "server transcript:\n" << m_tds.transcript();
}

void TestTdsServer::wrongPassword()
{
    // Same login as the good connection, with only the password changed.
    const Opened opened =
        openDatabase(connectionString(m_pg.address(), 1433, test::CentralServer::database(),
                                      test::CentralServer::login(), u"wrong"_s, u"require"_s));
    QVERIFY(!opened.ok);
    QVERIFY2(opened.error.contains(u"Login failed for user 'gate'."_s), qPrintable(opened.error));
    QVERIFY2(opened.error.contains(u"18456"_s), qPrintable(opened.error)); // the native error code
    // The server logs why it refused the login.
    QVERIFY(m_tds.waitForLine(u"login refused user=gate reason=password"_s, 5000));
    // The rejected password text must not appear anywhere in the server's log.
    QVERIFY(!m_tds.transcript().contains(u"wrong"_s)); // the password is never printed
    closeDatabase(opened.name);
}

void TestTdsServer::wrongDatabase()
{
    const Opened opened =
        openDatabase(connectionString(m_pg.address(), 1433, u"nosuchdb"_s, test::CentralServer::login(),
                                      test::CentralServer::password(), u"require"_s));
    QVERIFY(!opened.ok);
    QVERIFY2(opened.error.contains(
                 u"Cannot open database \"nosuchdb\" requested by the login. The login failed."_s),
             qPrintable(opened.error));
    // 4060 is the native error code for a database that cannot be opened.
    QVERIFY2(opened.error.contains(u"4060"_s), qPrintable(opened.error));
    QVERIFY(m_tds.waitForLine(u"login refused user=gate reason=database"_s, 5000));
    closeDatabase(opened.name);
}

void TestTdsServer::encryptionModes_data()
{
    // "server" is the TDS server's --encryption setting and "client" is the connection's
    // Encryption key. "prelogin" is the transcript line the pair must produce.
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("works");
    QTest::addColumn<QString>("prelogin");
    QTest::addColumn<QString>("encrypted"); // "yes yes": login and session, "yes no": login only
    // The client requires encryption but the server does not support it, so the login never
    // starts.
    QTest::newRow("off/require") << u"off"_s << u"require"_s << false
                                 << u"client-encryption=on answered=not_sup"_s << QString();
    QTest::newRow("off/off") << u"off"_s << u"off"_s << true
                             << u"client-encryption=not_sup answered=not_sup"_s
                             << u"encrypted=no session-encrypted=no"_s;
    QTest::newRow("off/request") << u"off"_s << u"request"_s << true
                                 << u"client-encryption=off answered=not_sup"_s
                                 << u"encrypted=no session-encrypted=no"_s;
    // The server encrypts only the login packet, then the session goes on in the clear.
    QTest::newRow("on/request") << u"on"_s << u"request"_s << true << u"client-encryption=off answered=off"_s
                                << u"encrypted=yes session-encrypted=no"_s;
    QTest::newRow("on/off") << u"on"_s << u"off"_s << true << u"client-encryption=not_sup answered=not_sup"_s
                            << u"encrypted=no session-encrypted=no"_s;
    QTest::newRow("on/require") << u"on"_s << u"require"_s << true << u"client-encryption=on answered=on"_s
                                << u"encrypted=yes session-encrypted=yes"_s;
    QTest::newRow("required/require")
        << u"required"_s << u"require"_s << true << u"client-encryption=on answered=req"_s
        << u"encrypted=yes session-encrypted=yes"_s;
    QTest::newRow("required/request")
        << u"required"_s << u"request"_s << true << u"client-encryption=off answered=req"_s
        << u"encrypted=yes session-encrypted=yes"_s;
    // A client that turns encryption off is refused by a server that requires it.
    QTest::newRow("required/off") << u"required"_s << u"off"_s << false
                                  << u"client-encryption=not_sup answered=req refused"_s << QString();
}

void TestTdsServer::encryptionModes()
{
    QFETCH(QString, server);
    QFETCH(QString, client);
    QFETCH(bool, works);
    QFETCH(QString, prelogin);
    QFETCH(QString, encrypted);
    // A separate server on port 14330 with its own encryption setting. The shared server on 1433
    // keeps its settings for the other tests.
    test::TdsServer tds;
    const int port = 14330;
    QVERIFY(tds.start(m_pg.address(), port, m_pg.address(), {u"--encryption"_s, server}));
    const Opened opened =
        openDatabase(connectionString(m_pg.address(), port, test::CentralServer::database(),
                                      test::CentralServer::login(), test::CentralServer::password(), client));
    // The prelogin line is awaited before the checks on both branches, so refused rows are
    // confirmed by the handshake and not only by the failed open.
    QVERIFY2(tds.waitForLine(prelogin, 5000), qPrintable(tds.transcript()));
    if (works) {
        QVERIFY2(opened.ok, qPrintable(opened.error + u"\n"_s + tds.transcript()));
        QVERIFY2(tds.has(encrypted), qPrintable(tds.transcript()));
        const Ran ran = run(opened.name, u"select * from bottomscroll"_s);
        QVERIFY2(ran.ok, qPrintable(ran.error + u"\n"_s + tds.transcript()));
        QCOMPARE(ran.rows.size(), 1);
    } else {
        QVERIFY(!opened.ok);
        // In the refused rows the handshake stops before any login packet reaches the server.
        QVERIFY(!tds.has(u"login user="_s));
        qInfo().noquote() << "refused as expected:" << opened.error;
    }
    closeDatabase(opened.name);
}

// Holds a lock on remarks so the select blocks, and gives the statement a 1-second time-out. The
// driver must then send an attention (cancel) that the server passes on to PostgreSQL, while the
// connection stays usable.
void TestTdsServer::attentionOnQueryTimeout()
{
    const Opened opened = openDatabase(goodConnection());
    QVERIFY2(opened.ok, qPrintable(opened.error));
    QVERIFY(m_pg.holdLock(u"remarks"_s));
    const Ran blocked =
        run(opened.name, u"select * from remarks where ssn = ? and dtfrom <= ? and dtto >= ?"_s,
            {u"SSN-701"_s, QDateTime::currentDateTime(), QDateTime::currentDateTime()}, 1);
    QVERIFY(!blocked.ok);
    qInfo().noquote() << "timed out after" << blocked.elapsedMs << "ms:" << blocked.error;
    // With a 1-second time-out, 900 ms allows for timer jitter, and 3000 ms would mean the cancel
    // was not prompt.
    QVERIFY2(blocked.elapsedMs >= 900 && blocked.elapsedMs < 3000,
             qPrintable(QString::number(blocked.elapsedMs)));
    QVERIFY2(m_tds.waitForLine(u"attention"_s, 5000), qPrintable(m_tds.transcript()));
    // The cancel reached PostgreSQL: nothing of ours waits on the lock any more.
    QTRY_COMPARE_WITH_TIMEOUT(m_pg.stationStatementsWaitingOnLock(), 0, 5000);
    // The same connection goes on, the lock still held.
    const Ran next = run(opened.name, u"select * from bottomscroll"_s);
    // bottomscroll is not locked, so it answers while the remarks lock is still held.
    QVERIFY2(next.ok, qPrintable(next.error + u"\n"_s + m_tds.transcript()));
    QCOMPARE(next.rows.size(), 1);
    // Releasing the lock lets the last statement and any later test use remarks again.
    m_pg.releaseLock();
    const Ran after =
        run(opened.name, u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s, {u"701"_s});
    QVERIFY2(after.ok, qPrintable(after.error));
    closeDatabase(opened.name);
}

void TestTdsServer::silentFaultTimesOutLogin()
{
    // In this mode the server holds the connection without answering; the transcript shows "held
    // silent".
    m_tds.command(u"fault silent"_s);
    QVERIFY(m_tds.waitForLine(u"fault silent"_s, 5000));
    // A 2-second login time-out, so the elapsed time should land between 1800 and 4500 ms.
    const Opened opened = openDatabase(goodConnection(), 2);
    QVERIFY(!opened.ok);
    qInfo().noquote() << "login gave up after" << opened.elapsedMs << "ms:" << opened.error;
    QVERIFY2(opened.elapsedMs >= 1800 && opened.elapsedMs < 4500,
             qPrintable(QString::number(opened.elapsedMs)));
    QVERIFY(m_tds.has(u"held silent"_s));
    closeDatabase(opened.name);
    // Fault mode is reset without waiting for the echo before the reopen.
    m_tds.command(u"fault none"_s);
    const Opened again = openDatabase(goodConnection());
    QVERIFY2(again.ok, qPrintable(again.error));
    closeDatabase(again.name);
}

void TestTdsServer::cutFaultFailsStatement()
{
    const Opened opened = openDatabase(goodConnection());
    QVERIFY2(opened.ok, qPrintable(opened.error));
    // The fault is armed after the login, so only the statement meets the closed connection.
    m_tds.command(u"fault cut"_s);
    QVERIFY(m_tds.waitForLine(u"fault cut"_s, 5000));
    const Ran ran =
        run(opened.name, u"select SSN, Name, Title from userinfo where Badgenumber = ?"_s, {u"501"_s});
    QVERIFY(!ran.ok);
    qInfo().noquote() << "cut after" << ran.elapsedMs << "ms:" << ran.error;
    // A closed connection must fail the statement quickly, well before any time-out.
    QVERIFY2(ran.elapsedMs < 3000, qPrintable(QString::number(ran.elapsedMs)));
    QVERIFY(m_tds.has(u"fault cut: closing the connection mid-statement"_s));
    closeDatabase(opened.name);
    // One cut only: the next session works.
    const Opened again = openDatabase(goodConnection());
    QVERIFY2(again.ok, qPrintable(again.error));
    QVERIFY(run(again.name, u"select * from bottomscroll"_s).ok);
    closeDatabase(again.name);
}

void TestTdsServer::passwordForms_data()
{
    QTest::addColumn<QString>("password");
    // station: connectionString's own quoting. braced: always {...} with each } doubled.
    QTest::addColumn<QString>(
        "form"); // station: the station's own quoting; braced: always {...} with }} doubled
    QTest::addColumn<bool>("works");
    const struct
    {
        const char* tag;
        QString password;
    } passwords[] = {
        {"plain", u"Plain123"_s},
        {"semicolon", u"semi;colon"_s},
        {"closing-brace", u"close}brace"_s},
        {"opening-brace", u"open{brace"_s},
        {"equals", u"equals=sign"_s},
        {"blank-inside", u"blank inside"_s},
        {"blank-around", u" blank around "_s},
        {"quote", u"pa'ss word"_s},
        {"latin1-letters", u"Zoë-Ångström"_s},
        {"polish-letters", u"Łódź-żółw"_s},
        {"all", u"a;b}c=d e{f'Ł"_s},
        {"brace-first", u"}start"_s},
        {"double-brace", u"x}}y"_s},
    };
    // FreeTDS 1.3.17 does not undo the "}}" that ODBC's quoting rule asks for, so in both forms
    // a password holding "}" reaches the server with its braces doubled and the login fails.
    for (const auto& p : passwords) {
        // Expected to log in only when the password holds no "}". Each password yields one
        // "station" row and one "braced" row with the same expectation.
        const bool works = !p.password.contains(u'}');
        QTest::newRow((std::string(p.tag) + "/station").c_str()) << p.password << u"station"_s << works;
        QTest::newRow((std::string(p.tag) + "/braced").c_str()) << p.password << u"braced"_s << works;
    }
}

void TestTdsServer::passwordForms()
{
    QFETCH(QString, password);
    QFETCH(QString, form);
    QFETCH(bool, works);
    // Roles persist in PostgreSQL, so each data row creates a new role named by this counter, such
    // as pwtest1, pwtest2.
    static int next = 0;
    const QString role = u"pwtest%1"_s.arg(++next);
    QVERIFY(
        m_pg.exec(u"create role %1 login password %2"_s.arg(role, test::CentralServer::quoted(password))));
    QString connection;
    if (form == u"station"_s) {
        connection = connectionString(m_pg.address(), 1433, test::CentralServer::database(), role, password,
                                      u"require"_s);
    } else {
        QString braced = password;
        // ODBC's quoting rule: inside braces a literal "}" is written as "}}". For example "x}}y"
        // becomes "{x}}}}y}".
        braced.replace(u"}"_s, u"}}"_s);
        connection =
            u"Driver={SQL Server};Server=%1;Database=%2;Uid=%3;Pwd={%4};Port=1433;TDS_Version=7.4;"
            u"Encryption=require;"_s.arg(m_pg.address(), test::CentralServer::database(), role, braced);
    }
    const Opened opened = openDatabase(connection);
    // The password is printed percent-encoded except for blank, ";", "}", "{", "=" and "'", so
    // non-ASCII bytes show as escapes in the log.
    qInfo().noquote() << (opened.ok ? "LOGS IN " : "REFUSED ") << form
                      << password.toUtf8().toPercentEncoding(" ;}{='")
                      << (opened.ok ? QString() : opened.error);
    // Closing before QCOMPARE ensures a failing row still removes its connection.
    closeDatabase(opened.name);
    QCOMPARE(opened.ok, works);
}

// What FreeTDS makes of a Pwd field: the role's real password and the field as written.
void TestTdsServer::passwordFieldParsing_data()
{
    // "password" is the role's real password and "field" is the literal Pwd value placed in the
    // string.
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("works");
    // FreeTDS 1.3.17 takes a braced value up to the "}" that ends the field (one before ";" or the end)
    // and does NOT undo "}}": a doubled brace reaches the server doubled.
    QTest::newRow("doubled kept") << u"close}}brace"_s << u"{close}}brace}"_s << true;
    QTest::newRow("doubled undone") << u"close}brace"_s << u"{close}}brace}"_s << false;
    // The "}" before ";" ends the field, so the driver sends "x" and the login fails.
    QTest::newRow("brace-semicolon") << u"x};y"_s << u"{x};y}"_s << false;
    // "{x}}" keeps "x}" because only the last "}" ends the field, and that matches the password.
    QTest::newRow("brace last") << u"x}"_s << u"{x}}"_s << true;
    QTest::newRow("single in braces") << u"close}brace"_s << u"{close}brace}"_s << true;
    // Without braces a lone "}" passes through as part of the value.
    QTest::newRow("single bare") << u"close}brace"_s << u"close}brace"_s << true;
    QTest::newRow("semicolon doubled kept") << u"a;b}}c"_s << u"{a;b}}c}"_s << true;
    QTest::newRow("semicolon single") << u"a;b}c"_s << u"{a;b}c}"_s << true;
}

void TestTdsServer::passwordFieldParsing()
{
    QFETCH(QString, password);
    QFETCH(QString, field);
    QFETCH(bool, works);
    // A separate counter and the pwparse prefix, so these roles never clash with those of
    // passwordForms.
    static int next = 0;
    const QString role = u"pwparse%1"_s.arg(++next);
    QVERIFY(
        m_pg.exec(u"create role %1 login password %2"_s.arg(role, test::CentralServer::quoted(password))));
    // The field goes in exactly as written, with no quoting added, to test the driver's own
    // parsing.
    const QString connection =
        u"Driver={SQL Server};Server=%1;Database=%2;Uid=%3;Pwd=%4;Port=1433;TDS_Version=7.4;Encryption=require;"_s
            .arg(m_pg.address(), test::CentralServer::database(), role, field);
    const Opened opened = openDatabase(connection);
    qInfo().noquote() << (opened.ok ? "LOGS IN " : "REFUSED ") << "password" << password
                      << (u"as Pwd="_s + field);
    closeDatabase(opened.name);
    QCOMPARE(opened.ok, works);
}

// GUI-less main: the test needs an event loop but no display.
QTEST_GUILESS_MAIN(TestTdsServer)
#include "tst_tdsserver.moc"
