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

    void commKeysConvertOnlyWhenTheyAreWholeNumbers_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("value");
        QTest::newRow("zero") << u"0"_s << true << 0;
        QTest::newRow("blanks around") << u" 1234 "_s << true << 1234;
        QTest::newRow("negative") << u"-5"_s << true << -5;
        QTest::newRow("largest") << u"2147483647"_s << true << 2147483647;
        QTest::newRow("too large") << u"2147483648"_s << false << 0;
        QTest::newRow("letters") << u"12ab"_s << false << 0;
        QTest::newRow("empty") << QString() << false << 0;
        QTest::newRow("blank") << u"   "_s << false << 0;
        QTest::newRow("plus sign") << u"+5"_s << true << 5;
        QTest::newRow("leading zeros") << u"007"_s << true << 7;
        QTest::newRow("tab and newline around") << u"\t42\n"_s << true << 42;
        QTest::newRow("smallest") << u"-2147483648"_s << true << int(-2147483647 - 1);
        QTest::newRow("too small") << u"-2147483649"_s << false << 0;
        QTest::newRow("eleven digits with zeros") << u"00000000012"_s << false << 0;
        QTest::newRow("decimal point") << u"12.0"_s << false << 0;
        QTest::newRow("group separator") << u"1,234"_s << false << 0;
        QTest::newRow("hexadecimal") << u"0x10"_s << false << 0;
        QTest::newRow("exponent") << u"1e3"_s << false << 0;
        QTest::newRow("blank inside") << u"12 34"_s << false << 0;
        QTest::newRow("two signs") << u"+-5"_s << false << 0;
        QTest::newRow("full-width digits") << u"\uFF11\uFF12"_s << false << 0;
        QTest::newRow("Arabic-Indic digits") << u"\u0661\u0662"_s << false << 0;
    }
    void commKeysConvertOnlyWhenTheyAreWholeNumbers()
    {
        QFETCH(QString, stored);
        QFETCH(bool, valid);
        QFETCH(int, value);
        const auto key = SettingsStore::commKeyValue(stored);
        QCOMPARE(key.has_value(), valid);
        if (valid)
            QCOMPARE(*key, value);
    }
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"
