// What is plugged in at each gate: the readerkinds table as read and written by the settings store,
// and the settings service's checked changes on top of it.
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/SettingsService.h"
#include "data/SettingsStore.h"
#include "support/ProgramFolderFixture.h"
#include "support/TestDatabases.h"
#include "values/ValueRules.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;
using Kind = GateReaderSettings::Kind;
using CardRule = GateReaderSettings::CardRule;
using ReadState = SettingsRead<GateReaderSettings>::State;
using GateReaderUpdate = SettingsService::GateReaderUpdate;

Q_DECLARE_METATYPE(GateReaderSettings)
Q_DECLARE_METATYPE(ReadState)
Q_DECLARE_METATYPE(GateReaderUpdate)

namespace {

const QString kKeyHex = u"A1B2C3D4E5F60718293A4B5C6D7E8F90"_s;
const QString kInstallKeyHex = u"303132333435363738393A3B3C3D3E3F"_s;

// Compares only the seven fields that the original readerkinds columns hold. readerUid,
// readerSerial and pendingSecureKey are left out, so tests that care about them compare those
// fields on their own.
bool sameSettings(const GateReaderSettings& a, const GateReaderSettings& b)
{
    return a.kind == b.kind && a.device == b.device && a.speed == b.speed && a.busAddress == b.busAddress &&
           a.secureKey == b.secureKey && a.secureChannel == b.secureChannel && a.cardRule == b.cardRule;
}

// Builds OSDP settings. The defaults (no key, Secure Channel on, Wiegand26 card rule) are what
// storedRows_data expects from a row whose optional columns are null. The key is taken from hex
// with fromHex, so 30 digits give a 15-byte key and an empty string gives an empty key.
GateReaderSettings osdp(const QString& device, int speed, int address, const QString& keyHex = {},
                        bool secure = true, CardRule rule = CardRule::Wiegand26Card)
{
    GateReaderSettings s;
    s.kind = Kind::Osdp;
    s.device = device;
    s.speed = speed;
    s.busAddress = address;
    s.secureKey = QByteArray::fromHex(keyHex.toLatin1());
    s.secureChannel = secure;
    s.cardRule = rule;
    return s;
}

// Sets only kind, device and speed. Every other field keeps its GateReaderSettings default, and
// sameSettings still compares those defaults.
GateReaderSettings serialLine(const QString& device, int speed = 9600)
{
    GateReaderSettings s;
    s.kind = Kind::SerialLine;
    s.device = device;
    s.speed = speed;
    return s;
}

// Gives an empty array when the file cannot be opened, so callers must check for non-empty to
// avoid two failed reads comparing equal.
QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// Runs one statement on the settings connection, binding the values in order to the positional
// placeholders. On failure it logs the driver's message and returns false, so QVERIFY shows the
// reason in the test log.
bool exec(StationDatabases& databases, const QString& sql, const QVariantList& values = {})
{
    QSqlQuery query(databases.cnSettings().database());
    query.prepare(sql);
    for (const QVariant& value : values)
        query.addBindValue(value);
    if (!query.exec()) {
        qWarning("%s", qPrintable(query.lastError().text()));
        return false;
    }
    return true;
}

// Creates readerkinds with only the eight original columns and no identity or pending-key columns.
// This lets tests start from a table the store did not make itself.
bool createTable(StationDatabases& databases)
{
    return exec(databases,
                u"create table readerkinds (gate text, kind text, device text, speed integer, busaddress "
                u"integer, sckey text, securechannel integer, cardrule text)"_s);
}

// gate, kind, device, speed, busaddress, sckey, securechannel, cardrule; a null QVariant stores null.
bool addRow(StationDatabases& databases, const QVariantList& row)
{
    return exec(databases, u"insert into readerkinds values (?, ?, ?, ?, ?, ?, ?, ?)"_s, row);
}

// Gives -1 when the count cannot be read, for example when there is no table, so it never matches
// an expected count.
int rowCount(StationDatabases& databases)
{
    QSqlQuery query(databases.cnSettings().database());
    if (!query.exec(u"select count(*) from readerkinds"_s) || !query.next())
        return -1;
    return query.value(0).toInt();
}

} // namespace

class TestReaderKinds : public QObject
{
    Q_OBJECT

