#include "support/CentralServer.h"

#include "data/DBConnection.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QtDebug>
#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane::test {
namespace {

QString findPostgresBin()
{
    const QDir root(u"/usr/lib/postgresql"_s);
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (auto it = versions.crbegin(); it != versions.crend(); ++it) {
        const QString bin = root.filePath(*it + u"/bin"_s);
        if (QFile::exists(bin + u"/pg_ctl"_s))
            return bin;
    }
    return {};
}

QString pickAddress()
{
    // Each test process gets its own loopback address, so clusters of parallel tests never meet.
    const qint64 pid = QCoreApplication::applicationPid();
    return u"127.0.%1.%2"_s.arg(100 + (pid / 250) % 100).arg(2 + pid % 250);
}

} // namespace

bool installOdbcConfiguration(QString* error, OdbcDriver which)
{
    static QTemporaryDir folder;
    if (!folder.isValid()) {
        *error = u"cannot create a folder for the ODBC configuration"_s;
        return false;
    }
    const bool freeTds = which == OdbcDriver::FreeTds;
    const QString driver = freeTds ? u"/usr/lib/x86_64-linux-gnu/odbc/libtdsodbc.so"_s
                                   : u"/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so"_s;
    if (!QFile::exists(driver)) {
        *error =
            (freeTds ? u"FreeTDS (tdsodbc) is not installed (%1)"_s : u"psqlODBC is not installed (%1)"_s)
                .arg(driver);
        return false;
    }
    QFile ini(folder.filePath(u"odbcinst.ini"_s));
    if (!ini.open(QIODevice::WriteOnly))
        return false;
    ini.write(
        freeTds
            ? "[SQL Server]\nDescription=FreeTDS speaking TDS to corvane-tds-server in tests\nDriver="
            : "[SQL Server]\nDescription=PostgreSQL standing in for the central server in tests\nDriver=");
    ini.write(driver.toUtf8());
    ini.write("\n");
    if (freeTds) // as the package registers it
        ini.write("TDS_Version=7.4\nPort=1433\nEncryption=request\n");
    ini.close();
    if (freeTds) {
        QFile conf(folder.filePath(u"freetds.conf"_s));
        if (!conf.open(QIODevice::WriteOnly))
            return false;
        conf.write("[global]\n\ttds version = 7.4\n\tport = 1433\n\tencryption = request\n");
        conf.close();
        qputenv("FREETDSCONF", conf.fileName().toUtf8());
    }
    QFile odbc(folder.filePath(u"odbc.ini"_s));
    odbc.open(QIODevice::WriteOnly);
    odbc.close();
    qputenv("ODBCSYSINI", folder.path().toUtf8());
    qputenv("ODBCINI", folder.filePath(u"odbc.ini"_s).toUtf8());
    return true;
}

bool CentralServer::overTds()
{
    return qEnvironmentVariable("CORVANE_CENTRAL_DRIVER") == u"freetds"_s;
}

QStringList CentralServer::tdsLines()
{
    return m_tds ? m_tds->lines() : QStringList();
}

bool CentralServer::restartTds(const QStringList& extra)
{
    if (!m_overTds || !m_running)
        return false;
    m_tds = std::make_unique<TdsServer>();
    m_localTds.reset();
    return m_tds->start(m_address, 1433, m_address, extra + tdsCertificateArguments());
}

QStringList CentralServer::tdsCertificateArguments() const
{
    return {u"--write-certificate"_s, m_folder->filePath(u"tds-certificate.pem"_s)};
}

