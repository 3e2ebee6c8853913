/*
 * Reads and writes the station's settings in an SQLite file through Qt SQL: the central server
 * row, the reader rows of each gate, the central security choice, and the operator PIN with its
 * lock count. SettingsConnection opens the file under a unique Qt connection name after refusing
 * links and anything that is not a file. The readers and writers below take that connection and
 * check that it is open before use. Reads go through readFirstRow or a scan and come back as a
 * SettingsRead whose state says row, no row or failed, and a missing optional table reads as no
 * row. Writes run in a transaction that rolls back on any failed statement, and older files gain
 * missing columns at their next write.
 */
#include "data/SettingsStore.h"

#include "data/ServerCertificate.h"
#include "values/ValueRules.h"

#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUuid>
#include <QVariant>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

// A missing column and an SQL NULL both give a null QString, the same as empty text to callers
// that test isEmpty.
QString columnText(const QSqlRecord& record, const QString& name)
{
    const int index = record.indexOf(name); // QSqlRecord matches names without regard to case
    if (index < 0)
        return {};
    const QVariant value = record.value(index);
    return value.isNull() ? QString() : value.toString();
}

// Only the first row is read and any further rows are ignored. `fill` runs only when there is a
// row.
template <typename Row, typename Fill>
SettingsRead<Row> readFirstRow(const SettingsConnection& connection, const QString& table, Fill fill)
{
    SettingsRead<Row> result;
    if (!connection.isOpen()) {
        result.error = u"The settings database is not open."_s;
        return result;
    }
    // Forward-only, since the rows are read once, in order.
    QSqlQuery query(connection.database());
    query.setForwardOnly(true);
    if (!query.exec(u"select * from "_s + table)) {
        result.error = query.lastError().text();
        // The driver's "no such table" is one failure among several (a damaged or locked file
        // fails the same statement); ask the file's own catalogue which one this is.
        QSqlQuery catalogue(connection.database());
        catalogue.prepare(
            u"select count(*) from sqlite_master where type = 'table' and name = ? collate nocase"_s);
        catalogue.addBindValue(table);
        // Only a count of exactly zero swaps in the missing-table text. readCentralSecurity,
        // readOperatorPin and readPinLock compare against that text word for word to turn a
        // missing table into NoRow. If the catalogue query fails too, the driver's text stays.
        if (catalogue.exec() && catalogue.next() && catalogue.value(0).toInt() == 0)
            result.error = u"it has no %1 table"_s.arg(table);
        return result;
    }
    if (!query.next()) {
        result.state = SettingsRead<Row>::State::NoRow;
        return result;
    }
    fill(query.record(), result.values);
    result.state = SettingsRead<Row>::State::Row;
    return result;
}

// Ends a transaction whose statements all ran: a commit that fails is rolled back and reported.
template <typename Fail> bool commitOrRollBack(QSqlDatabase& db, const Fail& fail)
{
    // The rollback after a failed commit ends the transaction, so the connection can start the
    // next one.
    if (!db.commit()) {
        const QString why = db.lastError().text();
        db.rollback();
        return fail(why);
    }
    return true;
}

// Writes the values into every row of the table, or inserts one row when the table has none, so a
// single-row table is handled whether or not its row exists yet. `values` are bound in the order
// of `columns`. For example, an empty readers table gets 0 rows from the update, so one row is
// inserted with these columns and the rest left NULL.
bool writeAllRows(const SettingsConnection& connection, const QString& table, const QStringList& columns,
                  const QStringList& values, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!connection.isOpen())
        return fail(u"The settings database is not open."_s);
    // Copies of QSqlDatabase share one connection, so the queries made on `db` run inside this
    // transaction.
    QSqlDatabase db = connection.database();
    if (!db.transaction())
        return fail(db.lastError().text());

    QStringList assignments;
    for (const QString& column : columns)
        assignments << column + u" = ?"_s;
    QSqlQuery update(db);
    update.prepare(u"update "_s + table + u" set "_s + assignments.join(u", "_s));
    for (const QString& value : values)
        update.addBindValue(value);
    if (!update.exec()) {
        const QString why = update.lastError().text();
        db.rollback();
        return fail(why);
    }
    // No row was changed: the table has no row yet.
    if (update.numRowsAffected() == 0) {
        QSqlQuery insert(db);
        const QStringList marks(columns.size(), u"?"_s);
        insert.prepare(u"insert into "_s + table + u" ("_s + columns.join(u", "_s) + u") values ("_s +
                       marks.join(u", "_s) + u")"_s);
        for (const QString& value : values)
            insert.addBindValue(value);
        if (!insert.exec()) {
            const QString why = insert.lastError().text();
            db.rollback();
            return fail(why);
        }
    }
    return commitOrRollBack(db, fail);
}