    // Outlives the databases made for each case.
    WaitsInProgress m_waits;
    // Made anew in each init and dropped in each cleanup, so every case starts from its own
    // databases and settings file.
    std::unique_ptr<test::TestDatabases> m_databases;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;

    void openFresh()
    {
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(ServerSettings{u"127.0.0.1"_s, u"db"_s, u"u"_s, u"p"_s},
                                        ReaderSettings{u"127.0.0.11"_s, u"1"_s, u"127.0.0.12"_s, u"2"_s}));
        QString error;
        QVERIFY2(m_databases->cnSettings().open(m_folder->settingsFile(), &error), qPrintable(error));
    }

private slots:
    void init()
    {
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        openFresh();
    }
    void cleanup()
    {
        // The databases, which hold the settings file open, go before the folder fixture that
        // provides that file.
        m_databases.reset();
        m_folder.reset();
    }

    // Files made before reader kinds existed describe two network readers, and reading them
    // leaves them exactly as they were.
    void anOldFileReadsAsNetworkAndStaysUnchanged()
    {
        // Releasing the connection first means the digest is taken while nothing holds the file.
        // The file is then reopened, read, released again and digested again, so any write caused
        // by reading would show as a changed digest.
        m_databases->cnSettings().release();
        const QByteArray before = fileDigest(m_folder->settingsFile());
        QString error;
        QVERIFY(m_databases->cnSettings().open(m_folder->settingsFile(), &error));
        const auto kinds = m_databases->service.loadReaderKinds();
        // A missing table is NoRow, not Failed, and both gates then read as network readers.
        QCOMPARE(kinds.state, SettingsRead<GateReaderKinds>::State::NoRow);
        QCOMPARE(kinds.values.entrance.kind, Kind::Network);
        QCOMPARE(kinds.values.exit.kind, Kind::Network);
        QCOMPARE(m_databases->service.loadGateReader(Gate::Exit).state, ReadState::NoRow);
        m_databases->cnSettings().release();
        QCOMPARE(fileDigest(m_folder->settingsFile()), before);
        QVERIFY(!before.isEmpty());
    }

    // Each row gives the readerkinds rows to insert, the expected state of the entrance read, and
    // the entrance settings expected when that state is Row.
    void storedRows_data()
    {
        QTest::addColumn<QList<QVariantList>>("rows");
        QTest::addColumn<ReadState>("state");
        QTest::addColumn<GateReaderSettings>("entrance");
        const QVariant null;
        const auto row = [](const char* name, const QList<QVariantList>& rows, ReadState state,
                            const GateReaderSettings& entrance = {}) {
            QTest::newRow(name) << rows << state << entrance;
        };
        // A stored 0 in securechannel reads as off, and "raw-bits" reads as CardRule::RawBits.
        row("osdp, every column",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 38400, 5, kKeyHex, 0, u"raw-bits"_s}},
            ReadState::Row, osdp(u"/dev/ttyUSB0"_s, 38400, 5, kKeyHex, false, CardRule::RawBits));
        // The key is matched without regard to case, and securechannel 1 with "wiegand26-card"
        // gives osdp()'s defaults.
        row("osdp, key in lower case",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex.toLower(), 1,
              u"wiegand26-card"_s}},
            ReadState::Row, osdp(u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex));
        // Null speed, bus address, key, channel and card rule read as 9600, 0, no key, Secure
        // Channel on and the Wiegand26 card rule.
        row("osdp, null columns take the defaults",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB1"_s, null, null, null, null, null}}, ReadState::Row,
            osdp(u"/dev/ttyUSB1"_s, 9600, 0));
        // An empty key string is accepted on a serial row.
        row("serial", {{u"entrance"_s, u"serial"_s, u"/dev/ttyACM0"_s, 115200, null, u""_s, 1, null}},
            ReadState::Row, serialLine(u"/dev/ttyACM0"_s, 115200));
        // A speed stored as a string of digits reads as that number. A speed stored as words, a
        // few rows below, fails.
        row("speed stored as text",
            {{u"entrance"_s, u"serial"_s, u"/dev/ttyACM0"_s, u"19200"_s, 0, null, 1, null}}, ReadState::Row,
            serialLine(u"/dev/ttyACM0"_s, 19200));
        // A network row needs only its kind. It compares equal to a default-constructed
        // GateReaderSettings.
        row("network", {{u"entrance"_s, u"network"_s, null, null, null, null, null, null}}, ReadState::Row);
        // A row for the other gate leaves the entrance as NoRow rather than failed.
        row("only the exit has a row", {{u"exit"_s, u"serial"_s, u"/dev/ttyACM0"_s, 9600, 0, null, 1, null}},
            ReadState::NoRow);
        row("an empty table", {}, ReadState::NoRow);
        // Kind names are matched exactly, in lower case. "OSDP" and a null kind both fail, like an
        // unknown name.
        row("unknown kind", {{u"entrance"_s, u"bluetooth"_s, u"/dev/ttyUSB0"_s, 9600, 0, null, 1, null}},
            ReadState::Failed);
        row("kind in upper case", {{u"entrance"_s, u"OSDP"_s, u"/dev/ttyUSB0"_s, 9600, 0, null, 1, null}},
            ReadState::Failed);
        row("null kind", {{u"entrance"_s, null, u"/dev/ttyUSB0"_s, 9600, 0, null, 1, null}},
            ReadState::Failed);
        row("osdp without a device", {{u"entrance"_s, u"osdp"_s, null, 9600, 0, null, 1, null}},
            ReadState::Failed);
        // The device must be an absolute path with no parent component.
        row("relative device", {{u"entrance"_s, u"serial"_s, u"ttyACM0"_s, 9600, 0, null, 1, null}},
            ReadState::Failed);
        row("device with a parent component",
            {{u"entrance"_s, u"serial"_s, u"/dev/../tmp/x"_s, 9600, 0, null, 1, null}}, ReadState::Failed);
        // 4800 is not an accepted speed.
        row("speed 4800", {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 4800, 0, null, 1, null}},
            ReadState::Failed);
        row("speed as words", {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, u"fast"_s, 0, null, 1, null}},
            ReadState::Failed);
        // Bus addresses run from 0 to 126: 127 and -1 fail, and 126 is accepted by
        // serviceChecksBeforeWriting.
        row("bus address 127", {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 127, null, 1, null}},
            ReadState::Failed);
        row("negative bus address", {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, -1, null, 1, null}},
            ReadState::Failed);
        // A stored key equal to kInstallKeyHex is refused on read as well as on write.
        row("the install key stored",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, kInstallKeyHex, 1, null}},
            ReadState::Failed);
        row("an all-zero key stored",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, u"00000000000000000000000000000000"_s, 1,
              null}},
            ReadState::Failed);
        // A key must have exactly 32 hex digits; 31 fail.
        row("a key one digit short",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex.left(31), 1, null}},
            ReadState::Failed);
        // securechannel must be 0 or 1; 2 and text both fail.
        row("securechannel 2", {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, null, 2, null}},
            ReadState::Failed);
        row("securechannel yes",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, null, u"yes"_s, null}},
            ReadState::Failed);
        row("unknown card rule",
            {{u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, null, 1, u"wiegand34"_s}},
            ReadState::Failed);
        // Two rows for one gate fail rather than one of them being picked.
        row("two rows for the gate",
            {{u"entrance"_s, u"serial"_s, u"/dev/ttyACM0"_s, 9600, 0, null, 1, null},
             {u"entrance"_s, u"serial"_s, u"/dev/ttyACM1"_s, 9600, 0, null, 1, null}},
            ReadState::Failed);
        // A row for a gate that is not known makes the entrance read fail too, so the table is
        // judged as a whole.
        row("a row for an unknown gate",
            {{u"side"_s, u"serial"_s, u"/dev/ttyACM0"_s, 9600, 0, null, 1, null}}, ReadState::Failed);
    }
    // Builds the older table, inserts the row's data and reads the entrance.
    void storedRows()
    {
        QFETCH(QList<QVariantList>, rows);
        QFETCH(ReadState, state);
        QFETCH(GateReaderSettings, entrance);
        QVERIFY(createTable(*m_databases));
        for (const QVariantList& row : rows)
            QVERIFY(addRow(*m_databases, row));
        const auto read = m_databases->service.loadGateReader(Gate::Entrance);
        QCOMPARE(read.state, state);
        if (state == ReadState::Failed) {
            // The station never guesses: a reader it cannot read is shown red, and says why.
            QVERIFY2(read.error.contains(u"entrance"_s), qPrintable(read.error));
            // The error must not contain any key spelling used in the data, compared without
            // regard to case.
            for (const QString& key : {kKeyHex, kInstallKeyHex, kKeyHex.left(31), kKeyHex.toLower()})
                QVERIFY2(!read.error.contains(key, Qt::CaseInsensitive), qPrintable(read.error));
            // Loading both gates must fail with the same text as the single-gate read.
            const auto both = m_databases->service.loadReaderKinds();
            QVERIFY(both.failed());
            QCOMPARE(both.error, read.error);
            return;
        }
        // Reached for Row and NoRow. For NoRow the expected value is the default-constructed
        // settings.
        QVERIFY(sameSettings(read.values, entrance));
    }

    // A table from before identities were recorded reads as "not recorded" and gains the columns at
    // its next write; the identity and a pending key then come back as written.
    void anOlderTableGainsTheIdentityColumns()
    {
        // The row is written into the eight-column table, so the identity columns do not exist
        // yet.
        QVERIFY(createTable(*m_databases));
        QVERIFY(addRow(*m_databases,
                       {u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex, 1, QVariant()}));
        auto read = m_databases->service.loadGateReader(Gate::Entrance);
        QVERIFY2(read.hasRow(), qPrintable(read.error));
        // Missing columns read as no uid, no serial (an empty optional) and no pending key.
        QVERIFY(read.values.readerUid.isEmpty());
        QVERIFY(!read.values.readerSerial);
        QVERIFY(read.values.pendingSecureKey.isEmpty());

        GateReaderSettings settings = read.values;
        settings.readerUid = QByteArray::fromHex("0A1B2C0101000050");
        // 4294967295 is the largest quint32, so the stored serial must keep the whole unsigned
        // 32-bit range.
        settings.readerSerial = 4294967295u;
        settings.pendingSecureKey = QByteArray::fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
        QString error;
        // This write has to add the missing columns before it can store the identity and the
        // pending key.
        QVERIFY2(m_databases->service.updateGateReader(Gate::Entrance, settings, &error) ==
                     GateReaderUpdate::Saved,
                 qPrintable(error));
        read = m_databases->service.loadGateReader(Gate::Entrance);
        QVERIFY2(read.hasRow(), qPrintable(read.error));
        QCOMPARE(read.values.readerUid, settings.readerUid);
        QCOMPARE(read.values.readerSerial, settings.readerSerial);
        QCOMPARE(read.values.pendingSecureKey, settings.pendingSecureKey);
        QCOMPARE(read.values.secureKey, settings.secureKey);

        // A key set by hand may be another reader's: its identity is learned again, the pending key goes.
        QVERIFY(m_databases->service.updateGateReaderKey(Gate::Entrance,
                                                         u"F0E1D2C3B4A5968778695A4B3C2D1E0F"_s,
                                                         &error) == GateReaderUpdate::Saved);
        // Setting the key by hand clears the uid, the serial and the pending key together.
        read = m_databases->service.loadGateReader(Gate::Entrance);
        QVERIFY(read.values.readerUid.isEmpty());
        QVERIFY(!read.values.readerSerial);
        QVERIFY(read.values.pendingSecureKey.isEmpty());
    }

    // What the station learns at a link is stored only over the row it was learned from.
    void learnedAtTheLink_data()
    {
        // taken says whether the reader accepted the pending key. pairedMeanwhile says whether a
        // newer pending key was stored before settling.
        QTest::addColumn<bool>("taken");
        QTest::addColumn<bool>("pairedMeanwhile");
        QTest::newRow("the pending key was taken") << true << false;
        QTest::newRow("the pending key was never taken") << false << false;
        QTest::newRow("paired again meanwhile") << true << true;
    }
    // settlePendingKey acts only while the stored pending key is still the one passed in. Traced:
    // taken and not re-paired gives secureKey = pending; not taken keeps kKeyHex. Both clear the
    // pending key. Re-paired returns Unusable and keeps kKeyHex with the newer pending key.
    void learnedAtTheLink()
    {
        QFETCH(bool, taken);
        QFETCH(bool, pairedMeanwhile);
        const QByteArray pending = QByteArray::fromHex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
        const QByteArray other = QByteArray::fromHex("F0E1D2C3B4A5968778695A4B3C2D1E0F");
        GateReaderSettings settings = osdp(u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex);
        settings.pendingSecureKey = pending;
        QVERIFY(m_databases->service.updateGateReader(Gate::Exit, settings) == GateReaderUpdate::Saved);
        if (pairedMeanwhile) {
            settings.pendingSecureKey = other;
            QVERIFY(m_databases->service.updateGateReader(Gate::Exit, settings) == GateReaderUpdate::Saved);
        }
        QString error;
        const GateReaderUpdate settled =
            m_databases->service.settlePendingKey(Gate::Exit, pending, taken, &error);
        QCOMPARE(settled, pairedMeanwhile ? GateReaderUpdate::Unusable : GateReaderUpdate::Saved);
        const GateReaderSettings read = m_databases->service.loadGateReader(Gate::Exit).values;
        QCOMPARE(read.secureKey,
                 taken && !pairedMeanwhile ? pending : QByteArray::fromHex(kKeyHex.toLatin1()));
        QCOMPARE(read.pendingSecureKey, pairedMeanwhile ? other : QByteArray());

        // The first identity recorded for the exit is saved as it is given.
        const QByteArray uid = QByteArray::fromHex("1122334455667788");
        QVERIFY(m_databases->service.recordReaderIdentity(Gate::Exit, uid, 4242, &error) ==
                GateReaderUpdate::Saved);
        QCOMPARE(m_databases->service.loadGateReader(Gate::Exit).values.readerUid, uid);
        QCOMPARE(m_databases->service.loadGateReader(Gate::Exit).values.readerSerial,
                 std::optional<quint32>(4242));
        // Another identity recorded meanwhile (paired again) is not overwritten by a stale link.
        QCOMPARE(m_databases->service.recordReaderIdentity(
                     Gate::Exit, QByteArray::fromHex("0102030405060708"), 1, &error),
                 GateReaderUpdate::Unusable);
        QCOMPARE(m_databases->service.loadGateReader(Gate::Exit).values.readerUid, uid);
    }

    void writeReplacesTheGatesRowOnly()
    {
        // The by-id path shows that a device deeper than /dev/ is accepted.
        const GateReaderSettings exit = serialLine(u"/dev/serial/by-id/usb-reader-if00"_s, 57600);
        const GateReaderSettings first = osdp(u"/dev/ttyUSB0"_s, 9600, 3, kKeyHex);
        // The second entrance write changes every field and leaves out the key, so a row merged
        // from the two writes would not compare equal.
        const GateReaderSettings second = osdp(u"/dev/ttyUSB1"_s, 115200, 126, {}, false, CardRule::RawBits);
        QString error;
        QVERIFY2(SettingsStore::writeGateReader(m_databases->cnSettings(), Gate::Exit, exit, &error),
                 qPrintable(error));
        QVERIFY(SettingsStore::writeGateReader(m_databases->cnSettings(), Gate::Entrance, first, &error));
        QVERIFY(SettingsStore::writeGateReader(m_databases->cnSettings(), Gate::Entrance, second, &error));
        // Two rows show that the second entrance write replaced the first rather than being added
        // beside it.
        QCOMPARE(rowCount(*m_databases), 2);
        const auto kinds = SettingsStore::readReaderKinds(m_databases->cnSettings());
        QVERIFY(kinds.hasRow());
        QVERIFY(sameSettings(kinds.values.entrance, second));
        QVERIFY(sameSettings(kinds.values.exit, exit));
        // The network readers' own table is another one and stays as it was.
        const auto readers = SettingsStore::readReaders(m_databases->cnSettings());
        QCOMPARE(readers.values.IPaddressentrance, u"127.0.0.11"_s);
        QCOMPARE(readers.values.commkeyexit, u"2"_s);
    }

    void aFailingWriteLeavesTheRowAsItWas()
    {
        // The starting row, which must survive the failed write unchanged.
        const GateReaderSettings stored = osdp(u"/dev/ttyUSB0"_s, 9600, 3, kKeyHex);
        QString error;
        QVERIFY(SettingsStore::writeGateReader(m_databases->cnSettings(), Gate::Entrance, stored, &error));
        // A trigger that refuses inserts stands for a database that fails mid-write, after the delete.
        QVERIFY(exec(*m_databases,
                     u"create trigger refuse before insert on readerkinds begin select raise(abort, 'disk "
                     u"full'); end"_s));
        // The error carries the database's own message from the trigger.
        QVERIFY(!SettingsStore::writeGateReader(m_databases->cnSettings(), Gate::Entrance,
                                                serialLine(u"/dev/ttyACM0"_s), &error));
        QVERIFY2(error.contains(u"disk full"_s), qPrintable(error));
        // One row, equal to the stored one, shows that the delete was undone along with the
        // refused insert.
        QVERIFY(sameSettings(m_databases->service.loadGateReader(Gate::Entrance).values, stored));
        QCOMPARE(rowCount(*m_databases), 1);
    }

    // errorPart is a fragment the refusal message must contain. It is empty for rows that save.
    void serviceChecksBeforeWriting_data()
    {
        QTest::addColumn<GateReaderSettings>("settings");
        QTest::addColumn<GateReaderUpdate>("update");
        QTest::addColumn<QString>("errorPart");
        const auto row = [](const char* name, const GateReaderSettings& s, GateReaderUpdate update,
                            const QString& part = {}) { QTest::newRow(name) << s << update << part; };
        // The default-constructed settings are a network reader and save as they are.
        row("network", GateReaderSettings{}, GateReaderUpdate::Saved);
        row("osdp", osdp(u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex), GateReaderUpdate::Saved);
        // 126 is the highest accepted bus address, and an OSDP reader may have no key.
        row("osdp at 126 without a key", osdp(u"/dev/ttyUSB0"_s, 115200, 126), GateReaderUpdate::Saved);
        row("serial by id", serialLine(u"/dev/serial/by-id/usb-x-if00"_s), GateReaderUpdate::Saved);
        row("osdp without a device", osdp({}, 9600, 0), GateReaderUpdate::Unusable, u"No device"_s);
        row("relative device", serialLine(u"ttyACM0"_s), GateReaderUpdate::Unusable, u"absolute"_s);
        // A line break in the device is refused, and the message names it as a control character.
        row("device with a line break", serialLine(u"/dev/ttyACM0\nkind=x"_s), GateReaderUpdate::Unusable,
            u"control character"_s);
        row("speed 4800", serialLine(u"/dev/ttyACM0"_s, 4800), GateReaderUpdate::Unusable, u"4800"_s);
        row("bus address 127", osdp(u"/dev/ttyUSB0"_s, 9600, 127), GateReaderUpdate::Unusable, u"127"_s);
        row("the install key", osdp(u"/dev/ttyUSB0"_s, 9600, 0, kInstallKeyHex), GateReaderUpdate::Unusable,
            u"install key"_s);
        // 30 hex digits make a 15-byte key, and the message asks for 32 hex digits.
        row("a key of 15 bytes", osdp(u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex.left(30)),
            GateReaderUpdate::Unusable, u"32 hex digits"_s);
    }
    // Every case writes the exit gate of a fresh file, so a refusal must leave the exit read at
    // NoRow.
    void serviceChecksBeforeWriting()
    {
        QFETCH(GateReaderSettings, settings);
        QFETCH(GateReaderUpdate, update);
        QFETCH(QString, errorPart);
        QString error;
        QCOMPARE(m_databases->service.updateGateReader(Gate::Exit, settings, &error), update);
        const auto read = m_databases->service.loadGateReader(Gate::Exit);
        if (update == GateReaderUpdate::Saved) {
            QVERIFY(read.hasRow());
            QVERIFY(sameSettings(read.values, settings));
            return;
        }
        QVERIFY2(error.contains(errorPart), qPrintable(error));
        // A refusal must not repeat the key's hex in any case. Rows without a key pass this check
        // at once.
        QVERIFY(!error.contains(QString::fromLatin1(settings.secureKey.toHex()), Qt::CaseInsensitive) ||
                settings.secureKey.isEmpty());
        QCOMPARE(read.state, ReadState::NoRow);
    }

    // Changing where the reader is keeps its key and Secure Channel choice; the key and the choice
    // are changed on their own, and a key refused is never repeated.
    void keyAndPlaceChangeSeparately()
    {
        QString error;
        // A place is the kind, device, speed, bus address and card rule. The key and the Secure
        // Channel choice are set by their own calls.
        QCOMPARE(m_databases->service.updateGateReaderPlace(Gate::Entrance, osdp(u"/dev/ttyUSB0"_s, 9600, 0),
                                                            &error),
                 GateReaderUpdate::Saved);
        QCOMPARE(m_databases->service.updateGateReaderKey(Gate::Entrance, kKeyHex, &error),
                 GateReaderUpdate::Saved);
        QCOMPARE(m_databases->service.updateSecureChannel(Gate::Entrance, false, &error),
                 GateReaderUpdate::Saved);
        // This call passes no key and Secure Channel on, yet the read back keeps kKeyHex and off,
        // so a place change leaves both alone.
        QCOMPARE(m_databases->service.updateGateReaderPlace(
                     Gate::Entrance, osdp(u"/dev/ttyUSB1"_s, 19200, 7, {}, true, CardRule::RawBits), &error),
                 GateReaderUpdate::Saved);
        const auto read = m_databases->service.loadGateReader(Gate::Entrance);
        QVERIFY(
            sameSettings(read.values, osdp(u"/dev/ttyUSB1"_s, 19200, 7, kKeyHex, false, CardRule::RawBits)));

        // The refused keys are the install key, 31 digits, 33 digits, and lower case with a
        // trailing space. The space shows that the key is not trimmed before checking.
        for (const QString& refused :
             QStringList{kInstallKeyHex, kKeyHex.left(31), kKeyHex + u"0"_s, kKeyHex.toLower() + u" "_s}) {
            error.clear();
            QCOMPARE(m_databases->service.updateGateReaderKey(Gate::Entrance, refused, &error),
                     GateReaderUpdate::Unusable);
            QVERIFY(!error.isEmpty());
            // The error must not contain the typed key, even without its blank.
            QVERIFY2(!error.contains(refused.trimmed(), Qt::CaseInsensitive), qPrintable(error));
        }
        // After all the refusals the key is still the one set earlier.
        QCOMPARE(m_databases->service.loadGateReader(Gate::Entrance).values.secureKey,
                 QByteArray::fromHex(kKeyHex.toLatin1()));
    }

    // Over a row that cannot be read, the key and the Secure Channel choice are unknown: they are not
    // changed on their own, and a new place replaces the row without the key.
    void anUnreadableRowIsReplacedNotGuessed()
    {
        QVERIFY(createTable(*m_databases));
        // securechannel 7 makes this row unreadable while its key column holds a valid key.
        QVERIFY(
            addRow(*m_databases, {u"entrance"_s, u"osdp"_s, u"/dev/ttyUSB0"_s, 9600, 0, kKeyHex, 7, null()}));
        QString error;
        // Changing only the channel or only the key over an unreadable row returns Unreadable and
        // leaves the row failing to read.
        QCOMPARE(m_databases->service.updateSecureChannel(Gate::Entrance, true, &error),
                 GateReaderUpdate::Unreadable);
        QCOMPARE(m_databases->service.updateGateReaderKey(Gate::Entrance, kKeyHex, &error),
                 GateReaderUpdate::Unreadable);
        QVERIFY(!error.contains(kKeyHex, Qt::CaseInsensitive));
        QVERIFY(m_databases->service.loadGateReader(Gate::Entrance).failed());
        // A new place replaces the whole row. The result says the key was dropped, and the row
        // read back has no key.
        QCOMPARE(
            m_databases->service.updateGateReaderPlace(Gate::Entrance, serialLine(u"/dev/ttyACM0"_s), &error),
            GateReaderUpdate::SavedKeyDropped);
        const auto read = m_databases->service.loadGateReader(Gate::Entrance);
        QVERIFY(read.hasRow());
        QVERIFY(sameSettings(read.values, serialLine(u"/dev/ttyACM0"_s)));
    }

private:
    // A null QVariant, which addRow stores as SQL null.
    static QVariant null() { return {}; }
};

QTEST_GUILESS_MAIN(TestReaderKinds)
#include "tst_readerkinds.moc"