QByteArray CentralServer::tdsCertificate() const
{
    if (!m_overTds || !m_folder)
        return {};
    QFile file(m_folder->filePath(u"tds-certificate.pem"_s));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool CentralServer::pinTdsCertificate(const SettingsConnection& settings) const
{
    if (!m_overTds)
        return true;
    const QByteArray pem = tdsCertificate();
    if (pem.isEmpty())
        return false;
    CentralSecurity security;
    security.pinnedCertificate = pem;
    QString error;
    if (!SettingsStore::writeCentralSecurity(settings, security, &error)) {
        qWarning("%s", qPrintable(error));
        return false;
    }
    return true;
}

CentralServer::CentralServer() = default;

CentralServer::~CentralServer()
{
    resume();
    releaseLock();
    stop();
}

bool CentralServer::runAsServer(const QStringList& command, QString* output) const
{
    QProcess process;
    // The server's tools complain on stderr when they cannot enter the caller's folder (a build tree
    // under /root is closed to the postgres user); such a line must never be read as a result.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (m_folder && m_folder->isValid())
        process.setWorkingDirectory(m_folder->path());
    if (::getuid() == 0)
        process.start(u"runuser"_s, QStringList{u"-u"_s, u"postgres"_s, u"--"_s} + command);
    else
        process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    const QString text = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
    if (output)
        *output = text;
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning().noquote() << "command failed:" << command.join(u' ') << "\n" << text << errors;
        return false;
    }
    return true;
}

bool CentralServer::start(QString* error)
{
    m_binDir = findPostgresBin();
    if (m_binDir.isEmpty()) {
        *error = u"PostgreSQL server binaries are not installed"_s;
        return false;
    }
    if (!installOdbcConfiguration(error, m_overTds ? OdbcDriver::FreeTds : OdbcDriver::PostgreSql))
        return false;
    if (m_overTds && !QFile::exists(TdsServer::programPath())) {
        *error = u"the TDS test server is not built: "_s + TdsServer::programPath();
        return false;
    }
    m_folder = std::make_unique<QTemporaryDir>(QDir::tempPath() + u"/corvane-pg-XXXXXX"_s);
    if (!m_folder->isValid()) {
        *error = u"cannot create the cluster folder"_s;
        return false;
    }
    if (::getuid() == 0 && QProcess::execute(u"chown"_s, {u"postgres:postgres"_s, m_folder->path()}) != 0) {
        *error = u"cannot hand the cluster folder to the postgres user"_s;
        return false;
    }
    m_address = pickAddress();
    const QString data = m_folder->filePath(u"data"_s);
    QFile passwordFile(m_folder->filePath(u"pw"_s));
    passwordFile.open(QIODevice::WriteOnly);
    passwordFile.write("unused\n");
    passwordFile.close();
    if (::getuid() == 0)
        QProcess::execute(u"chown"_s, {u"postgres:postgres"_s, passwordFile.fileName()});
    if (!runAsServer({m_binDir + u"/initdb"_s, u"-D"_s, data, u"-U"_s, u"postgres"_s, u"--auth-local=trust"_s,
                      u"--auth-host=scram-sha-256"_s, u"--no-sync"_s, u"-E"_s, u"UTF8"_s, u"--locale=C"_s})) {
        *error = u"initdb failed"_s;
        return false;
    }
    // Alone in its network namespace a test may also take 127.0.0.1, where "localhost" leads.
    const QString listen =
        qEnvironmentVariable("CORVANE_IN_NETNS") == u"1"_s ? m_address + u",127.0.0.1"_s : m_address;
    QFile conf(data + u"/postgresql.conf"_s);
    conf.open(QIODevice::Append);
    conf.write(
        u"listen_addresses = '%1'\nport = %3\nunix_socket_directories = '%2'\nfsync = off\n"
        u"synchronous_commit = off\nfull_page_writes = off\nshared_buffers = 16MB\nmax_connections = 40\n"
        u"datestyle = 'iso, mdy'\nlog_statement = 'all'\nlog_connections = on\n"
        u"log_line_prefix = '%u: '\n"_s.arg(listen, m_folder->path(), QString::number(postgresPort()))
            .toUtf8());
    conf.close();
    if (!restart()) {
        *error = u"the PostgreSQL server did not start on %1"_s.arg(m_address);
        return false;
    }
    const bool ready =
        runAsServer({m_binDir + u"/createdb"_s, u"-h"_s, m_folder->path(), u"-p"_s,
                     QString::number(postgresPort()), u"-U"_s, u"postgres"_s, database()}) &&
        exec(u"create role %1 login password %2"_s.arg(login(), quoted(password()))) &&
        exec(u"create table userinfo (Badgenumber varchar(24), SSN varchar(64), Name varchar(20000), "
             u"Title varchar(200))"_s) &&
        exec(
            u"create table remarks (ssn varchar(64), dtfrom timestamp, dtto timestamp, remarks varchar(2000))"_s) &&
        exec(u"create table bottomscroll (scrolltext varchar(2000))"_s) &&
        exec(u"grant select on userinfo, remarks, bottomscroll to %1"_s.arg(login()));
    if (!ready)
        *error = u"the central tables could not be created"_s;
    return ready;
}