// One SQL text and the values bound to it, in order.
struct Statement
{
    QString sql;
    QStringList values;
};

// All statements run in one transaction. The first failure rolls everything back and its driver
// text is reported.
bool runInTransaction(const SettingsConnection& connection, const QList<Statement>& statements,
                      QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!connection.isOpen())
        return fail(u"The settings database is not open."_s);
    QSqlDatabase db = connection.database();
    if (!db.transaction())
        return fail(db.lastError().text());
    for (const Statement& statement : statements) {
        QSqlQuery query(db);
        query.prepare(statement.sql);
        for (const QString& value : statement.values)
            query.addBindValue(value);
        if (!query.exec()) {
            const QString why = query.lastError().text();
            db.rollback();
            return fail(why);
        }
    }
    return commitOrRollBack(db, fail);
}

const QString kPinTable = u"operatorpin"_s;
// In the order writeOperatorPin and writePinLock bind them.
const QStringList kPinLockColumns = {u"shortpin"_s, u"wrongpins"_s, u"lockstep"_s, u"lockeduntil"_s};
// Bound in this order by writeServer and createSettingsFile.
const QStringList kServerColumns = {u"servername"_s, u"serverdatabase"_s, u"serveruid"_s, u"serverpwd"_s};
// Bound in this order by writeCentralSecurity, which also adds any of them missing from an older
// file, as text.
const QStringList kSecurityColumns = {u"encryption"_s, u"cafile"_s, u"pinnedcert"_s, u"uncheckedaccepted"_s};
const QString kCreateSecurityTable =
    u"create table if not exists centralsecurity (encryption text, cafile text, "
    u"pinnedcert text, uncheckedaccepted text)"_s;

// The table's column names in lower case: empty when there is no such table, nullopt when the file
// cannot say.
std::optional<QStringList> columnNames(const QSqlDatabase& db, const QString& table, QString* error)
{
    QSqlQuery info(db);
    // table_info gives one result row per column, with the name in field 1. A table that does not
    // exist yields no rows and so an empty list.
    if (!info.exec(u"pragma table_info("_s + table + u")"_s)) {
        if (error)
            *error = info.lastError().text();
        return std::nullopt;
    }
    QStringList names;
    while (info.next())
        names << info.value(1).toString().toLower();
    return names;
}

// Settings files made before a column existed get it added; their rows keep their values. Each of
// `columns` is a name and its type ("pinnedcert text"); one statement for each the table lacks.
QStringList addColumnStatements(const QString& table, const QStringList& have, const QStringList& columns)
{
    // Only the first word of each entry is compared, lower-cased, against `have`. For example,
    // "readeruid text" is skipped when the table has readeruid; otherwise it becomes "alter table
    // readerkinds add column readeruid text".
    QStringList statements;
    for (const QString& column : columns) {
        if (!have.contains(column.section(u' ', 0, 0).toLower()))
            statements << u"alter table "_s + table + u" add column "_s + column;
    }
    return statements;
}

// Entrance pair first, then exit pair; writeReader picks one pair by position.
const QStringList kReaderColumns = {u"IPaddressentrance"_s, u"commkeyentrance"_s, u"IPaddressexit"_s,
                                    u"commkeyexit"_s};

const QString kReaderKindsTable = u"readerkinds"_s;
const QString kCreateReaderKindsTable =
    u"create table if not exists readerkinds (gate text, kind text, device text, speed integer, "
    u"busaddress integer, sckey text, securechannel integer, cardrule text, readeruid text, "
    u"readerserial integer, sckeypending text)"_s;
// Columns added after the table first shipped: a file without them gets them at its next write.
const QStringList kReaderKindsLaterColumns = {u"readeruid text"_s, u"readerserial integer"_s,
                                              u"sckeypending text"_s};

// The name matches without regard to case, as SQLite table names do. On failure `error` gets the
// driver's text and `exists` is left untouched. `error` is written without a null check, so
// callers must pass one.
bool tableExists(const SettingsConnection& connection, const QString& table, bool* exists, QString* error)
{
    QSqlQuery catalogue(connection.database());
    catalogue.prepare(
        u"select count(*) from sqlite_master where type = 'table' and name = ? collate nocase"_s);
    catalogue.addBindValue(table);
    if (!catalogue.exec() || !catalogue.next()) {
        *error = catalogue.lastError().text();
        return false;
    }
    *exists = catalogue.value(0).toInt() > 0;
    return true;
}

