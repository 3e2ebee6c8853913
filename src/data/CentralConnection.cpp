#include "data/CentralConnection.h"

#include "eventloop/AsyncWait.h"
#include "journal/Journal.h"
#include "stages/BenchStages.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QScopeGuard>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QSqlResult>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <functional>
#include <memory>
#include <optional>
#include <sql.h>
#include <sqlext.h>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

// Room for the driver to give up by itself (a cancel request, a closed socket) before the window
// gives up on the call.
constexpr int kWaitMarginMs = 2000;

using Worker = DatabaseThreads::Worker;

// A replaced connection is closed after the next statements have run, or this long after it was
// replaced when none come.
constexpr int kReleasedCloseMs = 200;

void closeConnection(const QString& name);

// On the database thread: closes the replaced connections still open.
void closeReleasedNow(const std::shared_ptr<QSet<QString>>& names,
                      const std::shared_ptr<QStringList>& released)
{
    for (const QString& name : std::as_const(*released)) {
        if (names->remove(name))
            closeConnection(name);
    }
    released->clear();
}

// On the database thread, from inside a call: the replaced connections are closed right after the
// call has handed its result back, so the window does not wait for their ends.
void closeReleasedAfterThisCall(QObject* context, const std::shared_ptr<QSet<QString>>& names,
                                const std::shared_ptr<QStringList>& released)
{
    if (released->isEmpty())
        return;
    QTimer::singleShot(0, context, [names, released] { closeReleasedNow(names, released); });
}