bool CentralServer::restart()
{
    if (m_running)
        return true;
    const QString data = m_folder->filePath(u"data"_s);
    m_running = runAsServer({m_binDir + u"/pg_ctl"_s, u"-D"_s, data, u"-l"_s, m_folder->filePath(u"log"_s),
                             u"-w"_s, u"-t"_s, u"30"_s, u"start"_s});
    if (m_running && m_overTds) {
        m_tds = std::make_unique<TdsServer>();
        // Alone in its network namespace a test may also take 127.0.0.1, where "localhost" leads.
        if (qEnvironmentVariable("CORVANE_IN_NETNS") == u"1"_s)
            m_localTds = std::make_unique<TdsServer>();
        const bool started = m_tds->start(m_address, 1433, m_address, tdsCertificateArguments()) &&
                             (!m_localTds || m_localTds->start(u"127.0.0.1"_s, 1433, m_address));
        if (!started) {
            qWarning().noquote() << "the TDS test server did not start:" << m_tds->transcript();
            stop();
            return false;
        }
    }
    return m_running;
}

void CentralServer::stop()
{
    if (!m_running || !m_folder)
        return;
    resume();
    releaseLock();
    m_tds.reset();
    m_localTds.reset();
    runAsServer({m_binDir + u"/pg_ctl"_s, u"-D"_s, m_folder->filePath(u"data"_s), u"-m"_s, u"immediate"_s,
                 u"-w"_s, u"stop"_s});
    m_running = false;
}

