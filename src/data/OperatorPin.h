#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

// The operator PIN in front of the settings commands and Exit. Only a salted scrypt hash is ever
// stored, as one line of text that carries its own cost, so the cost can be raised later without a
// conversion: "scrypt$N$r$p$<salt, base64>$<hash, base64>".
namespace corvane::OperatorPin {

// What a new PIN needs. A PIN stored when four digits were enough is still checked.
constexpr int kMinimumDigits = 6;
constexpr int kMinimumStoredDigits = 4;
constexpr int kMaximumDigits = 12;

// Empty when `pin` is 6 to 12 of the digits 0-9 and nothing else; otherwise one sentence for the
// operator, which never repeats what was typed.
QString pinProblemText(const QString& pin);

struct Cost
{
    quint64 n = quint64(1) << 15;
    quint32 r = 8;
    quint32 p = 1;
    quint64 memoryBytes() const { return 128 * quint64(r) * n; }
    bool operator==(const Cost&) const = default;
};

struct StoredHash
{
    Cost cost;
    QByteArray salt;
    QByteArray hash;
};

// The stored text for `pin` with a fresh random salt; nullopt when the PIN breaks the rules for a new
// one or the
// system could not give random bytes or the memory scrypt needs.
std::optional<QString> hashPin(const QString& pin, const Cost& cost = {});

// Reads the stored text back; nullopt for anything that is not exactly that form within the limits
// below (a tampered cost must not make the station allocate gigabytes).
std::optional<StoredHash> parse(const QString& stored);

enum class Check
{
    Right,
    Wrong,
    Unreadable, // the stored text is no hash this station can check: never taken for "no PIN"
};
Check check(const QString& pin, const QString& stored);

} // namespace corvane::OperatorPin
