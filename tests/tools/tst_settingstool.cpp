/*
 * Exercises the corvane-settings tool end to end: each case runs the built binary as a child
 * process on a fresh temporary folder and judges it by its exit code, its two output streams and
 * what it left in the folder's School.db. runTool is the one way in. readStored, fingerprint, the
 * store's own read calls and the tool's show command are the ways to look afterwards. RawReader
 * and LinkSwapper, together with the simulator and server helpers, stand in for the readers,
 * servers and users the tool talks to or races. Across the cases, exit code 0 means done, 1 a
 * refused value or failed operation, and 2 a usage error. Cases that need root skip unless the
 * effective uid is 0.
 */
#include "data/OperatorPin.h"
#include "data/ServerCertificate.h"
#include "data/SettingsStore.h"
#include "support/CentralServer.h"
#include "support/OsdpSim.h"
#include "support/ReaderSim.h"
#include "support/SilentHost.h"
#include "values/ValueRules.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// What one run of the tool gave back. exitCode stays -1 when the tool could not start, ran past
// its time or ended by a signal, so none of those can ever match an expected 0, 1 or 2.
struct Outcome
{
    int exitCode = -1;
    QString out;
    QString err;
    // Both streams joined, for the checks that a secret shows up in neither of them.
    QString all() const { return out + err; }
};

// The tool is looked up under the build tree named by CORVANE_BINARY_DIR. initTestCase fails the
// whole run at once when nothing executable is found there.
QString toolPath()
{
    return qEnvironmentVariable("CORVANE_BINARY_DIR") + u"/tools/settings/corvane-settings"_s;
}

// Runs the installed-style tool on `folder`; `input` goes to its standard input, which then closes.
Outcome runTool(const QString& folder, const QStringList& arguments, const QByteArray& input = {},
                const QString& folderVariable = {}, const std::function<void(qint64)>& started = {})
{
    // The order of steps is start, report the pid, write the input, close standard input, then
    // wait. The started callback runs before any input is written, so LinkSwapper learns whom to
    // stop before the tool can get far.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // An inherited CORVANE_FOLDER is removed so that a value set in the test's own shell cannot
    // choose the folder. The variable is set only when folderVariable is given.
    environment.remove(u"CORVANE_FOLDER"_s);
    if (!folderVariable.isEmpty())
        environment.insert(u"CORVANE_FOLDER"_s, folderVariable);
    process.setProcessEnvironment(environment);
    QStringList args;
    // An empty folder adds no --folder option, so the usage and help cases hand the tool exactly
    // the arguments they list.
    if (!folder.isEmpty())
        args << u"--folder"_s << folder;
    args << arguments;
    process.start(toolPath(), args);
    Outcome outcome;
    // A start failure only fills err. exitCode stays -1, so VERIFY_EXIT fails and prints the
    // reason.
    if (!process.waitForStarted(10000)) {
        outcome.err = u"could not start "_s + toolPath();
        return outcome;
    }
    if (started)
        started(process.processId());
    // Closing the write channel right after the input gives the tool end of file. Empty input
    // therefore means end of file at once, which differs from an empty line, and a last line
    // without a newline still arrives.
    process.write(input);
    process.closeWriteChannel();
    // A tool that hangs is killed after 60 s and reported in err, again with exitCode -1, instead
    // of blocking the test.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        outcome.err = u"the tool did not finish within 60 s"_s;
        return outcome;
    }
    // A crash maps to -1 rather than to whatever exitCode() returns for an abnormal exit.
    outcome.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    outcome.out = QString::fromUtf8(process.readAllStandardOutput());
    outcome.err = QString::fromUtf8(process.readAllStandardError());
    return outcome;
}

// Reads the folder's settings through the station's own store.
struct Stored
{
    // serverRows and readerRows stay -1 when the file cannot be opened or a count fails, which
    // tells a missing table apart from one with no rows.
    SettingsRead<ServerSettings> server;
    SettingsRead<ReaderSettings> readers;
    int serverRows = -1;
    int readerRows = -1;
};

// Opens School.db with the station's own connection and store, so the test sees what a station
// would read, whatever the tool printed.
Stored readStored(const QString& folder)
{
    Stored stored;
    SettingsConnection connection;
    QString error;
    if (!connection.open(QDir(folder).filePath(u"School.db"_s), &error)) {
        qWarning("%s", qPrintable(error));
        // When the open fails, the returned Stored holds default reads and -1 counts. The warning
        // carries the error text into the test log.
        return stored;
    }
    stored.server = SettingsStore::readServer(connection);
    stored.readers = SettingsStore::readReaders(connection);
    // count gives -1 when the query fails or returns no row. The table name is concatenated into
    // the SQL, and the only names passed in are the two literals below.
    auto count = [&](const QString& table) {
        QSqlQuery query(connection.database());
        if (!query.exec(u"select count(*) from "_s + table) || !query.next())
            return -1;
        return query.value(0).toInt();
    };
    stored.serverRows = count(u"MSServer"_s);
    stored.readerRows = count(u"readers"_s);
    return stored;
}

// What a file outside the station's folder is: its bytes, owner and mode, as lstat and read see them.
QString fingerprint(const QString& path)
{
    // lstat reports the owner and mode of the path itself without following a final symbolic link,
    // while the QFile read follows it. The paths passed here are plain files, so both describe the
    // same file.
    struct stat info
    {
    };
    // A missing path gives "(absent)", so a before-and-after comparison also catches the file
    // being removed.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return u"(absent)"_s;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return u"(unreadable)"_s;
    // The result is uid:gid, then the permission bits in octal without the file-type bits, then
    // the SHA-256 of the contents. For example, a root-owned file with mode 0644 reads "0:0 644 "
    // followed by the hash. Any change of owner, mode or a single byte changes the string.
    return u"%1:%2 %3 %4"_s.arg(info.st_uid)
        .arg(info.st_gid)
        .arg(info.st_mode & 07777, 0, 8)
        .arg(QString::fromLatin1(
            QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex()));
}

// A reader that accepts TCP connections but does not speak the protocol: it never answers
// (`hangUp` false) or closes each connection at once. Plain sockets on a thread of their own, so it
// serves while the test waits for the tool.
class RawReader
{
public:
    // Binds with SO_REUSEADDR so that an address and port left in TIME_WAIT by an earlier case can
    // be bound again. listening() reports whether both bind and listen succeeded.
    RawReader(const char* address, quint16 port, bool hangUp) : m_hangUp(hangUp)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &at.sin_addr);
        // The backlog is 8. When hangUp is false, no thread ever calls accept, so the kernel
        // completes each connection in its queue and nothing is ever sent on it: the tool sees a
        // connection that never answers.
        m_listening =
            ::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(m_fd, 8) == 0;
        // Only the hang-up variant needs a thread. Its loop closes each accepted client at once
        // and ends when accept fails, for example after the destructor's shutdown.
        if (m_listening && m_hangUp)
            m_thread = std::thread([this] {
                for (int client; (client = ::accept(m_fd, nullptr, nullptr)) >= 0;)
                    ::close(client);
            });
    }
    ~RawReader()
    {
        ::shutdown(m_fd, SHUT_RDWR); // ends the blocking accept
        // Joins only when a thread was started, that is when listening with hangUp. Calling join
        // on a std::thread that is not joinable would throw.
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    bool listening() const { return m_listening; }

private:
    bool m_hangUp;
    // Stays -1 if socket() fails. bind then fails on it too, so listening() is false.
    int m_fd = -1;
    bool m_listening = false;
    // Only started by the constructor in the hang-up variant. Otherwise it stays empty and is
    // never joined.
    std::thread m_thread;
};

// Plays the station's user racing root: the moment School.db appears in the folder, the command that
// made it is stopped, the file is moved aside and a link to `target` put in its place, and the command
// goes on. Driven by the folder's inotify events only.
class LinkSwapper
{
public:
    // Adds an IN_CREATE watch on the folder and an eventfd whose only use is to wake the thread
    // for finish(). The watcher thread starts at once, so the watch is in place before the tool is
    // even started.
    LinkSwapper(const QString& folder, const QString& target) : m_folder(folder), m_target(target)
    {
        m_inotify = ::inotify_init1(IN_CLOEXEC);
        m_stop = ::eventfd(0, EFD_CLOEXEC);
        m_watch = ::inotify_add_watch(m_inotify, QFile::encodeName(folder).constData(), IN_CREATE);
        m_thread = std::thread([this] { run(); });
    }
    ~LinkSwapper() { finish(); }

    // False when any of the three descriptors could not be made. The race test checks this before
    // it runs the tool.
    bool watching() const { return m_inotify >= 0 && m_stop >= 0 && m_watch >= 0; }
    // Called from runTool's started callback. Until then the pid is 0, and a swap would go ahead
    // without stopping the tool.
    void setVictim(qint64 pid) { m_pid.store(pid); }
    bool swapped() const { return m_swapped.load(); }

    // Wakes the thread through the eventfd, joins it, then closes both descriptors. A second call
    // does nothing because a joined thread is no longer joinable, so the destructor after an
    // explicit finish() is harmless.
    void finish()
    {
        if (!m_thread.joinable())
            return;
        const std::uint64_t one = 1;
        // Writing a count of 1 makes the eventfd readable, which poll in run() sees as POLLIN on
        // fds[1].
        [[maybe_unused]] const auto written = ::write(m_stop, &one, sizeof one);
        m_thread.join();
        ::close(m_inotify);
        ::close(m_stop);
    }

private:
    // Loops until one swap has succeeded. Each round waits on both descriptors with no time-out,
    // so only inotify events or finish() can wake it.
    void run()
    {
        // Aligned for inotify_event so that the events can be read in place from the buffer.
        alignas(inotify_event) char buffer[4096];
        while (!m_swapped.load()) {
            pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_stop, POLLIN, 0}};
            // A poll error or the stop signal ends the thread, even when inotify events are
            // waiting as well.
            if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN))
                return;
            // One read can return several events. Each is an inotify_event header followed by len
            // bytes of name, so the offset advances by both.
            const ssize_t length = ::read(m_inotify, buffer, sizeof buffer);
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                // Only the creation of School.db itself counts. Nameless events and other names,
                // such as SQLite's journal, are skipped.
                if (event->len == 0 || std::strcmp(event->name, "School.db") != 0)
                    continue;
                const pid_t pid = pid_t(m_pid.load());
                // SIGSTOP freezes the tool between creating the file and its next step, so the
                // rename and the link are made while the tool cannot act. SIGCONT after them lets
                // it carry on against the link.
                if (pid > 0)
                    ::kill(pid, SIGSTOP);
                const QByteArray file = QFile::encodeName(m_folder + u"/School.db"_s);
                const QByteArray aside = QFile::encodeName(m_folder + u"/School.db.aside"_s);
                // The created file is kept as School.db.aside, and a symbolic link to m_target
                // takes its name. m_swapped is set only when both calls succeed. Otherwise the
                // outer loop goes on and may try again on a later creation.
                if (::rename(file.constData(), aside.constData()) == 0 &&
                    ::symlink(QFile::encodeName(m_target).constData(), file.constData()) == 0)
                    m_swapped.store(true);
                if (pid > 0)
                    ::kill(pid, SIGCONT);
                // Leaves the event loop once School.db has been handled. The while condition then
                // ends the thread if the swap succeeded.
                break;
            }
        }
    }

    QString m_folder;
    QString m_target;
    int m_inotify = -1;
    int m_stop = -1;
    int m_watch = -1;
    // Atomic because the test thread sets the pid and reads the result while the watcher thread
    // uses them.
    std::atomic<qint64> m_pid{0};
    std::atomic<bool> m_swapped{false};
    std::thread m_thread;
};

// On a mismatch, prints the exit code, the expected one and both streams, so a failure shows what
// the tool said.
#define VERIFY_EXIT(outcome, expected)                                                                       \
    QVERIFY2((outcome).exitCode == (expected),                                                               \
             qPrintable(u"exit %1, expected %2\nstdout: %3\nstderr: %4"_s.arg((outcome).exitCode)            \
                            .arg(expected)                                                                   \
                            .arg((outcome).out, (outcome).err)))

} // namespace

// Every case gets a new temporary folder from init(). Replacing the unique_ptr in the next init,
// or destroying the class, removes the previous folder.
class TestSettingsTool : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_folder;

    QString folder() const { return m_folder->path(); }

    // Brings the folder to the state most later commands expect: a School.db made by the tool's
    // own init.
    void initFolder()
    {
        const Outcome init = runTool(folder(), {u"init"_s});
        VERIFY_EXIT(init, 0);
    }