QList<qint64> CentralServer::serverPids() const
{
    QList<qint64> pids;
    QFile pidFile(m_folder->filePath(u"data/postmaster.pid"_s));
    if (!pidFile.open(QIODevice::ReadOnly))
        return pids;
    const qint64 postmaster = QString::fromLatin1(pidFile.readLine()).trimmed().toLongLong();
    if (postmaster <= 0)
        return pids;
    pids << postmaster;
    // Its children: the backends, the checkpointer, the writers.
    const QStringList entries = QDir(u"/proc"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(u"/proc/%1/stat"_s.arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (name) state ppid ...": the name may hold blanks, so read after its closing parenthesis.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == postmaster)
            pids << pid;
    }
    return pids;
}

bool CentralServer::pause()
{
    const QList<qint64> pids = serverPids();
    if (pids.isEmpty())
        return false;
    for (qint64 pid : pids)
        ::kill(pid_t(pid), SIGSTOP);
    if (m_tds && m_tds->isRunning())
        ::kill(pid_t(m_tds->processId()), SIGSTOP);
    m_paused = true;
    return true;
}

bool CentralServer::resume()
{
    if (!m_paused)
        return true;
    for (qint64 pid : serverPids())
        ::kill(pid_t(pid), SIGCONT);
    if (m_tds && m_tds->isRunning())
        ::kill(pid_t(m_tds->processId()), SIGCONT);
    m_paused = false;
    return true;
}

bool CentralServer::holdLock(const QString& table)
{
    releaseLock();
    m_lockHolder = std::make_unique<QProcess>();
    m_lockHolder->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_lockHolder->setWorkingDirectory(m_folder->path());
    const QStringList psql{
        m_binDir + u"/psql"_s,           u"-X"_s, u"-q"_s,       u"-h"_s, m_folder->path(), u"-p"_s,
        QString::number(postgresPort()), u"-U"_s, u"postgres"_s, u"-d"_s, database()};
    if (::getuid() == 0)
        m_lockHolder->start(u"runuser"_s, QStringList{u"-u"_s, u"postgres"_s, u"--"_s} + psql);
    else
        m_lockHolder->start(psql.first(), psql.mid(1));
    if (!m_lockHolder->waitForStarted())
        return false;
    m_lockHolder->write(u"begin;\nlock table %1 in access exclusive mode;\n"_s.arg(table).toUtf8());
    const QString granted =
        u"select count(*) from pg_locks where relation = %1::regclass and mode = 'AccessExclusiveLock' "
        u"and granted"_s.arg(quoted(table));
    for (int i = 0; i < 600; ++i) {
        if (queryValue(granted) == u"1"_s)
            return true;
        if (m_lockHolder->state() != QProcess::Running)
            return false;
        m_lockHolder->waitForReadyRead(50);
    }
    return false;
}

void CentralServer::releaseLock()
{
    if (!m_lockHolder)
        return;
    if (m_lockHolder->state() == QProcess::Running) {
        m_lockHolder->write("rollback;\n\\q\n");
        m_lockHolder->closeWriteChannel();
        if (!m_lockHolder->waitForFinished(10000))
            m_lockHolder->kill();
    }
    m_lockHolder->waitForFinished();
    m_lockHolder.reset();
}

int CentralServer::stationStatementsWaitingOnLock() const
{
    bool ok = false;
    const int count =
        queryValue(
            u"select count(*) from pg_stat_activity where usename = %1 and wait_event_type = 'Lock'"_s.arg(
                quoted(login())))
            .toInt(&ok);
    return ok ? count : -1;
}

bool CentralServer::exec(const QString& sql) const
{
    return runAsServer({m_binDir + u"/psql"_s, u"-X"_s, u"-q"_s, u"-v"_s, u"ON_ERROR_STOP=1"_s, u"-h"_s,
                        m_folder->path(), u"-p"_s, QString::number(postgresPort()), u"-U"_s, u"postgres"_s,
                        u"-d"_s, database(), u"-c"_s, sql});
}

QString CentralServer::queryValue(const QString& sql) const
{
    QString output;
    runAsServer({m_binDir + u"/psql"_s, u"-X"_s, u"-q"_s, u"-t"_s, u"-A"_s, u"-h"_s, m_folder->path(),
                 u"-p"_s, QString::number(postgresPort()), u"-U"_s, u"postgres"_s, u"-d"_s, database(),
                 u"-c"_s, sql},
                &output);
    return output.trimmed();
}

int CentralServer::statementsMentioning(const QString& text) const
{
    QFile log(m_folder->filePath(u"log"_s));
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    const QString prefix = login() + u": LOG:  execute"_s;
    const QString simple = login() + u": LOG:  statement:"_s;
    for (const QByteArray& raw : log.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if ((line.startsWith(prefix) || line.startsWith(simple)) && line.contains(text, Qt::CaseInsensitive))
            ++count;
    }
    return count;
}

int CentralServer::logLinesMentioning(const QString& text) const
{
    QFile log(m_folder->filePath(u"log"_s));
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    const QString prefix = login() + u": "_s;
    for (const QByteArray& raw : log.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw);
        if (line.startsWith(prefix) && line.contains(text, Qt::CaseInsensitive))
            ++count;
    }
    return count;
}

int CentralServer::stationSessions() const
{
    bool ok = false;
    const int count =
        queryValue(u"select count(*) from pg_stat_activity where usename = %1"_s.arg(quoted(login())))
            .toInt(&ok);
    return ok ? count : -1;
}

bool CentralServer::addPerson(const QString& badge, const QString& ssn, const QString& name,
                              const QString& title) const
{
    auto value = [](const QString& text) { return text.isNull() ? u"null"_s : quoted(text); };
    return exec(u"insert into userinfo values (%1, %2, %3, %4)"_s.arg(value(badge), value(ssn), value(name),
                                                                      value(title)));
}

bool CentralServer::addRemark(const QString& ssn, const QString& from, const QString& to,
                              const QString& text) const
{
    return exec(u"insert into remarks values (%1, %2, %3, %4)"_s.arg(quoted(ssn), quoted(from), quoted(to),
                                                                     quoted(text)));
}

bool CentralServer::setMarquee(const QStringList& texts) const
{
    QString sql = u"delete from bottomscroll;"_s;
    for (const QString& text : texts)
        sql += u"insert into bottomscroll values (%1);"_s.arg(text.isNull() ? u"null"_s : quoted(text));
    return exec(sql);
}

QString CentralServer::quoted(const QString& text)
{
    QString escaped = text;
    escaped.replace(u"'"_s, u"''"_s);
    return u'\'' + escaped + u'\'';
}

} // namespace corvane::test
