#include "monitoring/MetricsWriter.h"

#include "journal/Journal.h"

#include <QDir>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane::monitoring {
namespace {

QString g_folder;

// The node exporter reads the file as its own user: readable by all, writable by the station only.
constexpr mode_t kFileMode = 0644;

// A name the collector skips (it reads *.prom only) until the rename.
QString temporaryTemplate(const QString& folder)
{
    return QDir(folder).filePath(QString(MetricsWriter::kFileName) + u".XXXXXX"_s);
}

} // namespace

QString metricsFolder()
{
    return g_folder;
}

void setMetricsFolder(const QString& folder)
{
    g_folder = folder;
}

MetricsWriter::MetricsWriter(const QString& folder, std::function<Snapshot()> source, QObject* parent)
    : QObject(parent), m_folder(folder), m_source(std::move(source))
{
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { writeNow(); });
}

void MetricsWriter::start()
{
    writeNow();
    m_timer.start();
}

QString MetricsWriter::filePath() const
{
    return QDir(m_folder).filePath(QString(kFileName));
}

bool MetricsWriter::writeNow()
{
    QString error;
    const bool written = write(exposition(m_source()), &error);
    if (written) {
        if (!m_lastError.isEmpty())
            journal::tell(journal::monitoring, QtInfoMsg,
                          {journal::MessageId::kMetricsWritten, {}, u"written"_s},
                          u"the metrics file %1 is written again"_s.arg(filePath()));
        m_lastError.clear();
        return true;
    }
    if (error != m_lastError)
        journal::tell(journal::monitoring, QtWarningMsg,
                      {journal::MessageId::kMetricsNotWritten, {}, u"not-written"_s},
                      u"the metrics file %1 cannot be written: %2"_s.arg(filePath(), error));
    m_lastError = error;
    return false;
}

bool MetricsWriter::write(const QByteArray& content, QString* error) const
{
    QTemporaryFile file(temporaryTemplate(m_folder));
    if (!file.open()) {
        *error = file.errorString();
        return false;
    }
    if (file.write(content) != content.size() || !file.flush()) {
        *error = file.errorString();
        return false;
    }
    if (::fchmod(file.handle(), kFileMode) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // rename() replaces the name itself: a link planted at the final name is never followed.
    const QByteArray from = QFile::encodeName(file.fileName());
    const QByteArray to = QFile::encodeName(filePath());
    if (std::rename(from.constData(), to.constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    file.setAutoRemove(false);
    return true;
}

} // namespace corvane::monitoring
