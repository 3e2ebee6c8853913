#pragma once

#include "values/GateReaderSettings.h"

#include <QByteArray>
#include <QString>
#include <optional>

// What counts as a reader address and a communication key: one rule each for the station, the
// settings dialogs and the settings tool, so a value one of them accepts is never refused by another.
namespace corvane::ValueRules {

enum class AddressProblem
{
    None,
    NotDottedDecimal, // not four dot-separated fields of 1 to 3 ASCII digits
    LeadingZero,      // "010": some programs read it as octal 8, others as ten
    AboveTwoFiftyFive,
    NotOneDevice, // 0.0.0.0 or 255.255.255.255: no reader can have it
};

// A dotted IPv4 address in its plain form: four decimal fields 0-255 without leading zeros. Blanks
// around the text are ignored (a stored value keeps them). Host names, short forms ("127.1"), octal
// and hexadecimal fields are refused. The wildcard and broadcast addresses pass: a listening socket
// may want them.
std::optional<quint32> ipv4Value(const QString& text, AddressProblem* problem = nullptr);

// As ipv4Value, without the two addresses that never name one device (0.0.0.0, 255.255.255.255):
// the rule for a reader's and the central server's address.
std::optional<quint32> deviceAddressValue(const QString& text, AddressProblem* problem = nullptr);

// One sentence for the operator saying why `text` is not a device address; empty when it is one.
QString deviceAddressProblemText(const QString& text);

// A stored communication key as the 32-bit integer handed to a reader; nullopt when it is none.
// Blanks around it are ignored (the text is stored as typed), then an optional sign and 1 to 10
// ASCII digits whose value fits a signed 32-bit integer. "+5", " 12 " and "007" are keys; "12.0",
// "1,234", "0x10", "1e3", an empty text and anything out of range are not.
std::optional<qint32> commKeyValue(const QString& text);

// What a key must be, for the operator; never repeats the key itself, which is a secret.
QString commKeyRuleText();

// Why a central server setting cannot be carried to the ODBC driver; empty when it can. The server,
// the database and the login may not hold braces, semicolons or control characters, with which a
// value could end its field and add driver attributes of its own. The password is carried braced, so
// only what FreeTDS does not read back inside braces is refused: a closing brace, and control
// characters. (That the server must be a device address is checked when it is stored.)
enum class CentralField
{
    Server,
    Database,
    Login,
    Password,
};
QString centralValueProblemText(CentralField field, const QString& value);

// The names a gate, a reader kind and a card rule have in School.db and on the settings tool's
// command line: "entrance"/"exit", "network"/"osdp"/"serial", "wiegand26-card"/
// "wiegand26-facility-card"/"raw-bits". Exact, lower case.
std::optional<Gate> gateValue(const QString& name);
QString gateName(Gate gate);
std::optional<GateReaderSettings::Kind> readerKindValue(const QString& name);
QString readerKindName(GateReaderSettings::Kind kind);
std::optional<GateReaderSettings::CardRule> cardRuleValue(const QString& name);
QString cardRuleName(GateReaderSettings::CardRule rule);
QString cardRuleNamesText();

// Why `path` cannot name a reader's tty; empty when it can. It must be absolute, at most 255 bytes,
// without control characters and without ".." components (a settings file naming
// /dev/../etc/something is refused rather than followed). Symbolic links such as
// /dev/serial/by-id/... are fine: they are what keeps a USB adapter's name across replugging.
QString ttyPathProblemText(const QString& path);

// The line speeds a reader may use: 9600, 19200, 38400, 57600 and 115200. The text form is the
// number's ASCII digits, without leading zeros or anything around them.
bool isSerialSpeed(int speed);
std::optional<int> serialSpeedValue(const QString& text);
QString serialSpeedRuleText();

// An OSDP bus address: 0 to 126 (127 is the broadcast address, no reader's own). The text form is 1
// to 3 ASCII digits without leading zeros.
bool isBusAddress(int address);
std::optional<int> busAddressValue(const QString& text);
QString busAddressRuleText();

// A reader's Secure Channel key: exactly 32 hex digits (either case), 16 bytes. The well-known install
// key 30 31 32 ... 3F, which every reader fresh from the box knows, is never a stored key, nor is a key
// of one byte repeated (all zeros, a reader's or a person's placeholder). The rule text never repeats a
// key.
std::optional<QByteArray> secureKeyValue(const QString& hexText);
bool isInstallKey(const QByteArray& key);
bool isOneRepeatedByte(const QByteArray& key);
QString secureKeyHex(const QByteArray& key);
QString secureKeyRuleText();

// A reader's recorded identity: its client UID, 16 hex digits (8 bytes), and its serial number, 0 to
// 4294967295 in decimal digits without leading zeros.
std::optional<QByteArray> readerUidValue(const QString& hexText);
QString readerUidHex(const QByteArray& uid);
QString readerUidRuleText();
std::optional<quint32> readerSerialValue(const QString& text);
QString readerSerialRuleText();

} // namespace corvane::ValueRules