// Reads one row's values into `settings`; the reason names the column, never a key's value.
bool fillGateReader(const QSqlRecord& record, GateReaderSettings* settings, QString* why)
{
    auto refuse = [why](const QString& text) {
        *why = text;
        return false;
    };
    // Tells a NULL or missing column apart from a stored value, so absent optional columns keep
    // the values `settings` already holds.
    auto present = [&record](const QString& column) {
        const int index = record.indexOf(column);
        return index >= 0 && !record.value(index).isNull();
    };
    const QString kindText = columnText(record, u"kind"_s);
    // Quoted cell values are cut to 40 characters to keep the message short.
    const auto kind = ValueRules::readerKindValue(kindText);
    if (!kind)
        return refuse(u"its kind \"%1\" is not network, osdp or serial"_s.arg(kindText.left(40)));
    settings->kind = *kind;
    settings->device = columnText(record, u"device"_s);
    // The device path is checked for every kind except a network reader with no device. A network
    // reader that does name a device must pass the check too.
    if (settings->kind != GateReaderSettings::Kind::Network || !settings->device.isEmpty()) {
        const QString problem = ValueRules::ttyPathProblemText(settings->device);
        if (!problem.isEmpty())
            return refuse(problem);
    }
    if (present(u"speed"_s)) {
        const auto speed = ValueRules::serialSpeedValue(columnText(record, u"speed"_s));
        if (!speed)
            return refuse(u"its speed is not %1"_s.arg(ValueRules::serialSpeedRuleText()));
        settings->speed = *speed;
    }
    if (present(u"busaddress"_s)) {
        const auto address = ValueRules::busAddressValue(columnText(record, u"busaddress"_s));
        if (!address)
            return refuse(u"its bus address is not %1"_s.arg(ValueRules::busAddressRuleText()));
        settings->busAddress = *address;
    }
    // An empty column is no key; anything else must follow the key rule.
    auto readKey = [&](const QString& column, const QString& what, QByteArray* into) {
        const QString text = columnText(record, column);
        if (text.isEmpty())
            return true;
        const auto key = ValueRules::secureKeyValue(text);
        if (!key)
            return refuse(u"its %1 is not %2"_s.arg(what, ValueRules::secureKeyRuleText()));
        *into = *key;
        return true;
    };
    // Both keys follow the same rule. The first one that fails stops the read, and the message
    // names which key it was.
    if (!readKey(u"sckey"_s, u"Secure Channel key"_s, &settings->secureKey) ||
        !readKey(u"sckeypending"_s, u"pending Secure Channel key"_s, &settings->pendingSecureKey))
        return false;
    const QString uidText = columnText(record, u"readeruid"_s);
    if (!uidText.isEmpty()) {
        const auto uid = ValueRules::readerUidValue(uidText);
        if (!uid)
            return refuse(
                u"its reader UID \"%1\" is not %2"_s.arg(uidText.left(40), ValueRules::readerUidRuleText()));
        settings->readerUid = *uid;
    }
    if (present(u"readerserial"_s)) {
        const QString serialText = columnText(record, u"readerserial"_s);
        const auto serial = ValueRules::readerSerialValue(serialText);
        if (!serial)
            return refuse(u"its reader serial number \"%1\" is not %2"_s.arg(
                serialText.left(40), ValueRules::readerSerialRuleText()));
        settings->readerSerial = *serial;
    }
    if (present(u"securechannel"_s)) {
        const QString on = columnText(record, u"securechannel"_s);
        // Only the exact text 1 or 0 is taken.
        if (on != u"1"_s && on != u"0"_s)
            return refuse(u"its securechannel is not 1 or 0"_s);
        settings->secureChannel = on == u"1"_s;
    }
    if (present(u"cardrule"_s)) {
        const QString ruleText = columnText(record, u"cardrule"_s);
        const auto rule = ValueRules::cardRuleValue(ruleText);
        if (!rule)
            return refuse(
                u"its card rule \"%1\" is not %2"_s.arg(ruleText.left(40), ValueRules::cardRuleNamesText()));
        settings->cardRule = *rule;
    }
    return true;
}

} // namespace

