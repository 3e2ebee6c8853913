/*
 * Checks SettingsStore's reads and writes on the settings database. Each case has
 * ProgramFolderFixture write a settings file, opens it on the cnSettings connection of a fresh
 * TestDatabases, then writes or reads server, reader and operator PIN rows and looks at the tables
 * directly with SQL. Cases cover text that needs quoting, tables with no row or with several, null
 * columns, a write refused part way, the operator PIN table in odd shapes, and the file's
 * permissions.
 */
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/SettingsStore.h"
#include "support/ProgramFolderFixture.h"
#include "support/TestDatabases.h"

#include <QFile>
#include <QSqlQuery>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestSettingsStore : public QObject
{
    Q_OBJECT

    // Outlives the databases made for each case.
    WaitsInProgress m_waits;
    // Made anew in init and dropped in cleanup, so every case gets its own connections; each case
    // opens cnSettings on its own folder's file.
    std::unique_ptr<test::TestDatabases> m_databases;
    // Counts the rows of table through the settings connection. The name is pasted into the
    // statement, so it must be a plain table name, and the count is read without checking that
    // exec or next succeeded.
    int rowCount(const QString& table)
    {
        QSqlQuery query(m_databases->cnSettings().database());
        query.exec(u"select count(*) from "_s + table);
        query.next();
        return query.value(0).toInt();
    }

private slots:
    void init() { m_databases = std::make_unique<test::TestDatabases>(m_waits); }
    void cleanup() { m_databases.reset(); }

    // Values with single and double quotes, a semicolon, a comment marker and spaces at both ends
    // must come back unchanged and untrimmed. The write must also leave MSServer with its one row
    // rather than add another.
    void roundTripsValuesWithQuotesAndSpaces()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(ServerSettings{u"127.0.0.1"_s, u"db"_s, u"u"_s, u"p"_s},
                                     ReaderSettings{u"127.0.0.11"_s, u"1"_s, u"127.0.0.12"_s, u"2"_s}));
        QString error;
        QVERIFY2(m_databases->cnSettings().open(folder.settingsFile(), &error), qPrintable(error));
        const ServerSettings tricky{u" 10.0.0.5 "_s, u"O'Brien's db"_s, u"gate'; drop table MSServer; --"_s,
                                    u"p@ss 'word\" ;x"_s};
        QVERIFY2(SettingsStore::writeServer(m_databases->cnSettings(), tricky, &error), qPrintable(error));
        const auto read = SettingsStore::readServer(m_databases->cnSettings());
        QVERIFY(read.hasRow());
        QCOMPARE(read.values.servername, tricky.servername);
        QCOMPARE(read.values.serverdatabase, tricky.serverdatabase);
        QCOMPARE(read.values.serveruid, tricky.serveruid);
        QCOMPARE(read.values.serverpwd, tricky.serverpwd);
        QCOMPARE(rowCount(u"MSServer"_s), 1);
    }

    // Starting from a file with empty tables, the first write inserts the single row. Once a
    // second row exists, a write updates both rather than one, as the final count of 2 matching
    // rows shows.
    void writeReachesEveryRowAndInsertsIntoAnEmptyTable()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        QString error;
        QVERIFY(m_databases->cnSettings().open(folder.settingsFile(), &error));
        QCOMPARE(SettingsStore::readReaders(m_databases->cnSettings()).state,
                 SettingsRead<ReaderSettings>::State::NoRow);

        const ReaderSettings first{u"127.0.0.11"_s, u"11"_s, u"127.0.0.12"_s, u"12"_s};
        QVERIFY(SettingsStore::writeReaders(m_databases->cnSettings(), first, &error));
        QCOMPARE(rowCount(u"readers"_s), 1);
        QCOMPARE(SettingsStore::readReaders(m_databases->cnSettings()).values.commkeyexit, u"12"_s);

        // The insert names no columns, so it relies on readers having exactly four.
        QSqlQuery(m_databases->cnSettings().database())
            .exec(u"insert into readers values ('a', 'b', 'c', 'd')"_s);
        const ReaderSettings second{u"10.1.1.1"_s, u"5"_s, u"10.1.1.2"_s, u"6"_s};
        QVERIFY(SettingsStore::writeReaders(m_databases->cnSettings(), second, &error));
        QCOMPARE(rowCount(u"readers"_s), 2);
        QSqlQuery query(m_databases->cnSettings().database());
        query.exec(
            u"select count(*) from readers where IPaddressentrance = '10.1.1.1' and commkeyexit = '6'"_s);
        query.next();
        QCOMPARE(query.value(0).toInt(), 2);
    }

    // A row that sets only servername still reads as present, and its unset columns, stored as
    // null, read as empty strings.
    void nullColumnsReadAsEmptyText()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        QString error;
        QVERIFY(m_databases->cnSettings().open(folder.settingsFile(), &error));
        QSqlQuery(m_databases->cnSettings().database())
            .exec(u"insert into MSServer (servername) values ('127.0.0.1')"_s);
        const auto read = SettingsStore::readServer(m_databases->cnSettings());
        QVERIFY(read.hasRow());
        QCOMPARE(read.values.servername, u"127.0.0.1"_s);
        QVERIFY(read.values.serverpwd.isEmpty());
    }

    // The trigger aborts every update on MSServer. writeServer must return false with an error
    // that carries the database's message but never the password being written, and the old
    // password p must still read back.
    void aFailingWriteLeavesTheStoredRowAsItWas()
    {
        test::ProgramFolderFixture folder;
        const ServerSettings stored{u"127.0.0.1"_s, u"db"_s, u"u"_s, u"p"_s};
        QVERIFY(folder.writeSettings(stored, std::nullopt));
        QString error;
        QVERIFY(m_databases->cnSettings().open(folder.settingsFile(), &error));
        // A trigger that refuses updates stands for a database that fails mid-write.
        QSqlQuery(m_databases->cnSettings().database())
            .exec(
                u"create trigger refuse before update on MSServer begin select raise(abort, 'disk full'); end"_s);
        QVERIFY(!SettingsStore::writeServer(m_databases->cnSettings(), {u"x"_s, u"x"_s, u"x"_s, u"secret"_s},
                                            &error));
        QVERIFY(error.contains(u"disk full"_s));
        QVERIFY(!error.contains(u"secret"_s));
        QCOMPARE(SettingsStore::readServer(m_databases->cnSettings()).values.serverpwd, u"p"_s);
    }

    // The operator PIN's table: missing means no PIN, a row is read as stored, a write leaves one
    // row whatever the table held, and a clear leaves the table without rows.
    void operatorPinRow_data()
    {
        QTest::addColumn<QStringList>("before"); // statements run on a fresh file
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("read");
        using State = SettingsRead<QString>::State;
        // Without the table a read is NoRow, not a failure.
        QTest::newRow("no table") << QStringList{} << int(State::NoRow) << QString();
        QTest::newRow("no row") << QStringList{u"create table operatorpin (pinhash text)"_s}
                                << int(State::NoRow) << QString();
        QTest::newRow("a row") << QStringList{u"create table operatorpin (pinhash text)"_s,
                                              u"insert into operatorpin values ('scrypt$x')"_s}
                               << int(State::Row) << u"scrypt$x"_s;
        // A null hash still counts as a row; its value reads as a null string.
        QTest::newRow("a null hash") << QStringList{u"create table operatorpin (pinhash text)"_s,
                                                    u"insert into operatorpin values (null)"_s}
                                     << int(State::Row) << QString();
        // A table lacking the pinhash column reads as a row with no hash.
        QTest::newRow("no pinhash column") << QStringList{u"create table operatorpin (pin text, tries int)"_s,
                                                          u"insert into operatorpin values ('1234', 2)"_s}
                                           << int(State::Row) << QString();
        // With two rows, the one inserted first is the one read.
        QTest::newRow("two rows") << QStringList{u"create table operatorpin (pinhash text)"_s,
                                                 u"insert into operatorpin values ('first')"_s,
                                                 u"insert into operatorpin values ('second')"_s}
                                  << int(State::Row) << u"first"_s;
    }
    // Whatever the table held before, including no table at all or one with other columns,
    // writeOperatorPin must end with exactly one row holding the new hash. clearOperatorPin must
    // then leave none, which reads as NoRow.
    void operatorPinRow()
    {
        QFETCH(QStringList, before);
        QFETCH(int, state);
        QFETCH(QString, read);
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        QString error;
        QVERIFY(m_databases->cnSettings().open(folder.settingsFile(), &error));
        const SettingsConnection& connection = m_databases->cnSettings();
        for (const QString& statement : before)
            QVERIFY(QSqlQuery(connection.database()).exec(statement));
        const auto stored = SettingsStore::readOperatorPin(connection);
        QCOMPARE(int(stored.state), state);
        QCOMPARE(stored.values, read);

        QVERIFY2(SettingsStore::writeOperatorPin(connection, u"scrypt$new"_s, &error), qPrintable(error));
        QCOMPARE(rowCount(u"operatorpin"_s), 1);
        QCOMPARE(SettingsStore::readOperatorPin(connection).values, u"scrypt$new"_s);

        QVERIFY2(SettingsStore::clearOperatorPin(connection, &error), qPrintable(error));
        QCOMPARE(rowCount(u"operatorpin"_s), 0);
        QCOMPARE(SettingsStore::readOperatorPin(connection).state, SettingsRead<QString>::State::NoRow);
    }

    // Clearing where no operatorpin table exists succeeds and creates none, as the sqlite_master
    // count of 0 shows. After release, the same read must report failed rather than NoRow.
    void clearingWithoutTheTableMakesNoTable()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        QString error;
        QVERIFY(m_databases->cnSettings().open(folder.settingsFile(), &error));
        QVERIFY2(SettingsStore::clearOperatorPin(m_databases->cnSettings(), &error), qPrintable(error));
        QSqlQuery query(m_databases->cnSettings().database());
        QVERIFY(query.exec(u"select count(*) from sqlite_master where name = 'operatorpin'"_s) &&
                query.next());
        QCOMPARE(query.value(0).toInt(), 0);
        // A file that cannot be read is never "no PIN".
        m_databases->cnSettings().release();
        QVERIFY(SettingsStore::readOperatorPin(m_databases->cnSettings()).failed());
    }

    // Opening a missing file fails with an error naming School.db and the folder's path, and
    // leaves no file behind. The written file carries no group or other bits, and after ReadOther
    // is added by hand, a successful open takes it off again.
    void theFileIsOwnerOnlyAndAMissingFileIsNamed()
    {
        test::ProgramFolderFixture folder;
        QString error;
        QVERIFY(!m_databases->cnSettings().open(folder.settingsFile(), &error));
        QVERIFY(error.contains(u"School.db"_s));
        QVERIFY(error.contains(folder.path()));
        QVERIFY(!QFile::exists(folder.settingsFile())); // never created by opening

        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                            QFileDevice::WriteOther;
        QVERIFY(!(QFile::permissions(folder.settingsFile()) & others));
        QFile::setPermissions(folder.settingsFile(), ownerOnly | QFileDevice::ReadOther);
        QVERIFY(m_databases->cnSettings().open(folder.settingsFile(), &error));
        QVERIFY(!(QFile::permissions(folder.settingsFile()) & others));
    }
};

// Runs the cases with a core application only, as no widget is made.
QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
