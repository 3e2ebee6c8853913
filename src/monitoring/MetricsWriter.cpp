#include "monitoring/MetricsWriter.h"

#include "journal/Journal.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane::monitoring {
namespace {

// The node exporter reads the file as its own user: readable by all, writable by the station only.
constexpr mode_t kFileMode = 0644;

// A name the collector skips (it reads *.prom only) until the rename.
QString temporaryTemplate(const QString& folder)
{
    return QDir(folder).filePath(QString(MetricsWriter::kFileName) + u".XXXXXX"_s);
}

// Said when the folder is not there at all: no node exporter on this machine (yet).
const QString kNoFolder = u"the folder does not exist (is prometheus-node-exporter installed?)"_s;

bool writeFile(const QString& folder, const QString& path, const QByteArray& content, QString* error)
{
    if (!QFileInfo(folder).isDir()) {
        *error = kNoFolder;
        return false;
    }
    QTemporaryFile file(temporaryTemplate(folder));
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
    const QByteArray to = QFile::encodeName(path);
    if (std::rename(from.constData(), to.constData()) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    file.setAutoRemove(false);
    return true;
}

} // namespace

MetricsWriter::MetricsWriter(const QString& folder, std::function<Snapshot()> source, QObject* parent)
    : QObject(parent), m_folder(folder), m_source(std::move(source))
{
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, &MetricsWriter::writeInBackground);
    m_pool.setMaxThreadCount(1);
}

MetricsWriter::~MetricsWriter()
{
    m_timer.stop();
    m_pool.waitForDone();
}

void MetricsWriter::start()
{
    writeInBackground();
    m_timer.start();
}

void MetricsWriter::writeInBackground()
{
    if (m_writing)
        return;
    m_writing = true;
    m_pool.start([this, folder = m_folder, path = filePath(), content = exposition(m_source())] {
        QString error;
        const bool written = writeFile(folder, path, content, &error);
        // Posted to this object: dropped with it when the program ends meanwhile (the destructor
        // waits for this write first).
        QMetaObject::invokeMethod(
            this,
            [this, written, error] {
                m_writing = false;
                noteResult(written, error);
            },
            Qt::QueuedConnection);
    });
}

QString MetricsWriter::filePath() const
{
    return QDir(m_folder).filePath(QString(kFileName));
}

bool MetricsWriter::writeNow()
{
    QString error;
    const bool written = writeFile(m_folder, filePath(), exposition(m_source()), &error);
    noteResult(written, error);
    return written;
}

void MetricsWriter::noteResult(bool written, const QString& error)
{
    if (written) {
        if (!m_lastError.isEmpty())
            journal::tell(journal::monitoring, QtInfoMsg,
                          {journal::MessageId::kMetricsWritten, {}, u"written"_s},
                          u"the metrics file %1 is written again"_s.arg(filePath()));
        m_lastError.clear();
    } else {
        // A gate without a node exporter is no fault worth a warning.
        if (error != m_lastError)
            journal::tell(journal::monitoring, error == kNoFolder ? QtInfoMsg : QtWarningMsg,
                          {journal::MessageId::kMetricsNotWritten,
                           {},
                           error == kNoFolder ? u"no-folder"_s : u"not-written"_s},
                          u"the metrics file %1 cannot be written: %2"_s.arg(filePath(), error));
        m_lastError = error;
    }
    emit writeEnded(written);
}

} // namespace corvane::monitoring