private slots:
    void initTestCase()
    {
        // Fails the run once, up front, when the tool is missing, rather than every case failing
        // to start it.
        QVERIFY2(QFileInfo(toolPath()).isExecutable(), qPrintable(u"no tool at "_s + toolPath()));
    }

    void init()
    {
        // A fresh folder for each case, so no School.db from an earlier case can be found.
        m_folder = std::make_unique<QTemporaryDir>();
        QVERIFY(m_folder->isValid());
    }

    // After init, the file has mode 0600 and each of the two tables holds exactly one row, with
    // every checked value empty.
    void initCreatesAnOwnerOnlyFileWithOneEmptyRowPerTable()
    {
        const Outcome init = runTool(folder(), {u"init"_s});
        VERIFY_EXIT(init, 0);
        const QString file = QDir(folder()).filePath(u"School.db"_s);
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &info), 0);
        // Masking with 0777 drops the file-type and special bits, so only the permission bits are
        // compared.
        QCOMPARE(info.st_mode & 0777, mode_t(0600));

        const Stored stored = readStored(folder());
        QCOMPARE(stored.serverRows, 1);
        QCOMPARE(stored.readerRows, 1);
        QVERIFY(stored.server.hasRow());
        QVERIFY(stored.server.values.servername.isEmpty());
        QVERIFY(stored.server.values.serverpwd.isEmpty());
        QVERIFY(stored.readers.hasRow());
        QVERIFY(stored.readers.values.IPaddressentrance.isEmpty());
    }

    // Root setting up the station's folder: the file must end up the folder owner's, still owner-only.
    void initByRootGivesTheFileToTheFolderOwner()
    {
        // Giving a file to another user takes root, so as any other user the case is skipped.
        if (::geteuid() != 0)
            QSKIP("only root can give a file away");
        // The folder is given to uid and gid 65534. The tool, running as root, must hand School.db
        // to that same owner and group.
        constexpr uid_t kStationUser = 65534;
        constexpr gid_t kStationGroup = 65534;
        QCOMPARE(::chown(QFile::encodeName(folder()).constData(), kStationUser, kStationGroup), 0);
        VERIFY_EXIT(runTool(folder(), {u"init"_s}), 0);
        // A second command writes to the file, so ownership and mode are checked after both
        // creation and a later write.
        VERIFY_EXIT(runTool(folder(), {u"set-server"_s, u"127.0.0.1"_s, u"att"_s, u"gate"_s}), 0);
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(QDir(folder()).filePath(u"School.db"_s)).constData(), &info), 0);
        QCOMPARE(info.st_uid, kStationUser);
        QCOMPARE(info.st_gid, kStationGroup);
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
        // Nothing root-owned is left beside it (SQLite's journal would be).
        for (const QFileInfo& entry : QDir(folder()).entryInfoList(QDir::Files | QDir::Hidden))
            QVERIFY2(entry.ownerId() == kStationUser, qPrintable(entry.fileName()));
    }

    // Root on the station user's folder where School.db is a link that user planted: every command
    // refuses it by name, and the file it points at outside the folder stays exactly as it was.
    void aLinkedSettingsFileIsRefused_data()
    {
        // Each row is a command and the standard input it needs. Every one of them would open
        // School.db.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("init") << QStringList{u"init"_s} << QByteArray();
        QTest::newRow("show") << QStringList{u"show"_s} << QByteArray();
        QTest::newRow("set-server") << QStringList{u"set-server"_s, u"127.0.0.1"_s, u"att"_s, u"gate"_s}
                                    << QByteArray();
        // set-password and set-pin get a line of input, so they would get as far as writing the
        // file if they did not stop at the link.
        QTest::newRow("set-password") << QStringList{u"set-password"_s} << QByteArray("planted\n");
        QTest::newRow("set-encryption") << QStringList{u"set-encryption"_s, u"off"_s} << QByteArray();
        QTest::newRow("set-pin") << QStringList{u"set-pin"_s} << QByteArray("4711\n");
    }

    void aLinkedSettingsFileIsRefused()
    {
        if (::geteuid() != 0)
            QSKIP("the station user's links matter when root runs the tool");
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        // The target lies outside the station folder, in a directory opened up with 0755, so the
        // link's target can be reached through it.
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QCOMPARE(::chmod(QFile::encodeName(outside.path()).constData(), 0755), 0);
        const QString target = QDir(outside.path()).filePath(u"root-owned.db"_s);
        QString error;
        // The target is a real settings file, so a command that followed the link would find valid
        // tables there to read or change.
        QVERIFY2(SettingsStore::createSettingsFile(target,
                                                   ServerSettings{u"10.1.1.1"_s, u"root"_s, u"sa"_s, u"pw"_s},
                                                   ReaderSettings{}, &error),
                 qPrintable(error));
        // Mode 0644 differs from the 0600 the tool makes, so a chmod or a rewrite through the link
        // would change the fingerprint.
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        const QString before = fingerprint(target);

        // The folder is given to the station user, as if that user had planted the link in it.
        QCOMPARE(::chown(QFile::encodeName(folder()).constData(), 65534, 65534), 0);
        const QString link = QDir(folder()).filePath(u"School.db"_s);
        QCOMPARE(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);

        const Outcome outcome = runTool(folder(), arguments, input);
        // Each command must fail with code 1 and a message that names the symbolic link and says
        // it was refused.
        VERIFY_EXIT(outcome, 1);
        QVERIFY2(outcome.err.contains(u"symbolic link"_s) && outcome.err.contains(u"refused"_s),
                 qPrintable(outcome.err));
        QCOMPARE(fingerprint(target), before);
        // The tool must leave the link in place too, not remove or replace it.
        QVERIFY(QFileInfo(link).isSymLink());
    }

    // The station's user swaps School.db for a link between root's creating it and root's using it:
    // whichever way the race goes, the root-owned file outside stays as it was, and a command that
    // met the link says that it refused it.
    void initRacedByALinkSwapLeavesTheTargetAlone()
    {
        if (::geteuid() != 0)
            QSKIP("the station user's links matter when root runs the tool");
        QTemporaryDir outside;
        QVERIFY(outside.isValid());
        QCOMPARE(::chmod(QFile::encodeName(outside.path()).constData(), 0755), 0);
        // An empty file, which root owns because the test runs as root, with mode 0644.
        const QString target = QDir(outside.path()).filePath(u"root-owned"_s);
        {
            QFile file(target);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0644), 0);
        const QString before = fingerprint(target);
        QCOMPARE(::chown(QFile::encodeName(folder()).constData(), 65534, 65534), 0);

        // The swapper is watching before the tool starts. The callback hands it the pid as soon as
        // the process is running.
        LinkSwapper swapper(folder(), target);
        QVERIFY(swapper.watching());
        const Outcome outcome =
            runTool(folder(), {u"init"_s}, {}, {}, [&](qint64 pid) { swapper.setVictim(pid); });
        // Stops the watcher before any check, so it can no longer touch the folder while the
        // results are read.
        swapper.finish();
        // Logs which way the race went, since both outcomes are accepted.
        qInfo("the link %s swapped in; the command exited %d: %s", swapper.swapped() ? "was" : "was not",
              outcome.exitCode, qPrintable(outcome.all().trimmed()));
        // Whatever happened in the race, the outside file must be exactly as it was.
        QCOMPARE(fingerprint(target), before);
        // A failed init is accepted only as the link refusal, with code 1. Success means the tool
        // finished its work without being led through the link.
        if (outcome.exitCode != 0) {
            VERIFY_EXIT(outcome, 1);
            QVERIFY2(outcome.err.contains(u"symbolic link"_s) && outcome.err.contains(u"refused"_s),
                     qPrintable(outcome.err));
        }
        if (swapper.swapped()) {
            // The command ran as the folder's owner: what it made in the folder is that user's.
            struct stat aside
            {
            };
            // lstat on School.db.aside, the file the tool itself created before the swapper moved
            // it aside.
            QCOMPARE(
                ::lstat(QFile::encodeName(QDir(folder()).filePath(u"School.db.aside"_s)).constData(), &aside),
                0);
            QCOMPARE(aside.st_uid, uid_t(65534));
        }
    }

    // The folder the package's units give the station: --folder wins over CORVANE_FOLDER.
    void theFolderComesFromTheOptionOrTheVariable()
    {
        // other is a second folder. The first run gives only CORVANE_FOLDER, pointing at folder().
        // The second gives that variable and --folder naming other.
        QTemporaryDir other;
        VERIFY_EXIT(runTool(QString(), {u"init"_s}, {}, folder()), 0);
        QVERIFY(QFileInfo::exists(QDir(folder()).filePath(u"School.db"_s)));
        // Had the variable won, this init would meet the School.db made just above and exit 1, so
        // code 0 alone shows that --folder took precedence.
        VERIFY_EXIT(runTool(other.path(), {u"init"_s}, {}, folder()), 0);
        QVERIFY(QFileInfo::exists(QDir(other.path()).filePath(u"School.db"_s)));
    }

    void initRefusesToOverwriteAnExistingFile()
    {
        // set-server and set-password leave values that a second init would lose if it overwrote
        // the file.
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-server"_s, u"127.0.0.1"_s, u"att"_s, u"gate"_s}), 0);
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, "kept secret\n"), 0);

        const Outcome again = runTool(folder(), {u"init"_s});
        // The refusal is code 1 with "already exists", and both the stored server name and the
        // password are unchanged.
        VERIFY_EXIT(again, 1);
        QVERIFY2(again.err.contains(u"already exists"_s), qPrintable(again.err));
        const Stored stored = readStored(folder());
        QCOMPARE(stored.server.values.servername, u"127.0.0.1"_s);
        QCOMPARE(stored.server.values.serverpwd, u"kept secret"_s);
    }

    void initFailsClearlyInAMissingFolder()
    {
        // The missing folder is named inside the temporary folder. init must fail with "does not
        // exist" and must not create the folder.
        const Outcome init = runTool(QDir(folder()).filePath(u"absent"_s), {u"init"_s});
        VERIFY_EXIT(init, 1);
        QVERIFY2(init.err.contains(u"does not exist"_s), qPrintable(init.err));
        QVERIFY(!QFileInfo::exists(QDir(folder()).filePath(u"absent"_s)));
    }

    // Each row is a command that needs an existing School.db. None of them may create one.
    void commandsOnAMissingSettingsFileSayHowToCreateIt_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("show") << QStringList{u"show"_s};
        QTest::newRow("set-server") << QStringList{u"set-server"_s, u"127.0.0.1"_s, u"a"_s, u"b"_s};
        QTest::newRow("test-server") << QStringList{u"test-server"_s};
        QTest::newRow("test-readers") << QStringList{u"test-readers"_s};
    }
    void commandsOnAMissingSettingsFileSayHowToCreateIt()
    {
        QFETCH(QStringList, arguments);
        const Outcome outcome = runTool(folder(), arguments);
        VERIFY_EXIT(outcome, 1);
        // The message names both the missing file and init as the way to make it.
        QVERIFY2(outcome.err.contains(u"does not exist"_s) && outcome.err.contains(u"init"_s),
                 qPrintable(outcome.err));
        QVERIFY(!QFileInfo::exists(QDir(folder()).filePath(u"School.db"_s)));
    }

    // Usage errors, each expected to exit 2 with the usage text on standard error. says is the
    // part that tells each row apart.
    void usageErrorsPrintTheUsage_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("says");
        QTest::newRow("nothing") << QStringList{} << u"No command"_s;
        QTest::newRow("unknown command") << QStringList{u"frobnicate"_s} << u"Unknown command"_s;
        QTest::newRow("unknown option") << QStringList{u"--colour"_s, u"show"_s} << u"Unknown option"_s;
        // --folder as the last argument is left without a value.
        QTest::newRow("folder without value") << QStringList{u"--folder"_s} << u"--folder needs"_s;
        QTest::newRow("set-server short")
            << QStringList{u"set-server"_s, u"127.0.0.1"_s, u"att"_s} << u"takes 3"_s;
        QTest::newRow("set-readers short")
            << QStringList{u"set-readers"_s, u"127.0.0.11"_s} << u"two addresses"_s;
        // Keys, a password or a PIN given as arguments are refused with a pointer to standard
        // input. hunter2 is the marker the refusal must not echo.
        QTest::newRow("keys on the command line")
            << QStringList{u"set-readers"_s, u"127.0.0.11"_s, u"hunter2"_s, u"127.0.0.12"_s, u"2"_s}
            << u"standard input"_s;
        QTest::newRow("password on the command line")
            << QStringList{u"set-password"_s, u"hunter2"_s} << u"standard input"_s;
        QTest::newRow("PIN on the command line")
            << QStringList{u"set-pin"_s, u"hunter2"_s} << u"standard input"_s;
        QTest::newRow("show with an argument") << QStringList{u"show"_s, u"all"_s} << u"takes 0"_s;
        QTest::newRow("option unknown to the command")
            << QStringList{u"test-server"_s, u"--colour"_s} << u"Unknown option --colour"_s;
        // set-reader-address takes only its own two options. The message lists them and names the
        // option that does not belong.
        QTest::newRow("option of another command")
            << QStringList{u"set-reader-address"_s, u"exit"_s, u"--device"_s, u"/dev/ttyUSB0"_s}
            << u"--from-address N|any and --from-speed N, each once, not --device"_s;
        // The same option given twice is named in the refusal.
        QTest::newRow("option given twice")
            << QStringList{u"set-reader-address"_s, u"exit"_s, u"--from-speed"_s, u"9600"_s,
                           u"--from-speed"_s,       u"19200"_s}
            << u"each once, not --from-speed"_s;
        // --trust-fingerprint given as the last argument, without its value.
        QTest::newRow("fingerprint without its value")
            << QStringList{u"set-server"_s, u"127.0.0.1"_s, u"att"_s, u"gate"_s, u"--trust-fingerprint"_s}
            << u"needs the fingerprint"_s;
        // --trust-fingerprint belongs only to set-server, test-server and trust-server.
        QTest::newRow("fingerprint to a command without a server")
            << QStringList{u"set-pin"_s, u"--trust-fingerprint"_s, u"SHA256:12"_s}
            << u"goes with set-server, test-server and trust-server"_s;
    }

    // The help is asked for: it goes to standard output, with every command's options under it.
    void helpListsTheCommandsAndTheirOptions_data()
    {
        QTest::addColumn<QStringList>("arguments");
        // Three ways to ask for help, the last with --help placed before a command.
        QTest::newRow("--help") << QStringList{u"--help"_s};
        QTest::newRow("-h") << QStringList{u"-h"_s};
        QTest::newRow("before a command") << QStringList{u"--help"_s, u"show"_s};
    }
    void helpListsTheCommandsAndTheirOptions()
    {
        QFETCH(QStringList, arguments);
        // No folder is given, since help needs no School.db.
        const Outcome outcome = runTool(QString(), arguments);
        VERIFY_EXIT(outcome, 0);
        QVERIFY2(outcome.err.isEmpty(), qPrintable(outcome.err));
        QVERIFY2(outcome.out.startsWith(u"Usage: corvane-settings [--folder DIR] COMMAND"_s),
                 qPrintable(outcome.out));
        // Samples of the help text. The newline and indentation around each one place it as a
        // command line or as an option line under a command.
        for (const QString& line :
             {u"\n  set-reader-address GATE [--from-address N|any] [--from-speed N]\n"_s,
              u"\n      --card-rule NAME "_s, u"\n  test-server [--trust-fingerprint SHA256:...]\n"_s,
              u"\n  set-readers IP1 IP2 "_s})
            QVERIFY2(outcome.out.contains(line), qPrintable(line));
    }
    // Runs each usage row and checks the code, the message and the usage text on standard error.
    void usageErrorsPrintTheUsage()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, says);
        // No --folder: the arguments are exactly as given.
        const Outcome outcome = runTool(QString(), arguments);
        VERIFY_EXIT(outcome, 2);
        QVERIFY2(outcome.err.contains(says), qPrintable(outcome.err));
        QVERIFY2(outcome.err.contains(u"Usage: corvane-settings"_s), qPrintable(outcome.err));
        // No row's output, on either stream, may contain the secret marker hunter2.
        QVERIFY(!outcome.all().contains(u"hunter2"_s));
    }

    // Only the first line of standard input is taken, and it is stored as typed: quotes, blanks at
    // both ends, connection-string punctuation and UTF-8 text. The line end is not part of the
    // value.
    void passwordRoundTripsExactly_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("stored");
        QTest::newRow("quotes and spaces") << QByteArray("pa'ss \"word\" x\n") << u"pa'ss \"word\" x"_s;
        QTest::newRow("blanks at both ends") << QByteArray("  spaced out  \n") << u"  spaced out  "_s;
        QTest::newRow("connection string characters")
            << QByteArray("x;Driver={Other;Pwd=y\n") << u"x;Driver={Other;Pwd=y"_s;
        QTest::newRow("no final newline") << QByteArray("last line") << u"last line"_s;
        // The second line is ignored.
        QTest::newRow("only the first line") << QByteArray("first\nsecond\n") << u"first"_s;
        // Input is read as UTF-8. The stored string is compared with the same word written with a
        // Unicode escape.
        QTest::newRow("not ASCII") << QByteArray("p\xc3\xa4sswort\n") << u"p\u00e4sswort"_s;
        // A bare newline stores an empty password, which show reports as "(empty)".
        QTest::newRow("empty line") << QByteArray("\n") << QString();
    }
    void passwordRoundTripsExactly()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, stored);
        // A server and an earlier password are stored first, so the case sees that the new
        // password replaces the old one and that the server name survives.
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-server"_s, u"127.0.0.1"_s, u"att"_s, u"gate"_s}), 0);
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, "previous\n"), 0);

        const Outcome set = runTool(folder(), {u"set-password"_s}, input);
        VERIFY_EXIT(set, 0);
        const Stored read = readStored(folder());
        QCOMPARE(read.server.values.serverpwd, stored);
        QCOMPARE(read.server.values.servername, u"127.0.0.1"_s);
        // Still one row: the password is updated in place, not added as a second row.
        QCOMPARE(read.serverRows, 1);

        const Outcome show = runTool(folder(), {u"show"_s});
        VERIFY_EXIT(show, 0);
        // show masks any non-empty password as six asterisks, whatever its length, and shows
        // "(empty)" when there is none.
        QVERIFY2(show.out.contains(stored.isEmpty() ? u"serverpwd: (empty)"_s : u"serverpwd: ******"_s),
                 qPrintable(show.out));
        // For a non-empty password, neither the set run nor show may print it on either stream.
        if (!stored.isEmpty()) {
            QVERIFY(!set.all().contains(stored));
            QVERIFY(!show.all().contains(stored));
        }
    }

    // Empty standard input, unlike an empty line, gives no line at all. It is refused with "No
    // password", code 1, and the earlier password is kept.
    void passwordWithoutInputChangesNothing()
    {
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, "previous\n"), 0);
        const Outcome set = runTool(folder(), {u"set-password"_s}, QByteArray());
        VERIFY_EXIT(set, 1);
        QVERIFY2(set.err.contains(u"No password"_s), qPrintable(set.err));
        QCOMPARE(readStored(folder()).server.values.serverpwd, u"previous"_s);
    }

    // set-server replaces the name, database and login but keeps the password set before it.
    // Values with a quote or a blank are stored as typed.
    void setServerKeepsThePasswordAndShowPrintsEverything()
    {
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, "s3cret pw\n"), 0);
        const Outcome set =
            runTool(folder(), {u"set-server"_s, u"127.0.0.5"_s, u"O'Brien school"_s, u"gate user"_s});
        VERIFY_EXIT(set, 0);
        const Stored stored = readStored(folder());
        QCOMPARE(stored.serverRows, 1);
        QCOMPARE(stored.server.values.servername, u"127.0.0.5"_s);
        QCOMPARE(stored.server.values.serverdatabase, u"O'Brien school"_s);
        QCOMPARE(stored.server.values.serveruid, u"gate user"_s);
        QCOMPARE(stored.server.values.serverpwd, u"s3cret pw"_s);

        // Two reader keys on standard input, one per line, entrance first. show masks the keys the
        // same way it masks the password.
        VERIFY_EXIT(runTool(folder(), {u"set-readers"_s, u"127.0.0.11"_s, u"127.0.0.12"_s}, "0\n123456\n"),
                    0);
        const Outcome show = runTool(folder(), {u"show"_s});
        VERIFY_EXIT(show, 0);
        for (const QString& line :
             {u"servername: 127.0.0.5"_s, u"serverdatabase: O'Brien school"_s, u"serveruid: gate user"_s,
              u"serverpwd: ******"_s, u"IPaddressentrance: 127.0.0.11"_s, u"commkeyentrance: ******"_s,
              u"IPaddressexit: 127.0.0.12"_s, u"commkeyexit: ******"_s})
            QVERIFY2(show.out.contains(line), qPrintable(line + u"\n"_s + show.out));
        // Neither the password nor a key may appear anywhere in show's output.
        QVERIFY(!show.all().contains(u"s3cret"_s));
        QVERIFY(!show.all().contains(u"123456"_s));
    }

    // Values set-server must refuse. The server must be a dotted IPv4 address, and the database
    // and login must not hold ";", "{", "}" or a control character. says names the reason.
    void setServerRefusesWhatTheDriverCannotCarry_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("says");
        QTest::newRow("host name") << QStringList{u"gateserver.school.lan"_s, u"att"_s, u"gate"_s}
                                   << u"IPv4"_s;
        QTest::newRow("short address") << QStringList{u"127.1"_s, u"att"_s, u"gate"_s} << u"IPv4"_s;
        // The value tries to add an Encryption attribute after a ";". The message quotes the
        // refused character.
        QTest::newRow("attribute in the database")
            << QStringList{u"127.0.0.5"_s, u"att;Encryption=off"_s, u"gate"_s} << u"\";\""_s;
        QTest::newRow("braces in the login")
            << QStringList{u"127.0.0.5"_s, u"att"_s, u"{gate}"_s} << u"\"{\""_s;
        QTest::newRow("closing brace in the database")
            << QStringList{u"127.0.0.5"_s, u"att}"_s, u"gate"_s} << u"\"}\""_s;
        QTest::newRow("control character")
            << QStringList{u"127.0.0.5"_s, u"att"_s, u"ga\tte"_s} << u"control character"_s;
    }
    void setServerRefusesWhatTheDriverCannotCarry()
    {
        QFETCH(QStringList, values);
        QFETCH(QString, says);
        initFolder();
        // A good server is stored first. The refused call must say "Nothing was written" and leave
        // the stored name and database as they were.
        VERIFY_EXIT(runTool(folder(), {u"set-server"_s, u"127.0.0.1"_s, u"att"_s, u"gate"_s}), 0);
        const Outcome set = runTool(folder(), QStringList{u"set-server"_s} + values);
        VERIFY_EXIT(set, 1);
        QVERIFY2(set.err.contains(says) && set.err.contains(u"Nothing was written"_s), qPrintable(set.err));
        QCOMPARE(readStored(folder()).server.values.servername, u"127.0.0.1"_s);
        QCOMPARE(readStored(folder()).server.values.serverdatabase, u"att"_s);
    }

    // A closing brace in the password is refused, the typed line is not echoed, and the earlier
    // password stays.
    void setPasswordRefusesAClosingBrace()
    {
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-server"_s, u"127.0.0.1"_s, u"att"_s, u"gate"_s}), 0);
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, "before\n"), 0);
        const Outcome set = runTool(folder(), {u"set-password"_s}, "x}Port=1\n");
        VERIFY_EXIT(set, 1);
        QVERIFY2(set.err.contains(u"closing brace"_s), qPrintable(set.err));
        QVERIFY(!set.all().contains(u"x}Port=1"_s));
        QCOMPARE(readStored(folder()).server.values.serverpwd, u"before"_s);
    }

    // Encryption defaults to required and show follows set-encryption. An unknown value and a
    // missing CA file both fail with code 1.
    void encryptionAndCertificateSettings()
    {
        initFolder();
        Outcome show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"encryption: required (default)"_s), qPrintable(show.out));
        const Outcome off = runTool(folder(), {u"set-encryption"_s, u"off"_s});
        VERIFY_EXIT(off, 0);
        QVERIFY2(off.out.contains(u"OFF"_s), qPrintable(off.out));
        show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"encryption: off\n"_s), qPrintable(show.out));
        // "maybe" is a value error here (1), unlike set-secure-channel's "maybe" later, which is a
        // usage error (2).
        VERIFY_EXIT(runTool(folder(), {u"set-encryption"_s, u"maybe"_s}), 1);
        VERIFY_EXIT(runTool(folder(), {u"set-certificate"_s, folder() + u"/no-such-ca.pem"_s}), 1);
        // The CA file lies where someone else may write: what the station checks against is the
        // copy made now, in the station's folder and readable by its owner only.
        QTemporaryDir elsewhere;
        const QString ca = elsewhere.filePath(u"school-ca.pem"_s);
        // openssl makes a throw-away self-signed CA valid for two days, so openssl must be on the
        // PATH.
        QCOMPARE(
            QProcess::execute(u"openssl"_s, {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s,
                                             u"-days"_s, u"2"_s, u"-subj"_s, u"/CN=School CA"_s, u"-keyout"_s,
                                             elsewhere.filePath(u"ca.key"_s), u"-out"_s, ca}),
            0);
        // A file holding only the BEGIN line has no usable certificate and must be refused with
        // code 1.
        QFile damaged(elsewhere.filePath(u"damaged.pem"_s));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write("-----BEGIN CERTIFICATE-----\n");
        damaged.close();
        const Outcome refused = runTool(folder(), {u"set-certificate"_s, damaged.fileName()});
        VERIFY_EXIT(refused, 1);
        QVERIFY2(refused.err.contains(u"no PEM certificate"_s), qPrintable(refused.err));
        VERIFY_EXIT(runTool(folder(), {u"set-certificate"_s, ca}), 0);
        const QString copy = folder() + u"/central-ca.pem"_s;
        QFile original(ca);
        QVERIFY(original.open(QIODevice::ReadOnly));
        const QByteArray caText = original.readAll();
        QFile copied(copy);
        QVERIFY(copied.open(QIODevice::ReadOnly));
        // The copy in the station folder matches the original byte for byte.
        QCOMPARE(copied.readAll(), caText);
        // With the current-user bits masked out, only owner read and write may remain: no execute
        // bit, and no group or other bits.
        QCOMPARE(copied.permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // Removing the original shows that show, and the station, rely on the copy rather than on
        // the path that was given.
        QVERIFY(QFile::remove(ca));
        show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"certificate: checked against the CA file "_s + copy) &&
                     show.out.contains(u"encryption: off"_s),
                 qPrintable(show.out));
        // Encryption and the certificate check are separate settings: encryption goes back to
        // required, then the check is turned off with none.
        VERIFY_EXIT(runTool(folder(), {u"set-encryption"_s, u"required"_s}), 0);
        const Outcome none = runTool(folder(), {u"set-certificate"_s, u"none"_s});
        VERIFY_EXIT(none, 0);
        QVERIFY2(none.out.contains(u"NOT checked"_s), qPrintable(none.out));
        show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"encryption: required\n"_s) &&
                     show.out.contains(u"certificate: NOT checked (accepted with set-certificate none)"_s),
                 qPrintable(show.out));
    }

    // trust-server and set-server show what the server presents and pin it once the administrator
    // confirms it, typed or given for a script; the fallback certificate and a fingerprint that
    // does not match are refused; test-server never logs in to a changed certificate.
    void theServersCertificateIsPinnedOnlyOnceConfirmed()
    {
        // Three self-signed certificates. Two share the name sql.school.lan and differ only in key
        // and fingerprint. The third has the subject CN=SSL_Self_Signed_Fallback.
        QTemporaryDir keys;
        auto make = [&](const QString& name, const QString& commonName) {
            return QProcess::execute(u"openssl"_s,
                                     {u"req"_s, u"-x509"_s, u"-newkey"_s, u"rsa:2048"_s, u"-nodes"_s,
                                      u"-days"_s, u"2"_s, u"-subj"_s, u"/CN="_s + commonName, u"-keyout"_s,
                                      keys.filePath(name + u".key"_s), u"-out"_s,
                                      keys.filePath(name + u".pem"_s)}) == 0;
        };
        QVERIFY(make(u"school"_s, u"sql.school.lan"_s));
        QVERIFY(make(u"renewed"_s, u"sql.school.lan"_s));
        QVERIFY(make(u"fallback"_s, u"SSL_Self_Signed_Fallback"_s));
        auto fingerprintOf = [&](const QString& name) {
            QFile file(keys.filePath(name + u".pem"_s));
            // The fingerprint comes from the station's own ServerCertificate, in the form the tool
            // prints. An unreadable file gives an empty string.
            return file.open(QIODevice::ReadOnly) ? ServerCertificate::fromPem(file.readAll())->fingerprint()
                                                  : QString();
        };
        // A server of its own on an address of its own: no login is ever needed here.
        const QString address = u"127.0.0.61"_s;
        // make_unique builds the new server first, and the assignment then destroys the old one,
        // which stops its process before the new one starts on the same address and port.
        std::unique_ptr<test::TdsServer> tds;
        auto serve = [&](const QString& name) {
            tds = std::make_unique<test::TdsServer>();
            return tds->start(address, 1433, address,
                              {u"--certificate"_s, keys.filePath(name + u".pem"_s), u"--key"_s,
                               keys.filePath(name + u".key"_s)});
        };
        QVERIFY(serve(u"school"_s));
        initFolder();
        const QString school = fingerprintOf(u"school"_s);

        // set-server without an answer: saved, not pinned, and it says how to pin.
        const Outcome unanswered = runTool(folder(), {u"set-server"_s, address, u"att"_s, u"gate"_s});
        VERIFY_EXIT(unanswered, 0);
        QVERIFY2(unanswered.out.contains(school) &&
                     unanswered.out.contains(u"subject:     CN=sql.school.lan"_s) &&
                     unanswered.out.contains(u"trust-server"_s),
                 qPrintable(unanswered.out));
        Outcome show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"certificate: NOT checked: no certificate is pinned yet"_s),
                 qPrintable(show.out));

        // Declined, then confirmed by typing yes.
        VERIFY_EXIT(runTool(folder(), {u"trust-server"_s}, "no\n"), 1);
        const Outcome typed = runTool(folder(), {u"trust-server"_s}, "yes\n");
        VERIFY_EXIT(typed, 0);
        QVERIFY2(typed.out.contains(u"Pinned"_s), qPrintable(typed.out));
        show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"certificate: pinned "_s + school), qPrintable(show.out));

        // Renewed: test-server refuses to log in and names both fingerprints; a script's wrong
        // fingerprint pins nothing, the right one does.
        QVERIFY(serve(u"renewed"_s));
        const QString renewed = fingerprintOf(u"renewed"_s);
        const Outcome changed = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(changed, 1);
        // The refusal names both the new and the pinned fingerprint, and on standard error the
        // command to run.
        QVERIFY2(changed.all().contains(renewed) && changed.all().contains(school) &&
                     changed.err.contains(u"corvane-settings trust-server"_s),
                 qPrintable(changed.all()));
        // The TDS server's transcript shows no login, so the tool stopped before it sent any
        // credentials.
        QVERIFY(!tds->transcript().contains(u"login user"_s));
        // The old fingerprint given for a script does not match what the server presents: code 1,
        // and the earlier pin stays.
        const Outcome mismatch = runTool(folder(), {u"trust-server"_s, u"--trust-fingerprint"_s, school});
        VERIFY_EXIT(mismatch, 1);
        QVERIFY(runTool(folder(), {u"show"_s}).out.contains(u"certificate: pinned "_s + school));
        // The fingerprint is also taken in another spelling: mid(7) drops the first seven
        // characters, the length of a leading "SHA256:", and the rest is lower-cased with its
        // colons removed.
        VERIFY_EXIT(runTool(folder(), {u"trust-server"_s, u"--trust-fingerprint"_s,
                                       renewed.mid(7).toLower().remove(u':')}),
                    0);
        QVERIFY(runTool(folder(), {u"show"_s}).out.contains(u"certificate: pinned "_s + renewed));

        // SQL Server's fallback certificate is never pinned, even when confirmed.
        QVERIFY(serve(u"fallback"_s));
        // Even with the matching fingerprint and "yes", the fallback certificate is refused with
        // code 1. The message points to set-certificate none or to a certificate of the server's
        // own.
        const Outcome fallback = runTool(
            folder(), {u"trust-server"_s, u"--trust-fingerprint"_s, fingerprintOf(u"fallback"_s)}, "yes\n");
        VERIFY_EXIT(fallback, 1);
        QVERIFY2(fallback.out.contains(u"set-certificate none"_s) &&
                     fallback.out.contains(u"certificate of its own"_s),
                 qPrintable(fallback.out));
        QVERIFY(runTool(folder(), {u"show"_s}).out.contains(u"certificate: pinned "_s + renewed));

        // A truncated fingerprint is a usage error, and so is --trust-fingerprint given to show.
        VERIFY_EXIT(runTool(folder(), {u"trust-server"_s, u"--trust-fingerprint"_s, u"SHA256:12"_s}), 2);
        VERIFY_EXIT(runTool(folder(), {u"show"_s, u"--trust-fingerprint"_s, renewed}), 2);
    }

    // set-pin reads the PIN from standard input and stores only its hash; an empty line clears it,
    // and anything but 6 to 12 digits leaves what was stored, even a row the station cannot read.
    void setPinStoresOnlyAHash_data()
    {
        QTest::addColumn<QString>("before"); // "none", "999999" or a garbled row
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("after"); // the PIN that opens afterwards, "none" or "garbled"
        // A value in the PIN row that the station cannot read as a stored hash.
        const QString garbled = u"scrypt$1$2$3$x$y"_s;
        // Six digits are the shortest PIN accepted and twelve the longest, as the rows below show.
        QTest::newRow("a PIN") << u"none"_s << QByteArray("471100\n") << 0 << u"was saved"_s << u"471100"_s;
        QTest::newRow("twelve digits replace a PIN")
            << u"999999"_s << QByteArray("012345678901\n") << 0 << u"was saved"_s << u"012345678901"_s;
        // An empty line clears the PIN, removing its row.
        QTest::newRow("an empty line clears it")
            << u"999999"_s << QByteArray("\n") << 0 << u"was cleared"_s << u"none"_s;
        QTest::newRow("a garbled row is reset")
            << garbled << QByteArray("246800\n") << 0 << u"was saved"_s << u"246800"_s;
        QTest::newRow("a garbled row is cleared")
            << garbled << QByteArray("\n") << 0 << u"was cleared"_s << u"none"_s;
        // Refused input leaves what was stored. Over a garbled row, the garbled text itself is
        // left as it was.
        QTest::newRow("letters") << u"999999"_s << QByteArray("47a100\n") << 1 << u"only the digits"_s
                                 << u"999999"_s;
        QTest::newRow("too short") << u"999999"_s << QByteArray("47110\n") << 1 << u"at least 6 digits"_s
                                   << u"999999"_s;
        QTest::newRow("too long") << u"999999"_s << QByteArray("4711471147114\n") << 1 << u"too long"_s
                                  << u"999999"_s;
        QTest::newRow("letters over a garbled row")
            << garbled << QByteArray("abcdef\n") << 1 << u"only the digits"_s << u"garbled"_s;
        // Empty input, with no line at all, gives "No PIN" and code 1.
        QTest::newRow("no input") << u"999999"_s << QByteArray() << 1 << u"No PIN"_s << u"999999"_s;
    }
    void setPinStoresOnlyAHash()
    {
        QFETCH(QString, before);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        QFETCH(QString, after);
        initFolder();
        // Reads the PIN row through the store on each call, so the before and after values come
        // from separate reads.
        auto storedPin = [&] {
            SettingsConnection connection;
            QString error;
            if (!connection.open(QDir(folder()).filePath(u"School.db"_s), &error))
                qWarning("%s", qPrintable(error));
            return SettingsStore::readOperatorPin(connection);
        };
        // Prepares the before state. A garbled value is written straight through the store, so the
        // tool meets a row it did not make.
        if (before == u"999999"_s) {
            VERIFY_EXIT(runTool(folder(), {u"set-pin"_s}, "999999\n"), 0);
        } else if (before != u"none"_s) {
            SettingsConnection connection;
            QString error;
            QVERIFY2(connection.open(QDir(folder()).filePath(u"School.db"_s), &error), qPrintable(error));
            QVERIFY2(SettingsStore::writeOperatorPin(connection, before, &error), qPrintable(error));
        }
        const QString beforeText = storedPin().values;

        const Outcome set = runTool(folder(), {u"set-pin"_s}, input);
        VERIFY_EXIT(set, exitCode);
        QVERIFY2(set.all().contains(says), qPrintable(set.all()));
        // A refusal also says "Nothing was written", except when there was no input at all.
        if (exitCode != 0)
            QVERIFY2(set.err.contains(u"Nothing was written"_s) || input.isEmpty(), qPrintable(set.err));

        const auto stored = storedPin();
        const Outcome show = runTool(folder(), {u"show"_s});
        VERIFY_EXIT(show, 0);
        // "none": no row, and show says not set. "garbled": the row is unchanged, and show says
        // unreadable. Otherwise the expected PIN checks Right against the stored hash, which does
        // not hold the PIN in clear.
        if (after == u"none"_s) {
            QCOMPARE(stored.state, SettingsRead<QString>::State::NoRow);
            QVERIFY2(show.out.contains(u"operator PIN: not set\n"_s), qPrintable(show.out));
        } else if (after == u"garbled"_s) {
            QCOMPARE(stored.values, beforeText);
            QVERIFY2(show.out.contains(u"operator PIN: unreadable"_s), qPrintable(show.out));
        } else {
            QVERIFY(stored.hasRow());
            QCOMPARE(OperatorPin::check(after, stored.values), OperatorPin::Check::Right);
            QVERIFY(!stored.values.contains(after));
            // After a refusal the stored hash must be the very one from before, not just another
            // hash of the same PIN.
            if (exitCode != 0)
                QCOMPARE(stored.values, beforeText);
            QVERIFY2(show.out.contains(u"operator PIN: set\n"_s), qPrintable(show.out));
            QVERIFY2(!show.out.contains(u"WARNING"_s), qPrintable(show.out));
            // section('$', 4) is the stored text from its fifth $-separated field on. show must
            // print no part of it.
            QVERIFY(!show.all().contains(stored.values.section(u'$', 4)));
        }
        // trimmed drops the line end, so typed is the PIN as entered. Neither set nor show may
        // echo it.
        const QString typed = QString::fromUtf8(input).trimmed();
        if (!typed.isEmpty()) {
            QVERIFY2(!set.all().contains(typed), qPrintable(set.all()));
            QVERIFY2(!show.all().contains(typed), qPrintable(show.all()));
        }
    }

    // A PIN stored when four digits were enough still opens the station, and show says to replace it.
    void showWarnsOfAShortStoredPin_data()
    {
        // Each row makes the operatorpin table by hand in one of two layouts and stores one hash
        // in it. says holds the expected warning.
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<QString>("says"); // empty: no warning
        // One stored hash used by every row. Only the layout that holds it, and the shortpin
        // value, change between rows.
        const QString four =
            u"'scrypt$1024$1$1$AAECAwQFBgcICQoLDA0ODw==$aElQ5wyHYKK9xrbkm9ESiSoiP07PLjE/cT5fTNShqJY='"_s;
        // Without a shortpin column the PIN's length is unknown, so show warns that it may be
        // short.
        QTest::newRow("four digits from an older station")
            << QStringList{u"create table operatorpin (pinhash text)"_s,
                           u"insert into operatorpin values (%1)"_s.arg(four)}
            << u"WARNING: the operator PIN was set when 4 were enough and may have fewer than 6 digits"_s;
        // shortpin 1 marks a PIN known to be short. The next row's 0 gives no warning.
        QTest::newRow("four digits, given at the station since")
            << QStringList{u"create table operatorpin (pinhash text, shortpin integer)"_s,
                           u"insert into operatorpin values (%1, 1)"_s.arg(four)}
            << u"WARNING: the operator PIN has fewer than 6 digits"_s;
        QTest::newRow("six digits, given at the station since")
            << QStringList{u"create table operatorpin (pinhash text, shortpin integer)"_s,
                           u"insert into operatorpin values (%1, 0)"_s.arg(four)}
            << QString();
    }
    void showWarnsOfAShortStoredPin()
    {
        QFETCH(QStringList, statements);
        QFETCH(QString, says);
        initFolder();
        {
            SettingsConnection connection;
            QString error;
            QVERIFY2(connection.open(QDir(folder()).filePath(u"School.db"_s), &error), qPrintable(error));
            // Each statement runs in its own query, and each must succeed, so the table is one
            // that init did not make.
            for (const QString& statement : statements) {
                QSqlQuery query(connection.database());
                QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
            }
        }
        const Outcome show = runTool(folder(), {u"show"_s});
        VERIFY_EXIT(show, 0);
        // Every row counts as a set PIN. Only the warning differs.
        QVERIFY2(show.out.contains(u"operator PIN: set\n"_s), qPrintable(show.out));
        if (says.isEmpty()) {
            QVERIFY2(!show.out.contains(u"WARNING"_s), qPrintable(show.out));
        } else {
            QVERIFY2(show.out.contains(says), qPrintable(show.out));
            QVERIFY2(show.out.contains(u"set a longer one with corvane-settings set-pin"_s),
                     qPrintable(show.out));
        }
    }

    // Values set-readers must refuse before writing anything. Each list is the entrance address,
    // entrance key, exit address and exit key. The addresses go on the command line and the keys
    // on standard input.
    void setReadersChecksBeforeWriting_data()
    {
        QTest::addColumn<QStringList>("values");
        QTest::addColumn<QString>("says");
        QTest::newRow("three numbers")
            << QStringList{u"10.0.0"_s, u"1"_s, u"127.0.0.12"_s, u"2"_s} << u"entrance"_s;
        QTest::newRow("host name") << QStringList{u"127.0.0.11"_s, u"1"_s, u"reader2.lan"_s, u"2"_s}
                                   << u"exit"_s;
        QTest::newRow("number above 255")
            << QStringList{u"127.0.0.256"_s, u"1"_s, u"127.0.0.12"_s, u"2"_s} << u"0 to 255"_s;
        // The broadcast and wildcard addresses name no single device and are refused as such.
        QTest::newRow("broadcast") << QStringList{u"255.255.255.255"_s, u"1"_s, u"127.0.0.12"_s, u"2"_s}
                                   << u"single device"_s;
        QTest::newRow("wildcard") << QStringList{u"127.0.0.11"_s, u"1"_s, u"0.0.0.0"_s, u"2"_s}
                                  << u"single device"_s;
        // 010 is refused outright, since some parsers read a leading zero as octal and would take
        // it as 8 instead of 10.
        QTest::newRow("leading zero, read as octal elsewhere")
            << QStringList{u"127.0.0.010"_s, u"1"_s, u"127.0.0.12"_s, u"2"_s} << u"leading zeros"_s;
        QTest::newRow("key with letters")
            << QStringList{u"127.0.0.11"_s, u"12a"_s, u"127.0.0.12"_s, u"2"_s} << u"whole number"_s;
        // 4294967296 is 2^32, one past the largest unsigned 32-bit value and above every signed
        // one.
        QTest::newRow("key above 32 bits")
            << QStringList{u"127.0.0.11"_s, u"1"_s, u"127.0.0.12"_s, u"4294967296"_s} << u"whole number"_s;
        QTest::newRow("key with a blank inside")
            << QStringList{u"127.0.0.11"_s, u"1 5"_s, u"127.0.0.12"_s, u"2"_s} << u"whole number"_s;
        QTest::newRow("key with a fraction")
            << QStringList{u"127.0.0.11"_s, u"1.5"_s, u"127.0.0.12"_s, u"2"_s} << u"whole number"_s;
        QTest::newRow("empty key") << QStringList{u"127.0.0.11"_s, QString(), u"127.0.0.12"_s, u"2"_s}
                                   << u"whole number"_s;
        // A three-item list leaves out the exit key, so only one line reaches standard input.
        QTest::newRow("exit key missing") << QStringList{u"127.0.0.11"_s, u"1"_s, u"127.0.0.12"_s}
                                          << u"No communication key for the exit reader"_s;
    }
    void setReadersChecksBeforeWriting()
    {
        QFETCH(QStringList, values);
        QFETCH(QString, says);
        initFolder();
        // One input line per key given, entrance first.
        QByteArray keys = values[1].toUtf8() + '\n';
        if (values.size() > 3)
            keys += values[3].toUtf8() + '\n';
        const Outcome set = runTool(folder(), {u"set-readers"_s, values[0], values[2]}, keys);
        VERIFY_EXIT(set, 1);
        QVERIFY2(set.err.contains(says), qPrintable(set.err));
        QVERIFY2(set.err.contains(u"Nothing was written"_s), qPrintable(set.err));
        // A key is a secret: even a wrong one is not repeated back.
        if (values[1].size() > 1)
            QVERIFY2(!set.all().contains(values[1]), qPrintable(set.all()));
        // The reader table still holds only the single empty row made by init.
        const Stored stored = readStored(folder());
        QCOMPARE(stored.readerRows, 1);
        QVERIFY(stored.readers.values.IPaddressentrance.isEmpty());
        QVERIFY(stored.readers.values.commkeyexit.isEmpty());
    }

    // The signed 32-bit extremes are stored as typed, and the entrance key reads back as qint32's
    // minimum. -2147483647 - 1 writes that minimum without a literal that overflows.
    void setReadersStoresWholeKeys()
    {
        initFolder();
        const Outcome set = runTool(folder(), {u"set-readers"_s, u"127.0.0.11"_s, u"127.0.0.12"_s},
                                    "-2147483648\n2147483647\n");
        VERIFY_EXIT(set, 0);
        const Stored stored = readStored(folder());
        QCOMPARE(stored.readers.values.IPaddressentrance, u"127.0.0.11"_s);
        QCOMPARE(stored.readers.values.commkeyentrance, u"-2147483648"_s);
        QCOMPARE(stored.readers.values.IPaddressexit, u"127.0.0.12"_s);
        QCOMPARE(stored.readers.values.commkeyexit, u"2147483647"_s);
        QCOMPARE(ValueRules::commKeyValue(stored.readers.values.commkeyentrance), qint32(-2147483647 - 1));
    }

    // set-reader stores each gate's kind and place; structure errors are usage errors, values that
    // break a rule failures, and neither writes anything.
    void setReaderStoresEachKind_data()
    {
        // Each row lists the arguments after set-reader, the expected code, a piece of output, and
        // the lines show must print after success.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QStringList>("shows");
        const auto row = [](const char* name, const QStringList& arguments, int exitCode, const QString& says,
                            const QStringList& shows = {}) {
            QTest::newRow(name) << arguments << exitCode << says << shows;
        };
        const QString osdp = u"osdp"_s;
        const QString device = u"--device"_s;
        // Given only a device, osdp gets speed 9600, bus address 0, card rule wiegand26-card and
        // Secure Channel on with no key. The other gate stays "network (default)".
        row("osdp with the defaults", {u"entrance"_s, osdp, device, u"/dev/ttyUSB0"_s}, 0,
            u"corvane-settings pair-reader entrance"_s,
            {u"entrance kind: osdp\n"_s, u"entrance device: /dev/ttyUSB0\n"_s, u"entrance speed: 9600\n"_s,
             u"entrance bus address: 0\n"_s, u"entrance card rule: wiegand26-card\n"_s,
             u"entrance Secure Channel: on\n"_s, u"entrance Secure Channel key: not set\n"_s,
             u"exit kind: network (default)\n"_s});
        row("osdp with every option",
            {u"exit"_s, osdp, device, u"/dev/serial/by-id/usb-FTDI-if00-port0"_s, u"--speed"_s, u"38400"_s,
             u"--address"_s, u"126"_s, u"--card-rule"_s, u"wiegand26-facility-card"_s},
            0, u"bus address 126"_s,
            {u"exit device: /dev/serial/by-id/usb-FTDI-if00-port0\n"_s, u"exit speed: 38400\n"_s,
             u"exit bus address: 126\n"_s, u"exit card rule: wiegand26-facility-card\n"_s,
             u"entrance kind: network (default)\n"_s});
        // Options may also be written as --name=value.
        row("options written with =",
            {u"entrance"_s, osdp, u"--device=/dev/ttyUSB1"_s, u"--address=7"_s, u"--card-rule=raw-bits"_s}, 0,
            u"/dev/ttyUSB1"_s, {u"entrance bus address: 7\n"_s, u"entrance card rule: raw-bits\n"_s});
        row("serial", {u"exit"_s, u"serial"_s, device, u"/dev/ttyACM0"_s, u"--speed"_s, u"115200"_s}, 0,
            u"serial card reader on /dev/ttyACM0"_s,
            {u"exit kind: serial\n"_s, u"exit device: /dev/ttyACM0\n"_s, u"exit speed: 115200\n"_s});
        row("network", {u"entrance"_s, u"network"_s}, 0, u"network reader"_s,
            {u"entrance kind: network\n"_s, u"entrance address and key: under [readers]"_s});
        // From here to "an option twice" the rows are usage errors (2). The rest break a value
        // rule (1).
        row("no kind", {u"entrance"_s}, 2, u"gate and the kind"_s);
        row("unknown gate", {u"side"_s, osdp, device, u"/dev/ttyUSB0"_s}, 2, u"entrance or exit"_s);
        row("unknown kind", {u"entrance"_s, u"bluetooth"_s}, 2, u"network, osdp or serial"_s);
        row("osdp without a device", {u"entrance"_s, osdp, u"--speed"_s, u"9600"_s}, 2, u"needs --device"_s);
        row("network with a device", {u"entrance"_s, u"network"_s, device, u"/dev/ttyUSB0"_s}, 2,
            u"takes no options"_s);
        row("serial with a bus address",
            {u"entrance"_s, u"serial"_s, device, u"/dev/ttyACM0"_s, u"--address"_s, u"1"_s}, 2,
            u"not --address"_s);
        row("an option without its value", {u"entrance"_s, osdp, device}, 2, u"needs a value"_s);
        row("an option twice", {u"entrance"_s, osdp, device, u"/dev/a"_s, device, u"/dev/b"_s}, 2,
            u"given twice"_s);
        // Speed 4800 is refused with the list of speeds, whose text includes 115200.
        row("speed 4800", {u"entrance"_s, osdp, device, u"/dev/ttyUSB0"_s, u"--speed"_s, u"4800"_s}, 1,
            u"115200"_s);
        row("bus address 127", {u"entrance"_s, osdp, device, u"/dev/ttyUSB0"_s, u"--address"_s, u"127"_s}, 1,
            u"0 to 126"_s);
        row("unknown card rule",
            {u"entrance"_s, osdp, device, u"/dev/ttyUSB0"_s, u"--card-rule"_s, u"wiegand34"_s}, 1,
            u"raw-bits"_s);
        row("relative device", {u"entrance"_s, u"serial"_s, device, u"ttyACM0"_s}, 1, u"absolute"_s);
        // A path that is absolute but contains ".." is still refused, and the message quotes "..".
        row("device with a parent component", {u"entrance"_s, u"serial"_s, device, u"/dev/../etc/passwd"_s},
            1, u"\"..\""_s);
    }
    void setReaderStoresEachKind()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        QFETCH(QStringList, shows);
        initFolder();
        const Outcome set = runTool(folder(), QStringList{u"set-reader"_s} + arguments);
        VERIFY_EXIT(set, exitCode);
        QVERIFY2(set.all().contains(says), qPrintable(set.all()));
        // Only a serial reader that was stored is said to take numbers from anyone on its line.
        const bool serialStored = exitCode == 0 && arguments.value(1) == u"serial"_s;
        QCOMPARE(set.out.contains(u"Warning: a serial card reader is not authenticated: any device that can "
                                  u"write to its line can present any number"_s),
                 serialStored);
        QCOMPARE(set.out.contains(u"use an OSDP reader with the Secure Channel"_s), serialStored);
        if (exitCode == 2)
            QVERIFY2(set.err.contains(u"Usage: corvane-settings"_s), qPrintable(set.err));
        // A failure that is not a usage error must say "Nothing was written".
        if (exitCode != 0)
            QVERIFY2(set.exitCode == 2 || set.err.contains(u"Nothing was written"_s), qPrintable(set.err));
        const Outcome show = runTool(folder(), {u"show"_s});
        VERIFY_EXIT(show, 0);
        // After any failure, both gates still show the default network kind.
        if (exitCode != 0)
            shows = QStringList{u"entrance kind: network (default)\n"_s, u"exit kind: network (default)\n"_s};
        for (const QString& line : shows)
            QVERIFY2(show.out.contains(line), qPrintable(line + u"\n"_s + show.out));
    }

    // Both gates' readers on one tty must be able to share it; a refusal says why and writes nothing.
    void setReaderRefusesReadersThatCannotShareATty_data()
    {
        // The exit reader is stored first, then the entrance reader is tried against it.
        QTest::addColumn<QStringList>("exitReader");
        QTest::addColumn<QStringList>("entranceReader");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        const auto row = [](const char* name, const QStringList& exitReader,
                            const QStringList& entranceReader, int exitCode, const QString& says) {
            QTest::newRow(name) << exitReader << entranceReader << exitCode << says;
        };
        const QString osdp = u"osdp"_s;
        const QString serial = u"serial"_s;
        const QString device = u"--device"_s;
        const QString tty = u"/dev/ttyUSB0"_s;
        // Two OSDP readers on one tty, both at the default bus address 0, collide.
        row("OSDP, one address", {osdp, device, tty}, {osdp, device, tty}, 1,
            u"The exit reader is already at bus address 0 on /dev/ttyUSB0: readers on one tty need different "
            u"bus addresses"_s);
        // "--address 5" and "--address=5" count as the same address.
        row("OSDP, one address given", {osdp, device, tty, u"--address"_s, u"5"_s},
            {osdp, device, tty, u"--address=5"_s}, 1, u"already at bus address 5"_s);
        // Different addresses, but the entrance asks for 19200 while the exit uses the default
        // 9600.
        row("OSDP, two speeds", {osdp, device, tty, u"--address"_s, u"1"_s},
            {osdp, device, tty, u"--address"_s, u"2"_s, u"--speed"_s, u"19200"_s}, 1,
            u"The exit reader is already on /dev/ttyUSB0 at 9600 bit/s: readers on one tty share its speed"_s);
        row("serial beside OSDP", {osdp, device, tty}, {serial, device, tty}, 1,
            u"The exit reader is already on /dev/ttyUSB0: a tty carries one serial card reader, or OSDP "
            u"readers only"_s);
        row("OSDP beside serial at one speed", {serial, device, tty, u"--speed"_s, u"9600"_s},
            {osdp, device, tty, u"--address"_s, u"3"_s}, 1, u"one serial card reader"_s);
        row("two serial readers", {serial, device, tty}, {serial, device, tty}, 1,
            u"one serial card reader"_s);
        // The same tty and speed with different bus addresses is accepted.
        row("OSDP, two addresses at one speed", {osdp, device, tty, u"--address"_s, u"1"_s},
            {osdp, device, tty, u"--address"_s, u"2"_s}, 0, u"bus address 2"_s);
        row("OSDP on another tty at another speed", {osdp, device, tty},
            {osdp, device, u"/dev/ttyUSB1"_s, u"--speed"_s, u"19200"_s}, 0, u"/dev/ttyUSB1"_s);
        row("serial on another tty", {osdp, device, tty}, {serial, device, u"/dev/ttyACM0"_s}, 0,
            u"/dev/ttyACM0"_s);
        // A network reader has no tty, so there is nothing to share.
        row("a network reader beside", {u"network"_s}, {osdp, device, tty}, 0, u"bus address 0"_s);
    }
    void setReaderRefusesReadersThatCannotShareATty()
    {
        QFETCH(QStringList, exitReader);
        QFETCH(QStringList, entranceReader);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        initFolder();
        VERIFY_EXIT(runTool(folder(), QStringList{u"set-reader"_s, u"exit"_s} + exitReader), 0);
        // When the entrance is refused, show must print exactly the same text before and after.
        const Outcome before = runTool(folder(), {u"show"_s});
        const Outcome set = runTool(folder(), QStringList{u"set-reader"_s, u"entrance"_s} + entranceReader);
        VERIFY_EXIT(set, exitCode);
        QVERIFY2(set.all().contains(says), qPrintable(set.all()));
        const Outcome after = runTool(folder(), {u"show"_s});
        if (exitCode != 0) {
            QVERIFY2(set.err.contains(u"Nothing was written."_s), qPrintable(set.err));
            QCOMPARE(after.out, before.out);
            QVERIFY2(after.out.contains(u"entrance kind: network (default)\n"_s), qPrintable(after.out));
        } else {
            // On success, show prints the entrance's kind, which is the first argument of its
            // reader.
            QVERIFY2(after.out.contains(u"entrance kind: %1\n"_s.arg(entranceReader.first())),
                     qPrintable(after.out));
        }
        // The gate already stored may be stored again where it is.
        VERIFY_EXIT(runTool(folder(), QStringList{u"set-reader"_s, u"exit"_s} + exitReader), 0);
    }

    // The key comes from standard input only, is never repeated (not even a refused one), and show
    // says only whether there is one.
    void setReaderKeyReadsStandardInput_data()
    {
        // Each row gives the arguments, the key line on standard input, the expected code and a
        // piece of output.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        const QStringList entrance{u"set-reader-key"_s, u"entrance"_s};
        // A key is 32 hex digits in either case. A CRLF line end is accepted.
        QTest::newRow("upper case") << entrance << "A1B2C3D4E5F60718293A4B5C6D7E8F90\n"_ba << 0 << u"saved"_s;
        QTest::newRow("lower case, CRLF")
            << entrance << "a1b2c3d4e5f60718293a4b5c6d7e8f90\r\n"_ba << 0 << u"saved"_s;
        // The row's key is the one the tool calls the install key, and it must be refused as such.
        QTest::newRow("the install key")
            << entrance << "303132333435363738393A3B3C3D3E3F\n"_ba << 1 << u"install key"_s;
        // A key made of one byte repeated is refused with that reason.
        QTest::newRow("all zeros") << entrance << "00000000000000000000000000000000\n"_ba << 1
                                   << u"one byte repeated"_s;
        QTest::newRow("one byte repeated")
            << entrance << "7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E7E\n"_ba << 1 << u"one byte repeated"_s;
        // 31 digits and non-hex characters both fail the format check.
        QTest::newRow("31 digits") << entrance << "A1B2C3D4E5F60718293A4B5C6D7E8F9\n"_ba << 1
                                   << u"32 hex digits"_s;
        QTest::newRow("not hex") << entrance << "A1B2C3D4E5F60718293A4B5C6D7E8FXY\n"_ba << 1
                                 << u"32 hex digits"_s;
        QTest::newRow("nothing on standard input") << entrance << QByteArray() << 1 << u"No key"_s;
        QTest::newRow("the key on the command line")
            << QStringList{u"set-reader-key"_s, u"entrance"_s, u"A1B2C3D4E5F60718293A4B5C6D7E8F90"_s}
            << QByteArray() << 2 << u"standard input"_s;
        QTest::newRow("unknown gate")
            << QStringList{u"set-reader-key"_s, u"side"_s} << "A1B2C3D4E5F60718293A4B5C6D7E8F90\n"_ba << 2
            << u"entrance or exit"_s;
    }
    void setReaderKeyReadsStandardInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        initFolder();
        // An OSDP entrance is stored first, so the key has a reader row to go into.
        VERIFY_EXIT(
            runTool(folder(), {u"set-reader"_s, u"entrance"_s, u"osdp"_s, u"--device"_s, u"/dev/ttyUSB0"_s}),
            0);
        const Outcome set = runTool(folder(), arguments, input);
        VERIFY_EXIT(set, exitCode);
        QVERIFY2(set.all().contains(says), qPrintable(set.all()));
        const Outcome show = runTool(folder(), {u"show"_s});
        // key is the input without its line end. Neither it nor its first twelve digits may
        // appear, in any case, in set's or show's output.
        const QString key = QString::fromLatin1(input.trimmed());
        for (const Outcome& outcome : {set, show}) {
            QVERIFY(!outcome.all().contains(u"A1B2C3D4E5F6"_s, Qt::CaseInsensitive));
            if (!key.isEmpty())
                QVERIFY2(!outcome.all().contains(key, Qt::CaseInsensitive), qPrintable(outcome.all()));
        }
        // show only says whether a key is stored, "set" or "not set".
        const QString stored = exitCode == 0 ? u"set"_s : u"not set"_s;
        QVERIFY2(show.out.contains(u"entrance Secure Channel key: %1\n"_s.arg(stored)), qPrintable(show.out));
        // The rest of the row stays as it was.
        QVERIFY2(show.out.contains(u"entrance device: /dev/ttyUSB0\n"_s), qPrintable(show.out));
    }

    // Switching Secure Channel off warns; changing the reader's place keeps the key and that choice.
    void secureChannelOffWarnsAndIsKept()
    {
        initFolder();
        VERIFY_EXIT(
            runTool(folder(), {u"set-reader"_s, u"exit"_s, u"osdp"_s, u"--device"_s, u"/dev/ttyUSB0"_s}), 0);
        VERIFY_EXIT(runTool(folder(), {u"set-reader-key"_s, u"exit"_s}, "A1B2C3D4E5F60718293A4B5C6D7E8F90\n"),
                    0);
        // Turning the Secure Channel off is allowed but warns that the link is unprotected.
        const Outcome off = runTool(folder(), {u"set-secure-channel"_s, u"exit"_s, u"off"_s});
        VERIFY_EXIT(off, 0);
        QVERIFY2(off.out.contains(u"WARNING"_s) && off.out.contains(u"unprotected"_s), qPrintable(off.out));
        // Moving the reader to another device and speed keeps both the stored key and the off
        // choice.
        VERIFY_EXIT(runTool(folder(), {u"set-reader"_s, u"exit"_s, u"osdp"_s, u"--device"_s,
                                       u"/dev/ttyUSB1"_s, u"--speed"_s, u"19200"_s}),
                    0);
        Outcome show = runTool(folder(), {u"show"_s});
        for (const QString& line : {u"exit device: /dev/ttyUSB1\n"_s, u"exit Secure Channel: OFF"_s,
                                    u"exit Secure Channel key: set\n"_s})
            QVERIFY2(show.out.contains(line), qPrintable(line + u"\n"_s + show.out));
        // A value other than on or off is a usage error (2).
        VERIFY_EXIT(runTool(folder(), {u"set-secure-channel"_s, u"exit"_s, u"maybe"_s}), 2);
        const Outcome on = runTool(folder(), {u"set-secure-channel"_s, u"exit"_s, u"on"_s});
        VERIFY_EXIT(on, 0);
        // Turning it back on gives no warning.
        QVERIFY(!on.out.contains(u"WARNING"_s));
        show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"exit Secure Channel: on\n"_s), qPrintable(show.out));
    }

    // A reader row the station cannot read is shown as such; set-reader replaces it.
    void anUnreadableReaderRowIsShownAndReplaced()
    {
        initFolder();
        {
            SettingsConnection connection;
            QString error;
            QVERIFY2(connection.open(QDir(folder()).filePath(u"School.db"_s), &error), qPrintable(error));
            QSqlQuery query(connection.database());
            // A readerkinds row with kind rs232, which the station does not know. show reports the
            // row as unreadable and shows the raw value.
            QVERIFY(query.exec(u"create table readerkinds (gate text, kind text, device text, speed integer, "
                               u"busaddress integer, sckey text, securechannel integer, cardrule text)"_s));
            QVERIFY(query.exec(u"insert into readerkinds values ('entrance', 'rs232', '/dev/ttyS0', 9600, 0, "
                               u"'', 1, 'raw-bits')"_s));
        }
        Outcome show = runTool(folder(), {u"show"_s});
        VERIFY_EXIT(show, 0);
        QVERIFY2(show.out.contains(u"entrance kind: unreadable"_s) && show.out.contains(u"rs232"_s),
                 qPrintable(show.out));
        // set-secure-channel cannot change an unreadable row (1), but set-reader replaces the row
        // whole.
        VERIFY_EXIT(runTool(folder(), {u"set-secure-channel"_s, u"entrance"_s, u"on"_s}), 1);
        VERIFY_EXIT(
            runTool(folder(), {u"set-reader"_s, u"entrance"_s, u"serial"_s, u"--device"_s, u"/dev/ttyS0"_s}),
            0);
        show = runTool(folder(), {u"show"_s});
        QVERIFY2(show.out.contains(u"entrance kind: serial\n"_s), qPrintable(show.out));
    }

    // Pairing gives a reader in install mode a fresh key and stores it; anything else changes nothing.
    void pairReader_data()
    {
        // Each row gives the simulator's options, the key it starts with (empty for none), whether
        // the exit gate is OSDP, the expected code and a piece of output.
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<QByteArray>("simKey");
        QTest::addColumn<bool>("osdpGate");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        QTest::newRow("reader in install mode")
            << QStringList{u"--install-mode"_s} << QByteArray() << true << 0 << u"is paired"_s;
        // Pairing still succeeds when the reader's answer to the new key is lost.
        QTest::newRow("the answer to the new key lost")
            << QStringList{u"--install-mode"_s, u"--lose-keyset-answer"_s} << QByteArray() << true << 0
            << u"is paired"_s;
        // A simulator started with a key is not in install mode. Pairing fails with NAK 6 and
        // reports that nothing was changed.
        QTest::newRow("reader already keyed")
            << QStringList() << QByteArray::fromHex("00112233445566778899AABBCCDDEEFF") << true << 1
            << u"Pairing the exit reader failed: the reader is not in install mode "
               u"(it refused the install key, NAK 6). Nothing was changed."_s;
        QTest::newRow("gate with a network reader")
            << QStringList{u"--install-mode"_s} << QByteArray() << false << 1 << u"has no OSDP reader"_s;
    }
    void pairReader()
    {
        QFETCH(QStringList, simOptions);
        QFETCH(QByteArray, simKey);
        QFETCH(bool, osdpGate);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        test::OsdpSim sim;
        // The simulator answers at bus address 3, the address the exit gate is set to.
        QVERIFY(sim.start(simOptions + QStringList{u"--address"_s, u"3"_s}, simKey));
        initFolder();
        // With osdpGate false the exit gate stays a network reader, which pair-reader refuses.
        if (osdpGate)
            VERIFY_EXIT(runTool(folder(), {u"set-reader"_s, u"exit"_s, u"osdp"_s, u"--device"_s, sim.path(),
                                           u"--address"_s, u"3"_s}),
                        0);
        const Outcome pair = runTool(folder(), {u"pair-reader"_s, u"exit"_s});
        VERIFY_EXIT(pair, exitCode);
        QVERIFY2(pair.all().contains(said), qPrintable(pair.all()));
        const Outcome show = runTool(folder(), {u"show"_s});
        if (osdpGate) {
            const QString key = exitCode == 0 ? u"set"_s : u"not set"_s;
            QVERIFY2(show.out.contains(u"exit Secure Channel key: %1\n"_s.arg(key)), qPrintable(show.out));
        }
        // The simulator's log proves the new key reached the reader, not just the settings file.
        if (exitCode == 0)
            QVERIFY(sim.waitForLine(u"keyset: a new key was set"_s));
    }

    // Pairing records the reader's identity; a reader holding the stored key (set by hand, or an
    // impostor refused for its identity) is paired again without install mode.
    void pairReaderRecordsTheIdentity()
    {
        // The simulator starts keyed, with a client UID and serial number. The same key is set by
        // hand, so pairing can go ahead without install mode.
        test::OsdpSim sim;
        QVERIFY(sim.start({u"--uid"_s, u"1122334455667788"_s, u"--serial"_s, u"4242"_s},
                          QByteArray::fromHex("00112233445566778899AABBCCDDEEFF")));
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-reader"_s, u"exit"_s, u"osdp"_s, u"--device"_s, sim.path()}), 0);
        VERIFY_EXIT(runTool(folder(), {u"set-reader-key"_s, u"exit"_s}, "00112233445566778899AABBCCDDEEFF\n"),
                    0);
        Outcome show = runTool(folder(), {u"show"_s});
        // Before pairing, no identity is recorded.
        QVERIFY2(show.out.contains(u"exit reader identity: not recorded"_s), qPrintable(show.out));
        const Outcome pair = runTool(folder(), {u"pair-reader"_s, u"exit"_s});
        VERIFY_EXIT(pair, 0);
        QVERIFY2(pair.out.contains(u"client UID 1122334455667788, serial number 4242"_s),
                 qPrintable(pair.out));
        QVERIFY(sim.waitForLine(u"keyset: a new key was set"_s));
        show = runTool(folder(), {u"show"_s});
        QVERIFY2(
            show.out.contains(u"exit reader identity: client UID 1122334455667788, serial number 4242\n"_s),
            qPrintable(show.out));
        QVERIFY2(show.out.contains(u"exit Secure Channel key: set\n"_s), qPrintable(show.out));
        // After pairing, no step is left "pending".
        QVERIFY(!show.out.contains(u"pending"_s));
    }

    // A new reader comes at its maker's address and speed: osdp_COMSET moves it to the gate's.
    void setReaderAddress_data()
    {
        QTest::addColumn<QStringList>("simOptions");
        QTest::addColumn<QStringList>("from");
        QTest::addColumn<bool>("osdpGate");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("said");
        // A new reader: install mode, at bus address 0.
        const QStringList newReader{u"--install-mode"_s, u"--address"_s, u"0"_s};
        // Without --from options the tool finds the one reader on the line and moves it to the
        // gate's address 7 at 19200.
        QTest::newRow("the one reader on the cable")
            << newReader << QStringList() << true << 0
            << u"The exit reader now answers at bus address 7, 19200 bit/s."_s;
        QTest::newRow("from its maker's address")
            << newReader << QStringList{u"--from-address"_s, u"0"_s, u"--from-speed"_s, u"9600"_s} << true
            << 0 << u"The exit reader now answers at bus address 7, 19200 bit/s."_s;
        // Asking at address 3, where no reader is, fails at the default speed of 9600.
        QTest::newRow("nothing at that address")
            << newReader << QStringList{u"--from-address"_s, u"3"_s} << true << 1
            << u"Moving the exit reader failed: nothing answered at bus address 3, 9600 bit/s"_s;
        QTest::newRow("gate with a network reader")
            << newReader << QStringList() << false << 1 << u"has no OSDP reader"_s;
    }
    void setReaderAddress()
    {
        QFETCH(QStringList, simOptions);
        QFETCH(QStringList, from);
        QFETCH(bool, osdpGate);
        QFETCH(int, exitCode);
        QFETCH(QString, said);
        test::OsdpSim sim;
        QVERIFY(sim.start(simOptions));
        initFolder();
        if (osdpGate)
            VERIFY_EXIT(runTool(folder(), {u"set-reader"_s, u"exit"_s, u"osdp"_s, u"--device"_s, sim.path(),
                                           u"--address"_s, u"7"_s, u"--speed"_s, u"19200"_s}),
                        0);
        // On success the simulator logs the COMSET, and the reader is then paired at its new
        // place.
        const Outcome moved = runTool(folder(), QStringList{u"set-reader-address"_s, u"exit"_s} + from);
        VERIFY_EXIT(moved, exitCode);
        QVERIFY2(moved.all().contains(said), qPrintable(moved.all()));
        if (exitCode != 0)
            return;
        QVERIFY(sim.waitForLine(u"comset: address 7, 19200 bit/s"_s));
        // Where it was sent, it is paired as docs/readers.md goes on.
        const Outcome pair = runTool(folder(), {u"pair-reader"_s, u"exit"_s});
        VERIFY_EXIT(pair, 0);
        QVERIFY(sim.waitForLine(u"keyset: a new key was set"_s));
    }

    void testServerWithoutAServerSaysSo()
    {
        initFolder();
        // After only init, no server is stored, and test-server says so with code 1.
        const Outcome test = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(test, 1);
        QVERIFY2(test.err.contains(u"No central server is configured"_s), qPrintable(test.err));
    }

    void testServerAgainstTheCentralServer()
    {
        test::CentralServer server;
        CORVANE_START_CENTRAL_OR_SKIP(server);
        // The password plus a newline, the line set-password reads.
        const QByteArray password = test::CentralServer::password().toUtf8() + '\n';
        initFolder();
        // Stores the address, the test database and a login. The password is left as it was set.
        auto setServer = [&](const QString& address, const QString& login) {
            VERIFY_EXIT(runTool(folder(), {u"set-server"_s, address, test::CentralServer::database(), login}),
                        0);
        };

        // Good credentials, stored with the password's quote and blank.
        setServer(server.address(), test::CentralServer::login());
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, password), 0);
        const Outcome good = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(good, 0);
        QVERIFY2(good.out.contains(u"connected"_s), qPrintable(good.out));
        // The real password appears on neither stream.
        QVERIFY(!good.all().contains(test::CentralServer::password()));

        // A wrong password: the login is refused and the tool says so without showing either password.
        const QString wrong = u"wr0ng 'secret"_s;
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, wrong.toUtf8() + '\n'), 0);
        const Outcome refused = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(refused, 1);
        QVERIFY2(refused.err.contains(u"Login refused"_s), qPrintable(refused.err));
        QVERIFY(!refused.all().contains(wrong));
        QVERIFY(!refused.all().contains(u"Pwd="_s + wrong));
        // No fragment of the connection string appears either.
        QVERIFY(!refused.all().contains(u"Driver="_s));
        // A one-letter password must not be hidden by masking its letter wherever it stands: that
        // mangles the explanation and spells the password out by the gaps.
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, "e\n"), 0);
        const Outcome oneLetter = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(oneLetter, 1);
        QVERIFY2(oneLetter.err.contains(u"Login refused: The server "_s + server.address()),
                 qPrintable(oneLetter.err));
        // No mask appears anywhere in the output.
        QVERIFY2(!oneLetter.all().contains(u"******"_s), qPrintable(oneLetter.all()));

        // A wrong login with the right password.
        VERIFY_EXIT(runTool(folder(), {u"set-password"_s}, password), 0);
        setServer(server.address(), u"nobody"_s);
        const Outcome noLogin = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(noLogin, 1);
        QVERIFY2(noLogin.err.contains(u"Login refused"_s), qPrintable(noLogin.err));

        // A wrong database.
        setServer(server.address(), test::CentralServer::login());
        // The same server and login with a database name that does not exist.
        VERIFY_EXIT(runTool(folder(),
                            {u"set-server"_s, server.address(), u"nosuchdb"_s, test::CentralServer::login()}),
                    0);
        const Outcome noDatabase = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(noDatabase, 1);
        QVERIFY2(noDatabase.err.contains(u"Wrong database"_s), qPrintable(noDatabase.err));

        // A server that cannot encrypt: the station will not send the password in clear.
        setServer(server.address(), test::CentralServer::login());
        if (test::CentralServer::overTds()) {
            // The TDS server is restarted with encryption off for one run, then restarted normally
            // before the checks, so a failed check does not leave the later steps without
            // encryption.
            QVERIFY(server.restartTds({u"--encryption"_s, u"off"_s}));
            const Outcome clear = runTool(folder(), {u"test-server"_s});
            QVERIFY(server.restartTds({}));
            VERIFY_EXIT(clear, 1);
            QVERIFY2(clear.err.contains(u"No encryption"_s) && clear.err.contains(u"cannot encrypt"_s),
                     qPrintable(clear.err));
        }

        // Nothing listening on the SQL Server port.
        server.stop();
        // The server is stopped for one run and restarted before the checks, for the steps that
        // follow.
        const Outcome down = runTool(folder(), {u"test-server"_s});
        QVERIFY(server.restart());
        VERIFY_EXIT(down, 1);
        QVERIFY2(down.err.contains(u"Nothing listening on port 1433"_s), qPrintable(down.err));

        // A server stored by a host name before the tool refused one: the probe cannot check it, so
        // the station would never connect.
        {
            SettingsConnection connection;
            QString error;
            QVERIFY2(connection.open(QDir(folder()).filePath(u"School.db"_s), &error), qPrintable(error));
            // writeServer stores a host name directly, getting round the tool's refusal of one.
            QVERIFY(
                SettingsStore::writeServer(connection,
                                           {u"localhost"_s, test::CentralServer::database(),
                                            test::CentralServer::login(), test::CentralServer::password()},
                                           &error));
        }
        const Outcome byName = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(byName, 1);
        QVERIFY2(byName.err.contains(u"Probe failed"_s) && byName.err.contains(u"IPv4"_s),
                 qPrintable(byName.err));

        // A host that swallows the echo.
        const QString silent = test::silentHost();
        // silentHost returns an empty string when no private network namespace is available here,
        // and the last step is skipped.
        if (silent.isEmpty())
            QSKIP("no private network namespace here: the silent-host case needs one");
        setServer(silent, test::CentralServer::login());
        const Outcome quiet = runTool(folder(), {u"test-server"_s});
        VERIFY_EXIT(quiet, 1);
        QVERIFY2(quiet.err.contains(u"Probe silent"_s), qPrintable(quiet.err));
    }
    // Each way a reader's link can fail is reported by its cause, for the reader it concerns only;
    // every link that opened is ended with CLOSE.
    void testReadersTellsEachCause_data()
    {
        QTest::addColumn<QString>("exitReader"); // what listens at the exit reader's address
        QTest::addColumn<QString>("storedKey");  // the exit key stored for the tool
        QTest::addColumn<QString>("report");     // what the tool says of the exit reader; empty: connected
        // The entrance emulator is keyed 1234 and the exit emulator 5678. Every row stores 1234
        // for the entrance, and storedKey for the exit.
        QTest::newRow("both right") << u"emulator"_s << u"5678"_s << QString();
        QTest::newRow("wrong key") << u"emulator"_s << u"1111"_s << u"key refused"_s;
        QTest::newRow("busy") << u"busy emulator"_s << u"5678"_s << u"busy:"_s;
        QTest::newRow("delayed after a wrong key") << u"slow emulator"_s << u"1111"_s << u"delayed:"_s;
        QTest::newRow("time-out") << u"mute"_s << u"5678"_s << u"time-out:"_s;
        QTest::newRow("closed by the reader") << u"hangs up"_s << u"5678"_s << u"closed by the reader:"_s;
        QTest::newRow("nothing listening") << u"nothing"_s << u"5678"_s << u"nothing listening:"_s;
    }
    void testReadersTellsEachCause()
    {
        QFETCH(QString, exitReader);
        QFETCH(QString, storedKey);
        QFETCH(QString, report);
        // Both readers use the same port on two loopback addresses.
        constexpr quint16 kPort = 4370;
        test::ReaderSim entrance;
        QVERIFY2(entrance.start(u"127.0.0.21"_s, kPort, 1234), "the entrance emulator did not start");
        test::ReaderSim exit;
        std::optional<RawReader> raw;
        if (exitReader.endsWith(u"emulator"_s)) {
            // A wait after a failure that outlasts the test, so that the second run meets it for sure.
            if (exitReader == u"slow emulator"_s)
                exit.setOptions({u"--failure-delay"_s, u"600000"_s});
            QVERIFY2(exit.start(u"127.0.0.22"_s, kPort, 5678), "the exit emulator did not start");
            if (exitReader == u"busy emulator"_s) {
                // "refuse on" makes the emulator turn links away. The status confirms that it has
                // no links and is not enabled.
                exit.send(u"refuse on"_s);
                QCOMPARE(exit.status(), u"links 0 enabled 0"_s);
            }
        } else if (exitReader != u"nothing"_s) {
            // "mute" and "hangs up" get a RawReader. With "nothing", nothing listens at all.
            raw.emplace("127.0.0.22", kPort, exitReader == u"hangs up"_s);
            QVERIFY(raw->listening());
        }
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-readers"_s, u"127.0.0.21"_s, u"127.0.0.22"_s},
                            (u"1234\n"_s + storedKey + u'\n').toUtf8()),
                    0);
        // A first run with the wrong key starts the emulator's delay. The test waits for its log
        // line, so the second run surely meets the delay.
        if (exitReader == u"slow emulator"_s) {
            const Outcome first = runTool(folder(), {u"test-readers"_s});
            QVERIFY2(first.err.contains(u"key refused"_s), qPrintable(first.err));
            // Polls with QTRY_VERIFY's default time-out until the emulator has logged the failure
            // and the wait after it.
            QTRY_VERIFY(!exit.lines()
                             .filter(QRegularExpression(u"^handshake failed from .*, next in 600 s$"_s))
                             .isEmpty());
        }

        const Outcome outcome = runTool(folder(), {u"test-readers"_s});
        VERIFY_EXIT(outcome, report.isEmpty() ? 0 : 1);
        // The entrance links in every row, and nothing about it reaches standard error.
        QVERIFY2(outcome.out.contains(u"Reader 1 (entrance): connected to 127.0.0.21:4370"_s),
                 qPrintable(outcome.out));
        QVERIFY2(!outcome.err.contains(u"Reader 1"_s), qPrintable(outcome.err));
        // The entrance emulator receives CLOSE after each run.
        QVERIFY(entrance.waitForLine(u"close received"_s));
        if (report.isEmpty()) {
            QVERIFY2(outcome.out.contains(u"Reader 2 (exit): connected to 127.0.0.22:4370"_s),
                     qPrintable(outcome.out));
            QVERIFY(exit.waitForLine(u"close received"_s));
        } else {
            // A failure prints "FAILED" on standard output and the cause on standard error.
            QVERIFY2(outcome.out.contains(u"Reader 2 (exit): FAILED"_s), qPrintable(outcome.out));
            QVERIFY2(outcome.err.contains(u"Reader 2 (exit): "_s + report), qPrintable(outcome.err));
        }
    }

    // Each gate is tested by its kind: an OSDP reader by its tty, bus address, ID and Secure Channel, with
    // the cause when it does not link and who answered when something did; a serial reader by its tty.
    void testReadersTellsAnOsdpReadersCause_data()
    {
        // key is the one the gate and the simulator share in most rows. otherKey is a different
        // one.
        const QByteArray key = QByteArray::fromHex("00112233445566778899AABBCCDDEEFF");
        const QByteArray otherKey = QByteArray::fromHex("FFEEDDCCBBAA99887766554433221100");
        const QString answers = u"The reader answers as maker 0A-1B-2C, model 1, version 1, serial number "_s;
        QTest::addColumn<QString>("exitKind");
        QTest::addColumn<QStringList>("simOptions"); // empty: no emulator, no tty
        QTest::addColumn<QByteArray>("simKey");
        QTest::addColumn<bool>("keyStored");
        QTest::addColumn<bool>("identityRecorded"); // another reader's identity, recorded at pairing
        QTest::addColumn<QString>("report");        // what the tool says of the exit reader; empty: linked
        QTest::addColumn<QString>("identity");      // who it says answered; empty: no one
        const QStringList atThree{u"--address"_s, u"3"_s};
        // The reader answers at bus address 3, matching the gate, and the tool names who answered.
        QTest::newRow("linked") << u"osdp"_s << atThree << key << true << false << QString()
                                << u"maker 0A-1B-2C, model 1, version 1, serial number 1364197379."_s;
        // No simulator here, so the device is a path in the folder that does not exist. %1 stands
        // for that path.
        QTest::newRow("no tty") << u"osdp"_s << QStringList() << key << true << false
                                << u"no tty: %1 does not exist."_s << QString();
        const QString nowhere = u"check the reader's bus address, its speed (none of 9600 to 115200 bit/s "
                                u"answers there) and the wiring."_s;
        QTest::newRow("another bus address")
            << u"osdp"_s << QStringList{u"--address"_s, u"5"_s} << key << true << false
            << u"nothing answers on %1 at 9600 bit/s, bus address 3 (no valid reply for 3 s): "_s + nowhere
            << QString();
        // The tool tries the other speeds and reports where the reader actually answers.
        QTest::newRow("another speed")
            << u"osdp"_s << atThree + QStringList{u"--speed"_s, u"19200"_s} << key << true << false
            << u"nothing answers on %1 at 9600 bit/s, bus address 3 (no valid reply for 3 s): a reader "
               u"answers "
               u"at bus address 3 at 19200 bit/s as maker 0A-1B-2C, model 1, version 1, serial number "
               u"1364197379. Set the gate to that speed (set-reader exit osdp ... --speed 19200) or the "
               u"reader "
               u"to 9600 bit/s."_s
            << QString();
        QTest::newRow("silent from the start")
            << u"osdp"_s << atThree + QStringList{u"--silent"_s} << key << true << false
            << u"nothing answers on %1 at 9600 bit/s, bus address 3 (no valid reply for 3 s): "_s + nowhere
            << QString();
        QTest::newRow("another key")
            << u"osdp"_s << atThree << otherKey << true << false
            << u"another key: the reader has another Secure Channel key (wrong key). "
               u"Pair it again with corvane-settings pair-reader exit"_s
            << answers + u"1364197379."_s;
        QTest::newRow("no Secure Channel")
            << u"osdp"_s << atThree + QStringList{u"--no-secure-channel"_s} << QByteArray() << true << false
            << u"no Secure Channel: the reader does not support the Secure Channel."_s
            << answers + u"1364197379."_s;
        QTest::newRow("not paired")
            << u"osdp"_s << atThree << key << false << false
            << u"not paired: the gate has no Secure Channel key yet. Put the reader in "
               u"install mode and run corvane-settings pair-reader exit."_s
            << answers + u"1364197379."_s;
        // The stored identity is another reader's, so the simulator is refused even though it
        // holds the key.
        QTest::newRow("not the reader paired here")
            << u"osdp"_s << atThree << key << true << true
            << u"not the reader paired here: it has the key, but its identity (client UID 0A1B2C0101030050) "
               u"is not the one recorded at pairing (client UID 1122334455667788, serial number 4242)"_s
            << answers + u"1364197379."_s;
        QTest::newRow("serial reader: no tty")
            << u"serial"_s << QStringList() << QByteArray() << false << false
            << u"serial card reader: cannot open %1: %1 is missing."_s << QString();
    }
    void testReadersTellsAnOsdpReadersCause()
    {
        QFETCH(QString, exitKind);
        QFETCH(QStringList, simOptions);
        QFETCH(QByteArray, simKey);
        QFETCH(bool, keyStored);
        QFETCH(bool, identityRecorded);
        QFETCH(QString, report);
        QFETCH(QString, identity);
        // The entrance has a serial card reader: a tty that opens, nothing more to check.
        test::OsdpSim entranceLine;
        QVERIFY(entranceLine.start({}));
        test::OsdpSim sim;
        // By default the device is a path in the folder that does not exist.
        QString device = QDir(folder()).filePath(u"ttyUSB9"_s);
        if (!simOptions.isEmpty()) {
            QVERIFY(sim.start(simOptions, simKey));
            device = sim.path();
        }
        initFolder();
        VERIFY_EXIT(runTool(folder(), {u"set-reader"_s, u"entrance"_s, u"serial"_s, u"--device"_s,
                                       entranceLine.path()}),
                    0);
        QStringList setExit{u"set-reader"_s, u"exit"_s, exitKind, u"--device"_s, device};
        if (exitKind == u"osdp"_s)
            setExit << u"--address"_s << u"3"_s;
        VERIFY_EXIT(runTool(folder(), setExit), 0);
        if (keyStored)
            VERIFY_EXIT(
                runTool(folder(), {u"set-reader-key"_s, u"exit"_s}, "00112233445566778899AABBCCDDEEFF\n"), 0);
        // Writes another reader's UID and serial number into the exit row, as pairing would have
        // recorded them.
        if (identityRecorded) {
            SettingsConnection connection;
            QString error;
            QVERIFY2(connection.open(QDir(folder()).filePath(u"School.db"_s), &error), qPrintable(error));
            SettingsRead<GateReaderSettings> exit = SettingsStore::readGateReader(connection, Gate::Exit);
            QVERIFY(exit.hasRow());
            exit.values.readerUid = QByteArray::fromHex("1122334455667788");
            exit.values.readerSerial = 4242;
            QVERIFY2(SettingsStore::writeGateReader(connection, Gate::Exit, exit.values, &error),
                     qPrintable(error));
        }

        const Outcome outcome = runTool(folder(), {u"test-readers"_s});
        VERIFY_EXIT(outcome, report.isEmpty() ? 0 : 1);
        QVERIFY2(
            outcome.out.contains(u"Reader 1 (entrance): serial card reader: %1 opened at 9600 bit/s"_s.arg(
                entranceLine.path())),
            qPrintable(outcome.out));
        QVERIFY2(!outcome.err.contains(u"Reader 1"_s), qPrintable(outcome.err));
        if (report.isEmpty()) {
            QVERIFY2(outcome.out.contains(
                         u"Reader 2 (exit): OSDP reader linked inside the Secure Channel with its "
                         u"key on %1 at 9600 bit/s, bus address 3; "_s.arg(device) +
                         identity),
                     qPrintable(outcome.out));
            QVERIFY(sim.waitForLine(u"secure channel established"_s));
            return;
        }
        QVERIFY2(outcome.out.contains(u"Reader 2 (exit): FAILED"_s), qPrintable(outcome.out));
        // %1 in the report is replaced by the device path.
        QVERIFY2(outcome.err.contains(u"Reader 2 (exit): "_s +
                                      (report.contains(u"%1"_s) ? report.arg(device) : report)),
                 qPrintable(outcome.err));
        if (identity.isEmpty())
            QVERIFY2(!outcome.err.contains(u"The reader answers as"_s), qPrintable(outcome.err));
        else
            QVERIFY2(outcome.err.contains(identity), qPrintable(outcome.err));
        // No part of the key's hex appears in any output.
        QVERIFY(!outcome.all().contains(u"00112233445566778899"_s, Qt::CaseInsensitive));
    }

    void testReadersChecksTheStoredValuesBeforeDialling()
    {
        test::ReaderSim exit;
        // Only the exit emulator runs. The key check on it must fail before the tool even dials
        // it.
        QVERIFY2(exit.start(u"127.0.0.22"_s, 4370, 5678), "the exit emulator did not start");
        initFolder();
        // Key 0 is refused before the reader is even dialled.
        VERIFY_EXIT(runTool(folder(), {u"set-readers"_s, u"127.0.0.21"_s, u"127.0.0.22"_s}, "1234\n0\n"), 0);
        const Outcome zero = runTool(folder(), {u"test-readers"_s});
        VERIFY_EXIT(zero, 1);
        QVERIFY2(zero.err.contains(u"Reader 2 (exit)"_s) && zero.err.contains(u"key 0 is refused"_s),
                 qPrintable(zero.err));
        // The emulator reports no links, so it was never dialled.
        QCOMPARE(exit.status(), u"links 0 enabled 0"_s);
        QVERIFY(!exit.lines().contains(u"link refused"_s));

        // A reader that is off: the probe stays silent.
        const QString silent = test::silentHost();
        if (silent.isEmpty())
            QSKIP("no private network namespace here: the silent-reader case needs one");
        // The exit reader is moved to a host that never answers.
        VERIFY_EXIT(runTool(folder(), {u"set-readers"_s, u"127.0.0.21"_s, silent}, "1234\n5678\n"), 0);
        const Outcome quiet = runTool(folder(), {u"test-readers"_s});
        VERIFY_EXIT(quiet, 1);
        QVERIFY2(quiet.err.contains(u"Reader 2 (exit)"_s) && quiet.err.contains(u"probe silent"_s),
                 qPrintable(quiet.err));
    }
};

QTEST_GUILESS_MAIN(TestSettingsTool)
#include "tst_settingstool.moc"
