#include "data/CentralConnection.h"

#include "net/Journal.h"
#include "net/ShortWait.h"

#include <QCoreApplication>
#include <QMutex>
#include <QPointer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>
#include <QUuid>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

int g_loginTimeoutSeconds = 5;

class DatabaseThread
{
public:
    static DatabaseThread& instance()
    {
        static DatabaseThread thread;
        return thread;
    }

    QObject* context()
    {
        if (!m_thread) {
            m_thread = std::make_unique<QThread>();
            m_thread->setObjectName(u"central-database"_s);
            m_context = std::make_unique<QObject>();
            m_context->moveToThread(m_thread.get());
            m_thread->start();
        }
        return m_context.get();
    }

    void shutdown()
    {
        if (!m_thread)
            return;
        QObject* context = m_context.release();
        // Work already posted (releases of connections) runs before the thread ends.
        QMetaObject::invokeMethod(
            context, [context] { delete context; }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        m_thread.reset();
    }

    ~DatabaseThread() { shutdown(); }

private:
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_context;
};

// Runs `work` on the database thread and waits for it without freezing the window. Answers nullopt
// when the work outlasts `timeoutMs`; its late result is then dropped.
template <typename Result> std::optional<Result> onDatabaseThread(std::function<Result()> work, int timeoutMs)
{
    struct Shared
    {
        QMutex mutex;
        QPointer<QEventLoop> waiting;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    ShortWait wait(timeoutMs);
    shared->waiting = wait.loop();
    QMetaObject::invokeMethod(
        DatabaseThread::instance().context(),
        [shared, work = std::move(work)] {
            Result result = work();
            QMutexLocker lock(&shared->mutex);
            shared->result = std::move(result);
            if (shared->waiting)
                QMetaObject::invokeMethod(shared->waiting, "quit", Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    wait.exec();
    QMutexLocker lock(&shared->mutex);
    shared->waiting = nullptr;
    if (!shared->result)
        qCWarning(journal::central,
                  "a call to the central database did not finish within %d s and was abandoned",
                  timeoutMs / 1000);
    return std::move(shared->result);
}

int waitBoundMs()
{
    return g_loginTimeoutSeconds * 1000 + 5000;
}

struct OpenOutcome
{
    bool ok = false;
    QString error;
};

} // namespace

QString CentralRow::text(const QString& column) const
{
    const QVariant value = m_values.value(column.toLower());
    return value.isNull() ? QString() : value.toString();
}

CentralConnection::CentralConnection(const QString& role) : m_role(role) {}

CentralConnection::~CentralConnection()
{
    release();
}

bool CentralConnection::replaceAndOpen(const QString& connectionString, QString* error)
{
    release();
    m_name = m_role + u'-' + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString options = u"SQL_ATTR_LOGIN_TIMEOUT=%1"_s.arg(g_loginTimeoutSeconds);
    const auto outcome = onDatabaseThread<OpenOutcome>(
        [name = m_name, connectionString, options]() {
            QSqlDatabase db = QSqlDatabase::addDatabase(u"QODBC"_s, name);
            db.setDatabaseName(connectionString);
            db.setConnectOptions(options);
            OpenOutcome result;
            result.ok = db.open();
            if (!result.ok)
                result.error = db.lastError().text();
            return result;
        },
        waitBoundMs());
    m_open = outcome && outcome->ok;
    if (error) {
        if (!outcome)
            *error = u"The central server did not answer within %1 seconds."_s.arg(waitBoundMs() / 1000);
        else
            *error = outcome->error;
    }
    return m_open;
}

bool CentralConnection::adoptFrom(CentralConnection& opened)
{
    if (&opened == this)
        return m_open;
    if (opened.m_name.isEmpty() || !opened.m_open)
        return false;
    release();
    m_name = std::exchange(opened.m_name, QString());
    m_open = std::exchange(opened.m_open, false);
    return true;
}

CentralResult CentralConnection::query(const QString& sql, const QVariantList& binds)
{
    if (m_name.isEmpty() || !m_open) {
        CentralResult result;
        result.error = u"The central connection is not open."_s;
        return result;
    }
    const auto outcome = onDatabaseThread<CentralResult>(
        [name = m_name, sql, binds]() {
            CentralResult result;
            QSqlDatabase db = QSqlDatabase::database(name, false);
            QSqlQuery query(db);
            query.setForwardOnly(true);
            if (!query.prepare(sql)) {
                result.error = query.lastError().text();
                return result;
            }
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
        },
        waitBoundMs());
    if (!outcome) {
        CentralResult result;
        result.error = u"The central server did not answer within %1 seconds."_s.arg(waitBoundMs() / 1000);
        return result;
    }
    return *outcome;
}

void CentralConnection::close()
{
    if (m_name.isEmpty())
        return;
    m_open = false;
    onDatabaseThread<bool>(
        [name = m_name] {
            QSqlDatabase::database(name, false).close();
            return true;
        },
        waitBoundMs());
}

void CentralConnection::release()
{
    if (m_name.isEmpty() || !QCoreApplication::instance())
        return;
    m_open = false;
    // Released connections are closed for real: the server must never collect stale sessions.
    QMetaObject::invokeMethod(
        DatabaseThread::instance().context(),
        [name = m_name] {
            {
                QSqlDatabase db = QSqlDatabase::database(name, false);
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
        },
        Qt::QueuedConnection);
    m_name.clear();
}

int CentralConnection::loginTimeoutSeconds()
{
    return g_loginTimeoutSeconds;
}

void CentralConnection::setLoginTimeoutSeconds(int seconds)
{
    g_loginTimeoutSeconds = seconds;
}

void CentralConnection::shutdownThread()
{
    DatabaseThread::instance().shutdown();
}

} // namespace corvane
