#pragma once

#include "values/GateReaderSettings.h"
#include "values/SettingsRecords.h"

#include <QSqlDatabase>
#include <QString>
#include <optional>

namespace corvane {

struct ServerSettings
{
    QString servername;
    QString serverdatabase;
    QString serveruid;
    QString serverpwd;
};

// How the login to the central server is protected. Without a stored row the login must be
// encrypted; only an administrator's explicit choice, journaled at every connection, switches that off.
struct CentralSecurity
{
    enum class Encryption
    {
        Required,
        Off,
    };
    Encryption encryption = Encryption::Required;
    // With a CA file the server's certificate must be signed by it and name the server's address
    // (the driver checks the name against the address it dials, the only name the station stores).
    // The file is the station's own copy in its folder.
    QString cafile;
    // The one certificate (PEM) the administrator confirmed: the station logs in to no other server.
    QByteArray pinnedCertificate;
    // The administrator chose to log in without checking the server (`set-certificate none`). A
    // station upgraded from before pinning has neither a pin nor this choice, and so keeps logging
    // in unchecked until someone pins, saying so at every connection.
    bool uncheckedAccepted = false;

    // Trusting one certificate replaces a CA file or an accepted unchecked server.
    void pin(const QByteArray& pem)
    {
        pinnedCertificate = pem;
        cafile.clear();
        uncheckedAccepted = false;
    }

    bool checksCertificate() const { return !cafile.isEmpty() || pinsCertificate(); }
    bool pinsCertificate() const { return !pinnedCertificate.isEmpty(); }
    // The pinned certificate's fingerprint; empty without a pin or when the stored text is no certificate.
    QString pinnedFingerprint() const;
};

// The settings database: an SQLite file only its owner may read, since it holds the server password.
class SettingsConnection
{
public:
    ~SettingsConnection();

    // Replaces the connection with a new one on `filePath`. A missing file is an error: it is never
    // created here, so a wrong folder cannot pass for an empty configuration.
    bool open(const QString& filePath, QString* error);
    bool isOpen() const;
    void release();
    QSqlDatabase database() const;

private:
    QString m_name;
};

namespace SettingsStore {

// "select * from MSServer" / "select * from readers": the first row; null columns read as empty text.
SettingsRead<ServerSettings> readServer(const SettingsConnection& connection);
SettingsRead<ReaderSettings> readReaders(const SettingsConnection& connection);

// "select * from centralsecurity": the stored choice, or the defaults when the table or its row is
// missing (settings files made before it existed).
SettingsRead<CentralSecurity> readCentralSecurity(const SettingsConnection& connection);
bool writeCentralSecurity(const SettingsConnection& connection, const CentralSecurity& security,
                          QString* error);

// "select * from operatorpin": the stored hash text (data/OperatorPin.h). No table or no row is
// NoRow; a null or missing pinhash column reads as an empty text, which no check accepts.
SettingsRead<QString> readOperatorPin(const SettingsConnection& connection);
// Replaces whatever the table held (any rows, any columns) by the one row with `pinHash`, with no
// wrong PINs and no lock.
bool writeOperatorPin(const SettingsConnection& connection, const QString& pinHash, QString* error,
                      bool shortPin = false);
// Removes every row; a file without the table is left as it is.
bool clearOperatorPin(const SettingsConnection& connection, QString* error);

// What the operatorpin row keeps beside the hash, so that a restart of the station gives no fresh
// guesses. Files written before these columns existed read as no wrong PINs, no lock, and a PIN of
// unknown length.
struct PinLockRow
{
    int wrongInARow = 0;
    int lockStep = 0;             // locks since the last right PIN; each one lasts twice the one before
    qint64 lockedUntilMs = 0;     // wall-clock milliseconds since the epoch; 0 when not locked
    std::optional<bool> shortPin; // fewer digits than a new PIN needs; unknown for an older row
    bool operator==(const PinLockRow&) const = default;
};
SettingsRead<PinLockRow> readPinLock(const SettingsConnection& connection);
// Writes the values into the row, adding the columns an older file lacks. A table without a row
// (the PIN cleared meanwhile) is left as it is.
bool writePinLock(const SettingsConnection& connection, const PinLockRow& row, QString* error);

// Writes the four values into every row, or inserts the row when the table has none. On failure the
// stored rows stay as they were and `error` says why (never with the values themselves).
bool writeServer(const SettingsConnection& connection, const ServerSettings& settings, QString* error);
bool writeReaders(const SettingsConnection& connection, const ReaderSettings& settings, QString* error);
// As writeReaders for one gate's address and key; the other gate's two columns stay as they are in
// every row (a row added to an empty table leaves them null).
bool writeReader(const SettingsConnection& connection, Gate gate, const QString& address, const QString& key,
                 QString* error);

// "select * from readerkinds": one row per gate (`gate` 'entrance'/'exit', `kind` 'network'/'osdp'/
// 'serial', `device`, `speed`, `busaddress`, `sckey` 32 hex digits or empty, `securechannel` 1/0,
// `cardrule`). No table, or no row for a gate, is a network reader (NoRow); a null column takes the
// default. A row that cannot be read as written by writeGateReader (an unknown value, a second row
// for the gate, a row naming no known gate) fails with a reason that never holds the key.
SettingsRead<GateReaderSettings> readGateReader(const SettingsConnection& connection, Gate gate);
// Both gates; Row when either has a row, Failed (the reason naming the gate) when either fails.
SettingsRead<GateReaderKinds> readReaderKinds(const SettingsConnection& connection);
// Replaces the gate's row (creating the table in a file made before it existed), in one transaction.
// The values are stored as given: the settings service checks them first.
bool writeGateReader(const SettingsConnection& connection, Gate gate, const GateReaderSettings& settings,
                     QString* error);

// Creates a settings file readable by its owner only, with both tables and the given rows.
bool createSettingsFile(const QString& filePath, const std::optional<ServerSettings>& server,
                        const std::optional<ReaderSettings>& readers, QString* error);

} // namespace SettingsStore
} // namespace corvane
