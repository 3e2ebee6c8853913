#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/SettingsStore.h"
#include "support/ProgramFolderFixture.h"

#include <QFile>
#include <QSqlQuery>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

class TestSettingsStore : public QObject
{
    Q_OBJECT

    static int rowCount(const QString& table)
    {
        QSqlQuery query(DBConnection::cnSettings().database());
        query.exec(u"select count(*) from "_s + table);
        query.next();
        return query.value(0).toInt();
    }

private slots:
    void cleanup() { DBConnection::cnSettings().release(); }

    void roundTripsValuesWithQuotesAndSpaces()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(ServerSettings{u"127.0.0.1"_s, u"db"_s, u"u"_s, u"p"_s},
                                     ReaderSettings{u"127.0.0.11"_s, u"1"_s, u"127.0.0.12"_s, u"2"_s}));
        QString error;
        QVERIFY2(DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error), qPrintable(error));
        const ServerSettings tricky{u" 10.0.0.5 "_s, u"O'Brien's db"_s, u"gate'; drop table MSServer; --"_s,
                                    u"p@ss 'word\" ;x"_s};
        QVERIFY2(SettingsStore::writeServer(DBConnection::cnSettings(), tricky, &error), qPrintable(error));
        const auto read = SettingsStore::readServer(DBConnection::cnSettings());
        QVERIFY(read.hasRow());
        QCOMPARE(read.values.servername, tricky.servername);
        QCOMPARE(read.values.serverdatabase, tricky.serverdatabase);
        QCOMPARE(read.values.serveruid, tricky.serveruid);
        QCOMPARE(read.values.serverpwd, tricky.serverpwd);
        QCOMPARE(rowCount(u"MSServer"_s), 1);
    }

    void writeReachesEveryRowAndInsertsIntoAnEmptyTable()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        QString error;
        QVERIFY(DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error));
        QCOMPARE(SettingsStore::readReaders(DBConnection::cnSettings()).state,
                 SettingsRead<ReaderSettings>::State::NoRow);

        const ReaderSettings first{u"127.0.0.11"_s, u"11"_s, u"127.0.0.12"_s, u"12"_s};
        QVERIFY(SettingsStore::writeReaders(DBConnection::cnSettings(), first, &error));
        QCOMPARE(rowCount(u"readers"_s), 1);
        QCOMPARE(SettingsStore::readReaders(DBConnection::cnSettings()).values.commkeyexit, u"12"_s);

        QSqlQuery(DBConnection::cnSettings().database())
            .exec(u"insert into readers values ('a', 'b', 'c', 'd')"_s);
        const ReaderSettings second{u"10.1.1.1"_s, u"5"_s, u"10.1.1.2"_s, u"6"_s};
        QVERIFY(SettingsStore::writeReaders(DBConnection::cnSettings(), second, &error));
        QCOMPARE(rowCount(u"readers"_s), 2);
        QSqlQuery query(DBConnection::cnSettings().database());
        query.exec(
            u"select count(*) from readers where IPaddressentrance = '10.1.1.1' and commkeyexit = '6'"_s);
        query.next();
        QCOMPARE(query.value(0).toInt(), 2);
    }

    void nullColumnsReadAsEmptyText()
    {
        test::ProgramFolderFixture folder;
        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        QString error;
        QVERIFY(DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error));
        QSqlQuery(DBConnection::cnSettings().database())
            .exec(u"insert into MSServer (servername) values ('127.0.0.1')"_s);
        const auto read = SettingsStore::readServer(DBConnection::cnSettings());
        QVERIFY(read.hasRow());
        QCOMPARE(read.values.servername, u"127.0.0.1"_s);
        QVERIFY(read.values.serverpwd.isEmpty());
    }

    void aFailingWriteLeavesTheStoredRowAsItWas()
    {
        test::ProgramFolderFixture folder;
        const ServerSettings stored{u"127.0.0.1"_s, u"db"_s, u"u"_s, u"p"_s};
        QVERIFY(folder.writeSettings(stored, std::nullopt));
        QString error;
        QVERIFY(DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error));
        // A trigger that refuses updates stands for a database that fails mid-write.
        QSqlQuery(DBConnection::cnSettings().database())
            .exec(
                u"create trigger refuse before update on MSServer begin select raise(abort, 'disk full'); end"_s);
        QVERIFY(!SettingsStore::writeServer(DBConnection::cnSettings(), {u"x"_s, u"x"_s, u"x"_s, u"secret"_s},
                                            &error));
        QVERIFY(error.contains(u"disk full"_s));
        QVERIFY(!error.contains(u"secret"_s));
        QCOMPARE(SettingsStore::readServer(DBConnection::cnSettings()).values.serverpwd, u"p"_s);
    }

    void theFileIsOwnerOnlyAndAMissingFileIsNamed()
    {
        test::ProgramFolderFixture folder;
        QString error;
        QVERIFY(!DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error));
        QVERIFY(error.contains(u"School.db"_s));
        QVERIFY(error.contains(folder.path()));
        QVERIFY(!QFile::exists(ProgramFolder::settingsFile())); // never created by opening

        QVERIFY(folder.writeSettings(std::nullopt, std::nullopt));
        const auto ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
        const auto others = QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                            QFileDevice::WriteOther;
        QVERIFY(!(QFile::permissions(ProgramFolder::settingsFile()) & others));
        QFile::setPermissions(ProgramFolder::settingsFile(), ownerOnly | QFileDevice::ReadOther);
        QVERIFY(DBConnection::cnSettings().open(ProgramFolder::settingsFile(), &error));
        QVERIFY(!(QFile::permissions(ProgramFolder::settingsFile()) & others));
    }
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
