#pragma once

#include <QLoggingCategory>
#include <QString>

// What the station tells its journal (standard error): changes of a status and why, never a
// password, a key or a connection string, and nothing while all stays as it was.
namespace corvane::journal {

Q_DECLARE_LOGGING_CATEGORY(readers)
Q_DECLARE_LOGGING_CATEGORY(central)
Q_DECLARE_LOGGING_CATEGORY(probe)
Q_DECLARE_LOGGING_CATEGORY(settings)
Q_DECLARE_LOGGING_CATEGORY(display)
Q_DECLARE_LOGGING_CATEGORY(monitoring)

// Timestamp, category and level before every message, for a journal read without systemd's own.
void installMessagePattern();

// One id per kind of message, for `journalctl MESSAGE_ID=...`; never changed once released.
namespace MessageId {
inline constexpr char kReaderLinked[] = "158ee8583660437e902e47d6d4d6acab";
inline constexpr char kReaderNotLinked[] = "6d3247bd0b994cc7aadadb15d3a44e3f";
inline constexpr char kCentralConnected[] = "77523f704c874e64b61369a5f9371acd";
inline constexpr char kCentralNotConnected[] = "0bb66229d3aa436e8a0ac7d404c20a10";
inline constexpr char kMetricsWritten[] = "8b7d45a92afe4a6f9a0495b9c728628e";
inline constexpr char kMetricsNotWritten[] = "f50db5e3f9d44066b35abfe9b7c808a8";
} // namespace MessageId

// What journald keeps beside a status change's text, so that `journalctl CORVANE_GATE=exit` or
// `journalctl CORVANE_REASON=link-lost` finds it.
struct Fields
{
    const char* messageId = nullptr;
    const char* gate = nullptr; // "entrance", "exit", or none for the central database
    QString reason;             // one word for why: "linked", "link-lost", "probe-silent", ...
};

// The messages told on this thread while it lives carry the fields.
class FieldsScope
{
public:
    explicit FieldsScope(const Fields& fields);
    ~FieldsScope();
    FieldsScope(const FieldsScope&) = delete;
    FieldsScope& operator=(const FieldsScope&) = delete;

private:
    Fields m_fields;
    const Fields* m_outer;
};

// Tells a status change through `category` like any message; where the journal is journald, the
// fields go with it.
void tell(const QLoggingCategory& (*category)(), QtMsgType type, const Fields& fields, const QString& text);

// Where standard error is journald's (the station runs under a systemd unit), the corvane.*
// messages go to journald's own socket instead, with their fields, the priority of their level and
// the same text; otherwise, or when that socket does not take them, to standard error as before.
void installJournalSink();
// Sends to this datagram socket instead, whatever standard error is; an empty path stops sending.
void setNativeSocketForTesting(const QString& path);

} // namespace corvane::journal