void closeConnection(const QString& name)
{
    {
        QSqlDatabase db = QSqlDatabase::database(name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Closes every connection of the calling database thread and ends the thread's event loop.
void endWorkerThread(QObject* context, const std::shared_ptr<QSet<QString>>& names)
{
    for (const QString& name : std::as_const(*names))
        closeConnection(name);
    names->clear();
    context->deleteLater();
    QThread::currentThread()->quit();
}

// Tells the waiting window that one step of a call is done: the next step gets the whole bound.
using Progress = std::function<void()>;

// Runs `work` on the worker's thread; the caller's coroutine is suspended meanwhile. Answers nullopt
// when the work outlasts `timeoutMs` (counted afresh at each Progress it reports); the thread is then
// given up and the late result dropped.
template <typename Result>
QCoro::Task<std::optional<Result>> onDatabaseThread(DatabaseThreads& threads, Worker worker,
                                                    std::function<Result(const Progress&)> work,
                                                    int timeoutMs)
{
    // What the database thread reaches of the wait: cleared, under the mutex, once the caller has
    // stopped waiting, so that nothing is posted to the wait after it is gone. What was posted
    // before is dropped with the wait's context object.
    struct Shared
    {
        QMutex mutex;
        AsyncWait* waiting = nullptr;
        QObject* context = nullptr;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    AsyncWait wait(threads.waits(), timeoutMs);
    shared->waiting = &wait;
    shared->context = wait.context();
    const Progress progress = [shared] {
        QMutexLocker lock(&shared->mutex);
        if (shared->waiting)
            QMetaObject::invokeMethod(
                shared->context, [waiting = shared->waiting] { waiting->restartTimeout(); },
                Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(
        worker.context,
        [shared, progress, work = std::move(work)] {
#ifdef CORVANE_BENCH_STAGES
            const std::int64_t started = BenchStages::nowNs();
            Result result = work(progress);
            CORVANE_STAGE_DATABASE_WORK(BenchStages::nowNs() - started);
#else
            Result result = work(progress);
#endif
            QMutexLocker lock(&shared->mutex);
            shared->result = std::move(result);
            if (shared->waiting)
                QMetaObject::invokeMethod(
                    shared->context, [waiting = shared->waiting] { waiting->finish(); },
                    Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    QElapsedTimer waited;
    waited.start();
    co_await wait;
    std::optional<Result> result;
    {
        QMutexLocker lock(&shared->mutex);
        shared->waiting = nullptr;
        result = std::move(shared->result);
    }
    if (!result)
        threads.abandon(worker.generation, int(waited.elapsed()));
    co_return result;
}

// Qt's ODBC driver sets no query time-out of its own; the attribute goes on the prepared statement
// before it runs.
bool setQueryTimeout(const QSqlQuery& query, int seconds)
{
    const QSqlResult* result = query.result();
    const QVariant handle = result ? result->handle() : QVariant();
    if (!handle.isValid() || handle.metaType() != QMetaType::fromType<SQLHANDLE>())
        return false;
    SQLHANDLE statement = handle.value<SQLHANDLE>();
    if (!statement)
        return false;
    const SQLRETURN set = SQLSetStmtAttr(statement, SQL_ATTR_QUERY_TIMEOUT,
                                         reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(seconds)), 0);
    return SQL_SUCCEEDED(set);
}

// One statement on the database thread's connection `name`: forward-only, its own query time-out,
// the first row kept.
CentralResult runStatement(const QString& name, const QString& sql, const QVariantList& binds, int seconds)
{
    CentralResult result;
    QSqlDatabase db = QSqlDatabase::database(name, false);
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(sql)) {
        result.error = query.lastError().text();
        return result;
    }
    if (!setQueryTimeout(query, seconds))
        qCDebug(journal::central, "the driver took no query time-out; the wait bound alone applies");
    for (const QVariant& value : binds)
        query.addBindValue(value);
    if (!query.exec()) {
        result.error = query.lastError().text();
        return result;
    }
    result.ok = true;
    if (query.next()) {
        CentralRow row;
        const QSqlRecord record = query.record();
        for (int i = 0; i < record.count(); ++i)
            row.set(record.fieldName(i), query.value(i));
        result.firstRow = std::move(row);
    }
    query.finish();
    return result;
}

QString noAnswerText(int waitMs)
{
    return u"The central server did not answer within %1 seconds."_s.arg(waitMs / 1000);
}

QString stuckText()
{
    return u"Earlier central requests are still waiting for the server."_s;
}

struct OpenOutcome
{
    bool ok = false;
    QString error;
};

} // namespace

DatabaseThreads::DatabaseThreads(WaitsInProgress& waits)
    : m_waits(waits), m_watcher(std::make_unique<QObject>())
{
}

DatabaseThreads::~DatabaseThreads()
{
    if (m_current || !m_abandoned.isEmpty())
        shutdown();
}

int DatabaseThreads::loginWaitMs() const
{
    return m_loginTimeoutSeconds * 1000 + kWaitMarginMs;
}

int DatabaseThreads::statementWaitMs() const
{
    return m_statementTimeoutSeconds * 1000 + kWaitMarginMs;
}

DatabaseThreads::Worker* DatabaseThreads::current()
{
    if (m_current)
        return &*m_current;
    if (m_abandoned.size() >= kMaxAbandonedThreads) {
        if (!m_limitLogged) {
            qCWarning(journal::central,
                      "%d database threads are stuck in calls the central server never "
                      "answered; central requests fail until one of them returns",
                      int(m_abandoned.size()));
            m_limitLogged = true;
        }
        return nullptr;
    }
    m_limitLogged = false;
    Worker worker;
    worker.generation = m_nextGeneration++;
    worker.thread = new QThread;
    worker.thread->setObjectName(u"central-database-%1"_s.arg(worker.generation));
    worker.context = new QObject;
    worker.context->moveToThread(worker.thread);
    worker.names = std::make_shared<QSet<QString>>();
    worker.released = std::make_shared<QStringList>();
    worker.thread->start();
    m_current = worker;
    return &*m_current;
}

DatabaseThreads::Worker* DatabaseThreads::currentIf(quint64 generation)
{
    return m_current && m_current->generation == generation ? &*m_current : nullptr;
}

void DatabaseThreads::abandon(quint64 generation, int waitedMs)
{
    if (!currentIf(generation))
        return;
    Worker worker = *std::exchange(m_current, std::nullopt);
    m_abandoned.insert(worker.generation, worker.thread);
    ++m_givenUp;
    ++m_timeouts;
    qCWarning(journal::central,
              "gave up on a central database call after %d ms; %d database thread(s) left waiting "
              "for the server",
              waitedMs, int(m_abandoned.size()));
    QMetaObject::invokeMethod(
        worker.context, [context = worker.context, names = worker.names] { endWorkerThread(context, names); },
        Qt::QueuedConnection);
    QThread* thread = worker.thread;
    QObject::connect(thread, &QThread::finished, m_watcher.get(),
                     [this, generation = worker.generation, thread] {
                         if (m_abandoned.remove(generation) == 0)
                             return;
                         thread->wait();
                         delete thread;
                         qCInfo(journal::central, "a stuck central database call returned; %d still waiting",
                                int(m_abandoned.size()));
                     });
}

bool DatabaseThreads::noteTimeoutIfSpent(bool failed, qint64 elapsedMs, int timeoutSeconds)
{
    const bool spent = failed && elapsedMs >= qint64(timeoutSeconds) * 1000;
    if (spent)
        ++m_timeouts;
    return spent;
}

bool DatabaseThreads::shutdown(int boundMs)
{
    QDeadlineTimer deadline(boundMs);
    if (m_current) {
        Worker worker = *std::exchange(m_current, std::nullopt);
        // Work already posted (releases of connections) runs before the thread ends.
        QMetaObject::invokeMethod(
            worker.context,
            [context = worker.context, names = worker.names] { endWorkerThread(context, names); },
            Qt::QueuedConnection);
        if (worker.thread->wait(deadline)) {
            delete worker.thread;
        } else {
            // Never destroyed while it runs: the thread object is left to the end of the process.
            m_abandoned.insert(worker.generation, worker.thread);
        }
    }
    for (auto it = m_abandoned.begin(); it != m_abandoned.end();) {
        if (it.value()->wait(deadline)) {
            delete it.value();
            it = m_abandoned.erase(it);
        } else {
            ++it;
        }
    }
    if (!m_abandoned.isEmpty())
        qCWarning(journal::central, "%d central database call(s) still stuck at the end",
                  int(m_abandoned.size()));
    return m_abandoned.isEmpty();
}

QString CentralRow::text(const QString& column) const
{
    const QVariant value = m_values.value(column.toLower());
    return value.isNull() ? QString() : value.toString();
}

CentralConnection::CentralConnection(DatabaseThreads& threads, const QString& role)
    : m_threads(&threads), m_role(role)
{
}

CentralConnection::~CentralConnection()
{
    release();
}

bool CentralConnection::isOpen() const
{
    return m_open && m_threads->currentIf(m_generation);
}

QCoro::Task<CentralOpenResult> CentralConnection::replaceAndOpen(QString connectionString)
{
    // A server that ends one session while it starts the next one, or while it answers the next
    // statements, makes them wait for it (on a busy two-core machine a login took a third longer):
    // the replaced connection is released now and closed once the lookup's statements are done.
    const QString previous = std::exchange(m_name, QString());
    const quint64 previousGeneration = std::exchange(m_generation, 0);
    m_open = false;
    m_openedFrom.clear();
    const auto closePrevious = qScopeGuard([&] { closeReleased(previous, previousGeneration, true); });
    Worker* worker = m_threads->current();
    if (!worker)
        co_return CentralOpenResult{false, stuckText()};
    m_name = m_role + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_generation = worker->generation;
    const QString options = u"SQL_ATTR_LOGIN_TIMEOUT=%1"_s.arg(m_threads->loginTimeoutSeconds());
    QElapsedTimer took;
    took.start();
    std::function<OpenOutcome(const Progress&)> open = [name = m_name, connectionString, options,
                                                        names = worker->names](const Progress&) {
        QSqlDatabase db = QSqlDatabase::addDatabase(u"QODBC"_s, name);
        names->insert(name);
        db.setDatabaseName(connectionString);
        db.setConnectOptions(options);
        OpenOutcome result;
        result.ok = db.open();
        if (!result.ok)
            result.error = db.lastError().text();
        return result;
    };
    const auto outcome =
        co_await onDatabaseThread(*m_threads, *worker, std::move(open), m_threads->loginWaitMs());
    m_open = outcome && outcome->ok;
    if (!outcome)
        co_return CentralOpenResult{false, noAnswerText(m_threads->loginWaitMs())};
    m_threads->noteTimeoutIfSpent(!outcome->ok, took.elapsed(), m_threads->loginTimeoutSeconds());
    co_return CentralOpenResult{m_open, outcome->error};
}

bool CentralConnection::adoptFrom(CentralConnection& opened)
{
    if (&opened == this)
        return isOpen();
    if (opened.m_threads != m_threads || opened.m_name.isEmpty() || !opened.isOpen())
        return false;
    release();
    m_name = std::exchange(opened.m_name, QString());
    m_generation = std::exchange(opened.m_generation, 0);
    m_open = std::exchange(opened.m_open, false);
    m_openedFrom = std::exchange(opened.m_openedFrom, QByteArray());
    return true;
}

QCoro::Task<CentralResult> CentralConnection::query(QString sql, QVariantList binds)
{
    Worker* worker = m_open ? m_threads->currentIf(m_generation) : nullptr;
    if (m_name.isEmpty() || !worker) {
        CentralResult result;
        result.error = m_open ? u"The central connection was lost with a call that never returned."_s
                              : u"The central connection is not open."_s;
        m_open = false;
        co_return result;
    }
    const QString name = m_name;
    QElapsedTimer took;
    took.start();
    std::function<CentralResult(const Progress&)> run =
        [name, sql, binds, seconds = m_threads->statementTimeoutSeconds(), names = worker->names,
         released = worker->released, context = worker->context](const Progress&) {
            CentralResult result = runStatement(name, sql, binds, seconds);
            closeReleasedAfterThisCall(context, names, released);
            return result;
        };
    const auto outcome =
        co_await onDatabaseThread(*m_threads, *worker, std::move(run), m_threads->statementWaitMs());
    if (!outcome) {
        // A caller that stopped waiting may have replaced the connection meanwhile; only the one
        // this statement ran on is marked lost.
        if (m_name == name)
            m_open = false;
        CentralResult result;
        result.timedOut = true;
        result.error = noAnswerText(m_threads->statementWaitMs());
        co_return result;
    }
    CentralResult result = *outcome;
    result.timedOut =
        m_threads->noteTimeoutIfSpent(!result.ok, took.elapsed(), m_threads->statementTimeoutSeconds());
    co_return result;
}

QCoro::Task<> CentralConnection::close()
{
    if (m_name.isEmpty())
        co_return;
    const bool wasOpen = m_open;
    m_open = false;
    Worker* worker = m_threads->currentIf(m_generation);
    if (!wasOpen || !worker)
        co_return;
    std::function<bool(const Progress&)> closeOnThread = [name = m_name](const Progress&) {
        QSqlDatabase::database(name, false).close();
        return true;
    };
    co_await onDatabaseThread(*m_threads, *worker, std::move(closeOnThread), m_threads->statementWaitMs());
}

void CentralConnection::release()
{
    if (m_name.isEmpty() || !QCoreApplication::instance())
        return;
    m_open = false;
    m_openedFrom.clear();
    closeReleased(m_name, m_generation, false);
    m_name.clear();
    m_generation = 0;
}

void CentralConnection::closeReleased(const QString& name, quint64 generation, bool afterNextStatements)
{
    if (name.isEmpty() || !QCoreApplication::instance())
        return;
    // Released connections are closed for real: the server must never collect stale sessions. A
    // connection on a thread that was given up is closed by that thread when its call returns.
    Worker* worker = m_threads->currentIf(generation);
    if (!worker)
        return;
    if (!afterNextStatements) {
        QMetaObject::invokeMethod(
            worker->context,
            [name, names = worker->names] {
                names->remove(name);
                closeConnection(name);
            },
            Qt::QueuedConnection);
        return;
    }
    QMetaObject::invokeMethod(
        worker->context,
        [name, names = worker->names, released = worker->released, context = worker->context] {
            released->append(name);
            QTimer::singleShot(kReleasedCloseMs, context,
                               [names, released] { closeReleasedNow(names, released); });
        },
        Qt::QueuedConnection);
}

} // namespace corvane