// Releases the Qt connection, so its name does not stay in Qt's connection list.
SettingsConnection::~SettingsConnection()
{
    release();
}

// Any earlier connection is released first, so a failed open leaves this object closed. The checks
// run in this order: a link, a missing path, anything that is not a regular file. After them, a
// probe open with O_NOFOLLOW gives the system's own reason when the file cannot be read, and
// catches a link put in place after the first check.
bool SettingsConnection::open(const QString& filePath, QString* error)
{
    release();
    const QFileInfo info(filePath);
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // The settings are read only from a file in the folder itself: whoever may write the folder
    // could otherwise point whoever opens it (root running the settings tool) at a file elsewhere.
    if (info.isSymLink())
        return fail(u"The settings file %1 in the folder %2 is a symbolic link (to %3): refused, it was not "
                    u"opened and was left as it is."_s.arg(info.fileName(), info.absolutePath(),
                                                           info.symLinkTarget()));
    if (!info.exists())
        return fail(u"The settings file %1 does not exist in the folder %2."_s.arg(info.fileName(),
                                                                                   info.absolutePath()));
    if (!info.isFile())
        return fail(u"The settings file %1 in the folder %2 cannot be read: it is not a file."_s.arg(
            info.fileName(), info.absolutePath()));
    // SQLite only says "unable to open database file"; the file system says why.
    const int probe =
        ::open(QFile::encodeName(info.absoluteFilePath()).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (probe < 0) {
        if (errno == ELOOP)
            return fail(
                u"The settings file %1 in the folder %2 is a symbolic link: refused, it was not opened "
                u"and was left as it is."_s.arg(info.fileName(), info.absolutePath()));
        const QString why = QString::fromLocal8Bit(std::strerror(errno));
        return fail(u"The settings file %1 in the folder %2 cannot be read: %3."_s.arg(
            info.fileName(), info.absolutePath(), why));
    }
    // Tightened on the descriptor just opened, never by name, so that no link swapped in meanwhile is
    // followed.
    struct stat opened
    {
    };
    // Only a file owned by the calling user with any group or other permission bit set (mode 0644,
    // for example) is narrowed to 0600.
    if (::fstat(probe, &opened) == 0 && opened.st_uid == ::getuid() && (opened.st_mode & 077))
        ::fchmod(probe, S_IRUSR | S_IWUSR);
    ::close(probe);

    // A fresh name for each open, so two SettingsConnection objects, or createSettingsFile, never
    // share one entry in Qt's connection list.
    m_name = u"cnSettings-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, m_name);
    db.setDatabaseName(info.absoluteFilePath());
    if (!db.open()) {
        const QString why = db.lastError().text();
        // Release removes the half-made connection, so isOpen stays false.
        release();
        return fail(u"The settings file %1 in the folder %2 cannot be opened: %3"_s.arg(
            info.fileName(), info.absolutePath(), why));
    }
    return true;
}

bool SettingsConnection::isOpen() const
{
    // Passing false never reopens a closed connection. An empty name means no connection was made,
    // or it has been released.
    return !m_name.isEmpty() && QSqlDatabase::database(m_name, false).isOpen();
}

void SettingsConnection::release()
{
    if (m_name.isEmpty())
        return;
    {
        // The handle lives only inside this block, because Qt's removeDatabase expects no
        // QSqlDatabase copy to be left in use.
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
    m_name.clear();
}

QSqlDatabase SettingsConnection::database() const
{
    return QSqlDatabase::database(m_name, false);
}

namespace SettingsStore {

// First MSServer row; any column that is missing reads as empty text.
SettingsRead<ServerSettings> readServer(const SettingsConnection& connection)
{
    return readFirstRow<ServerSettings>(connection, u"MSServer"_s,
                                        [](const QSqlRecord& record, ServerSettings& row) {
                                            row.servername = columnText(record, u"servername"_s);
                                            row.serverdatabase = columnText(record, u"serverdatabase"_s);
                                            row.serveruid = columnText(record, u"serveruid"_s);
                                            row.serverpwd = columnText(record, u"serverpwd"_s);
                                        });
}

SettingsRead<ReaderSettings> readReaders(const SettingsConnection& connection)
{
    return readFirstRow<ReaderSettings>(
        connection, u"readers"_s, [](const QSqlRecord& record, ReaderSettings& row) {
            row.IPaddressentrance = columnText(record, u"IPaddressentrance"_s);
            row.commkeyentrance = columnText(record, u"commkeyentrance"_s);
            row.IPaddressexit = columnText(record, u"IPaddressexit"_s);
            row.commkeyexit = columnText(record, u"commkeyexit"_s);
        });
}

// Updates every MSServer row, or inserts one when the table is empty.
bool writeServer(const SettingsConnection& connection, const ServerSettings& settings, QString* error)
{
    return writeAllRows(
        connection, u"MSServer"_s, kServerColumns,
        {settings.servername, settings.serverdatabase, settings.serveruid, settings.serverpwd}, error);
}

// A missing table or row reads as NoRow. Whenever there is no row, a failed read included,
// `values` is the default choice, so callers may use it without checking.
SettingsRead<CentralSecurity> readCentralSecurity(const SettingsConnection& connection)
{
    auto read = readFirstRow<CentralSecurity>(
        connection, u"centralsecurity"_s, [](const QSqlRecord& record, CentralSecurity& row) {
            // Anything but an explicit "off" keeps the login encrypted.
            row.encryption =
                columnText(record, u"encryption"_s).trimmed().compare(u"off"_s, Qt::CaseInsensitive) == 0
                    ? CentralSecurity::Encryption::Off
                    : CentralSecurity::Encryption::Required;
            row.cafile = columnText(record, u"cafile"_s).trimmed();
            // The PEM text is kept as Latin-1 bytes.
            row.pinnedCertificate = columnText(record, u"pinnedcert"_s).trimmed().toLatin1();
            // Only the exact word yes, after trimming, counts as accepted.
            row.uncheckedAccepted = columnText(record, u"uncheckedaccepted"_s).trimmed() == u"yes"_s;
        });
    if (read.failed() && read.error == u"it has no centralsecurity table"_s) {
        read.state = SettingsRead<CentralSecurity>::State::NoRow;
        read.error.clear();
    }
    if (!read.hasRow())
        read.values = CentralSecurity{};
    return read;
}

// Makes sure the table exists with all four columns before writing, so a file made before this
// table or one of its columns gains them while its rows keep their values. When the connection is
// closed this step is skipped, and writeAllRows reports the closed database.
bool writeCentralSecurity(const SettingsConnection& connection, const CentralSecurity& security,
                          QString* error)
{
    if (connection.isOpen()) {
        QSqlQuery create(connection.database());
        QString why;
        if (!create.exec(kCreateSecurityTable)) {
            why = create.lastError().text();
        } else if (const auto have = columnNames(connection.database(), u"centralsecurity"_s, &why)) {
            QStringList typed;
            for (const QString& column : kSecurityColumns)
                typed << column + u" text"_s;
            for (const QString& statement : addColumnStatements(u"centralsecurity"_s, *have, typed)) {
                QSqlQuery alter(connection.database());
                if (!alter.exec(statement)) {
                    why = alter.lastError().text();
                    break;
                }
            }
        }
        if (!why.isEmpty()) {
            if (error)
                *error = why;
            return false;
        }
    }
    // Stored as the words off or required; an unaccepted unchecked certificate is stored as empty
    // text.
    const QString encryption =
        security.encryption == CentralSecurity::Encryption::Off ? u"off"_s : u"required"_s;
    return writeAllRows(connection, u"centralsecurity"_s, kSecurityColumns,
                        {encryption, security.cafile, QString::fromLatin1(security.pinnedCertificate),
                         security.uncheckedAccepted ? u"yes"_s : QString()},
                        error);
}

// A missing table means no PIN: NoRow with no error. Any other failure keeps its text.
SettingsRead<QString> readOperatorPin(const SettingsConnection& connection)
{
    auto read = readFirstRow<QString>(connection, kPinTable, [](const QSqlRecord& record, QString& row) {
        row = columnText(record, u"pinhash"_s);
    });
    if (read.failed() && read.error == u"it has no %1 table"_s.arg(kPinTable)) {
        read.state = SettingsRead<QString>::State::NoRow;
        read.error.clear();
    }
    return read;
}

// The three statements share one transaction. The new table is pinhash as text followed by
// shortpin, wrongpins, lockstep and lockeduntil as integers. Its lock columns start at zero, so
// setting a PIN also ends any count and lock, and shortPin is stored as 1 or 0.
bool writeOperatorPin(const SettingsConnection& connection, const QString& pinHash, QString* error,
                      bool shortPin)
{
    // Dropped and made again, so that a table someone damaged by hand is reset too.
    return runInTransaction(connection,
                            {{u"drop table if exists "_s + kPinTable, {}},
                             {u"create table "_s + kPinTable + u" (pinhash text, "_s +
                                  kPinLockColumns.join(u" integer, "_s) + u" integer)"_s,
                              {}},
                             {u"insert into "_s + kPinTable + u" (pinhash, "_s +
                                  kPinLockColumns.join(u", "_s) + u") values (?, ?, 0, 0, 0)"_s,
                              {pinHash, shortPin ? u"1"_s : u"0"_s}}},
                            error);
}

SettingsRead<PinLockRow> readPinLock(const SettingsConnection& connection)
{
    auto read =
        readFirstRow<PinLockRow>(connection, kPinTable, [](const QSqlRecord& record, PinLockRow& row) {
            // Whatever is no plain number in range reads as nothing, never as a longer lock.
            auto number = [&record](const QString& column, qint64 maximum) -> std::optional<qint64> {
                const QString text = columnText(record, column).trimmed();
                bool ok = false;
                const qint64 value = text.toLongLong(&ok);
                if (!ok || value < 0 || value > maximum)
                    return std::nullopt;
                return value;
            };
            // Counts and steps above 1000, negative values and non-numbers all read as 0. The lock
            // end may be at most half the qint64 range. shortPin is set only from 0 or 1 and is
            // left untouched otherwise.
            row.wrongInARow = int(number(u"wrongpins"_s, 1000).value_or(0));
            row.lockStep = int(number(u"lockstep"_s, 1000).value_or(0));
            row.lockedUntilMs = number(u"lockeduntil"_s, std::numeric_limits<qint64>::max() / 2).value_or(0);
            if (const auto shortPin = number(u"shortpin"_s, 1))
                row.shortPin = *shortPin == 1;
        });
    if (read.failed() && read.error == u"it has no %1 table"_s.arg(kPinTable)) {
        read.state = SettingsRead<PinLockRow>::State::NoRow;
        read.error.clear();
    }
    return read;
}

// Writes the lock fields into every row of the PIN table inside one transaction. The table's
// columns are listed first, in the same transaction. When there is no table, the call rolls back
// and reports success; a file made before the lock columns gains them. An unknown shortPin is
// stored as NULL.
bool writePinLock(const SettingsConnection& connection, const PinLockRow& row, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!connection.isOpen())
        return fail(u"The settings database is not open."_s);
    QSqlDatabase db = connection.database();
    if (!db.transaction())
        return fail(db.lastError().text());
    auto failAndRollBack = [&](const QSqlQuery& query) {
        const QString why = query.lastError().text();
        db.rollback();
        return fail(why);
    };
    QString why;
    const auto present = columnNames(db, kPinTable, &why);
    if (!present) {
        db.rollback();
        return fail(why);
    }
    // No table: the PIN was cleared, so there is nothing to count against.
    if (present->isEmpty()) {
        db.rollback();
        return true;
    }
    QStringList typed;
    for (const QString& column : kPinLockColumns)
        typed << column + u" integer"_s;
    for (const QString& statement : addColumnStatements(kPinTable, *present, typed)) {
        QSqlQuery add(db);
        if (!add.exec(statement))
            return failAndRollBack(add);
    }
    QSqlQuery update(db);
    update.prepare(u"update "_s + kPinTable + u" set "_s + kPinLockColumns.join(u" = ?, "_s) + u" = ?"_s);
    // Bound in the order of kPinLockColumns: shortpin, wrongpins, lockstep, lockeduntil.
    update.addBindValue(row.shortPin ? QVariant(int(*row.shortPin)) : QVariant(QMetaType(QMetaType::Int)));
    update.addBindValue(row.wrongInARow);
    update.addBindValue(row.lockStep);
    update.addBindValue(row.lockedUntilMs);
    if (!update.exec())
        return failAndRollBack(update);
    return commitOrRollBack(db, fail);
}

// Returns success at once when the table is absent. Otherwise it deletes the rows but keeps the
// table, so readOperatorPin then sees NoRow and writePinLock updates nothing. If the catalogue
// query fails, the call goes on to the delete, whose own error is reported.
bool clearOperatorPin(const SettingsConnection& connection, QString* error)
{
    if (connection.isOpen()) {
        QSqlQuery catalogue(connection.database());
        catalogue.prepare(
            u"select count(*) from sqlite_master where type = 'table' and name = ? collate nocase"_s);
        catalogue.addBindValue(kPinTable);
        if (catalogue.exec() && catalogue.next() && catalogue.value(0).toInt() == 0)
            return true;
    }
    return runInTransaction(connection, {{u"delete from "_s + kPinTable, {}}}, error);
}

// Updates all four readers columns, or inserts one row when the table is empty.
bool writeReaders(const SettingsConnection& connection, const ReaderSettings& settings, QString* error)
{
    return writeAllRows(
        connection, u"readers"_s, kReaderColumns,
        {settings.IPaddressentrance, settings.commkeyentrance, settings.IPaddressexit, settings.commkeyexit},
        error);
}

// Scans every readerkinds row, so a row with an unknown gate name fails the read for either gate;
// only rows for `gate` are filled. A missing table gives NoRow and two rows for the gate give a
// failure. Every failure resets `values` to the defaults and names the gate in its message.
SettingsRead<GateReaderSettings> readGateReader(const SettingsConnection& connection, Gate gate)
{
    using Read = SettingsRead<GateReaderSettings>;
    Read result;
    const QString gateName = ValueRules::gateName(gate);
    auto failed = [&](const QString& why) {
        result.state = Read::State::Failed;
        result.values = GateReaderSettings{};
        result.error =
            u"The %1 reader's row in the table readerkinds cannot be read: %2."_s.arg(gateName, why);
        return result;
    };
    if (!connection.isOpen()) {
        result.error = u"The settings database is not open."_s;
        return result;
    }
    bool exists = false;
    QString why;
    if (!tableExists(connection, kReaderKindsTable, &exists, &why))
        return failed(why);
    // Set before the scan, so that a table with no matching row answers NoRow.
    result.state = Read::State::NoRow;
    if (!exists)
        return result;
    QSqlQuery query(connection.database());
    query.setForwardOnly(true);
    if (!query.exec(u"select * from "_s + kReaderKindsTable))
        return failed(query.lastError().text());
    while (query.next()) {
        const QSqlRecord record = query.record();
        const QString rowGate = columnText(record, u"gate"_s);
        const auto named = ValueRules::gateValue(rowGate);
        if (!named)
            return failed(
                u"a row names the gate \"%1\", which is neither entrance nor exit"_s.arg(rowGate.left(40)));
        if (*named != gate)
            continue;
        // A second row for the same gate is refused rather than one of the two picked.
        if (result.state == Read::State::Row)
            return failed(u"the gate has more than one row"_s);
        if (!fillGateReader(record, &result.values, &why))
            return failed(why);
        result.state = Read::State::Row;
    }
    return result;
}

// Reads both gates. A failure at either fails the whole read with that gate's message, entrance
// checked first. The state is Row when at least one gate has a row; a gate without one keeps
// default values.
SettingsRead<GateReaderKinds> readReaderKinds(const SettingsConnection& connection)
{
    SettingsRead<GateReaderKinds> result;
    const auto entrance = readGateReader(connection, Gate::Entrance);
    const auto exit = readGateReader(connection, Gate::Exit);
    for (const auto* gate : {&entrance, &exit}) {
        if (gate->failed()) {
            result.error = gate->error;
            return result;
        }
    }
    result.values.entrance = entrance.values;
    result.values.exit = exit.values;
    result.state = entrance.hasRow() || exit.hasRow() ? SettingsRead<GateReaderKinds>::State::Row
                                                      : SettingsRead<GateReaderKinds>::State::NoRow;
    return result;
}

// Replaces the gate's row in one transaction: create the table if it is missing, add the later
// columns to an older table, delete the gate's old row, and insert the new one. Columns are added
// only to a table that already has columns, since the create statement carries all of them; when
// the columns cannot be listed, nothing is added. Empty keys and an empty reader UID are bound as
// empty QStrings, which fillGateReader reads back as none.
bool writeGateReader(const SettingsConnection& connection, Gate gate, const GateReaderSettings& settings,
                     QString* error)
{
    const QString gateName = ValueRules::gateName(gate);
    QList<Statement> statements{{kCreateReaderKindsTable, {}}};
    if (connection.isOpen()) {
        if (const auto have = columnNames(connection.database(), kReaderKindsTable, nullptr);
            have && !have->isEmpty()) {
            for (const QString& statement :
                 addColumnStatements(kReaderKindsTable, *have, kReaderKindsLaterColumns))
                statements.append({statement, {}});
        }
    }
    auto hexOrNull = [](const QByteArray& key) {
        return key.isEmpty() ? QString() : ValueRules::secureKeyHex(key);
    };
    statements.append({u"delete from "_s + kReaderKindsTable + u" where gate = ?"_s, {gateName}});
    statements.append(
        {u"insert into "_s + kReaderKindsTable +
             u" (gate, kind, device, speed, busaddress, sckey, securechannel, cardrule, readeruid, "
             u"readerserial, "
             u"sckeypending) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"_s,
         {gateName, ValueRules::readerKindName(settings.kind), settings.device,
          QString::number(settings.speed), QString::number(settings.busAddress),
          hexOrNull(settings.secureKey), settings.secureChannel ? u"1"_s : u"0"_s,
          ValueRules::cardRuleName(settings.cardRule),
          settings.readerUid.isEmpty() ? QString() : ValueRules::readerUidHex(settings.readerUid),
          settings.readerSerial ? QString::number(*settings.readerSerial) : QString(),
          hexOrNull(settings.pendingSecureKey)}});
    return runInTransaction(connection, statements, error);
}

bool writeReader(const SettingsConnection& connection, Gate gate, const QString& address, const QString& key,
                 QString* error)
{
    // Exit takes the last two columns (IPaddressexit, commkeyexit) and entrance the first two. The
    // update leaves the other gate's values as they are; on an empty table, the inserted row holds
    // only this gate's pair.
    const QStringList columns = gate == Gate::Exit ? kReaderColumns.mid(2) : kReaderColumns.mid(0, 2);
    return writeAllRows(connection, u"readers"_s, columns, {address, key}, error);
}

// Makes a new settings file with the MSServer, readers and centralsecurity tables, plus one server
// row and one readers row when these are given. The file is created with O_EXCL and owner-only
// mode before SQLite touches it. After SQLite has closed it, the path is looked up again without
// following links and must still be the same device and inode. Once a step fails, no later
// statement runs.
bool createSettingsFile(const QString& filePath, const std::optional<ServerSettings>& server,
                        const std::optional<ReaderSettings>& readers, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    // Made here and now, owner-only from the start: an existing file or a link in its place is refused.
    const int fd = ::open(QFile::encodeName(filePath).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat made
    {
    };
    const bool described = ::fstat(fd, &made) == 0;
    ::close(fd);
    if (!described)
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    // A unique connection name for this one use. It is removed below, once the block holding the
    // handle has ended.
    const QString name = u"create-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QSQLITE"_s, name);
        db.setDatabaseName(filePath);
        if (!db.open()) {
            ok = fail(db.lastError().text());
        } else {
            QSqlQuery query(db);
            const QStringList statements = {
                u"create table MSServer (servername text, serverdatabase text, serveruid text, serverpwd text)"_s,
                u"create table readers (IPaddressentrance text, commkeyentrance text, IPaddressexit text, "
                u"commkeyexit text)"_s,
                kCreateSecurityTable};
            for (const QString& statement : statements) {
                if (ok && !query.exec(statement))
                    ok = fail(query.lastError().text());
            }
            // Binds four placeholders; both tables it fills have four columns.
            auto insert = [&](const QString& table, const QStringList& columns, const QStringList& values) {
                QSqlQuery row(db);
                row.prepare(u"insert into "_s + table + u" ("_s + columns.join(u", "_s) +
                            u") values (?, ?, ?, ?)"_s);
                for (const QString& value : values)
                    row.addBindValue(value);
                if (!row.exec())
                    ok = fail(row.lastError().text());
            };
            if (ok && server)
                insert(u"MSServer"_s, kServerColumns,
                       {server->servername, server->serverdatabase, server->serveruid, server->serverpwd});
            if (ok && readers)
                insert(u"readers"_s, kReaderColumns,
                       {readers->IPaddressentrance, readers->commkeyentrance, readers->IPaddressexit,
                        readers->commkeyexit});
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    struct stat now
    {
    };
    if (ok && (::lstat(QFile::encodeName(filePath).constData(), &now) != 0 || now.st_dev != made.st_dev ||
               now.st_ino != made.st_ino))
        return fail(u"%1 was replaced while it was being made."_s.arg(filePath));
    return ok;
}

} // namespace SettingsStore
// Empty when nothing is pinned or the stored PEM cannot be read as a certificate.
// checkServerCertificate treats an empty value as nothing pinned yet.
QString CentralSecurity::pinnedFingerprint() const
{
    if (!pinsCertificate())
        return {};
    const auto certificate = ServerCertificate::fromPem(pinnedCertificate);
    return certificate ? certificate->fingerprint() : QString();
}

} // namespace corvane
