#include "journal/Journal.h"

#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace corvane::journal {

Q_LOGGING_CATEGORY(readers, "corvane.readers")
Q_LOGGING_CATEGORY(central, "corvane.central")
Q_LOGGING_CATEGORY(probe, "corvane.probe")
Q_LOGGING_CATEGORY(settings, "corvane.settings")
Q_LOGGING_CATEGORY(display, "corvane.display")
Q_LOGGING_CATEGORY(monitoring, "corvane.monitoring")

namespace {

constexpr char kJournaldSocket[] = "/run/systemd/journal/socket";

// The fields of the status change being told on this thread, read by the sink.
thread_local const Fields* t_fields = nullptr;

QtMessageHandler g_previous = nullptr;
QByteArray g_socketPath;
int g_socket = -1;

int priorityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return 7;
    case QtInfoMsg:
        return 6;
    case QtWarningMsg:
        return 4;
    case QtCriticalMsg:
        return 3;
    case QtFatalMsg:
        return 2;
    }
    return 6;
}

// journald's native format: NAME=value lines; a value holding a line break goes as the name, a
// line break, its length in 64-bit little endian and the value.
void appendField(QByteArray& datagram, const char* name, const QByteArray& value)
{
    datagram += name;
    if (!value.contains('\n')) {
        datagram += '=' + value + '\n';
        return;
    }
    datagram += '\n';
    quint64 size = quint64(value.size());
    for (int i = 0; i < 8; ++i) {
        datagram += char(size & 0xff);
        size >>= 8;
    }
    datagram += value + '\n';
}

bool sendNative(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (g_socket < 0) {
        g_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (g_socket < 0)
            return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(g_socketPath.size()) >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, g_socketPath.constData(), size_t(g_socketPath.size()));

    QByteArray datagram;
    appendField(datagram, "MESSAGE", qFormatLogMessage(type, context, message).toUtf8());
    appendField(datagram, "PRIORITY", QByteArray::number(priorityOf(type)));
    appendField(datagram, "SYSLOG_IDENTIFIER", QByteArray(program_invocation_short_name));
    appendField(datagram, "CORVANE_CATEGORY", QByteArray(context.category));
    if (const Fields* fields = t_fields) {
        if (fields->messageId)
            appendField(datagram, "MESSAGE_ID", QByteArray(fields->messageId));
        if (fields->gate)
            appendField(datagram, "CORVANE_GATE", QByteArray(fields->gate));
        if (!fields->reason.isEmpty())
            appendField(datagram, "CORVANE_REASON", fields->reason.toUtf8());
    }
    // Never waits: a journald that lags behind gets the text on standard error instead.
    const ssize_t sent =
        ::sendto(g_socket, datagram.constData(), size_t(datagram.size()), MSG_NOSIGNAL | MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    return sent == datagram.size();
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    const bool ours = context.category && std::strncmp(context.category, "corvane.", 8) == 0;
    if (ours && !g_socketPath.isEmpty() && sendNative(type, context, message))
        return;
    if (g_previous)
        g_previous(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

void install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_previous = qInstallMessageHandler(&handle);
}

// systemd names the journal stream it gave the service as device:inode; standard error is the
// journal only when it is that very stream (a program started from the service's shell may have
// inherited the variable with another standard error).
bool standardErrorIsJournal()
{
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    struct stat error
    {
    };
    if (stream.isEmpty() || ::fstat(STDERR_FILENO, &error) != 0)
        return false;
    return stream ==
           QByteArray::number(quint64(error.st_dev)) + ':' + QByteArray::number(quint64(error.st_ino));
}

} // namespace

void installMessagePattern()
{
    qSetMessagePattern(
        QStringLiteral("%{time yyyy-MM-dd HH:mm:ss.zzz} %{category} "
                       "%{if-debug}debug%{endif}%{if-info}info%{endif}%{if-warning}warning%{endif}"
                       "%{if-critical}critical%{endif}%{if-fatal}fatal%{endif}: %{message}"));
}

FieldsScope::FieldsScope(const Fields& fields) : m_fields(fields), m_outer(std::exchange(t_fields, &m_fields))
{
}

FieldsScope::~FieldsScope()
{
    t_fields = m_outer;
}

void tell(const QLoggingCategory& (*category)(), QtMsgType type, const Fields& fields, const QString& text)
{
    const FieldsScope scope(fields);
    switch (type) {
    case QtDebugMsg:
        qCDebug(category, "%s", qUtf8Printable(text));
        break;
    case QtInfoMsg:
        qCInfo(category, "%s", qUtf8Printable(text));
        break;
    case QtWarningMsg:
        qCWarning(category, "%s", qUtf8Printable(text));
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        qCCritical(category, "%s", qUtf8Printable(text));
        break;
    }
}

void installJournalSink()
{
    if (!standardErrorIsJournal() || !QFile::exists(QString::fromLatin1(kJournaldSocket)))
        return;
    g_socketPath = kJournaldSocket;
    install();
}

void setNativeSocketForTesting(const QString& path)
{
    g_socketPath = QFile::encodeName(path);
    install();
}

} // namespace corvane::journal
