/*
 * Tests monitoring::exposition, which turns a Snapshot into Prometheus text, and MetricsWriter,
 * which writes that text to corvane.prom in a folder, either on demand or on a timer from another
 * thread. sample() builds one fixed snapshot with two gates and the central figures, and the
 * expected samples below are derived from it. The capture handler collects messages of corvane.*
 * categories in g_journal, so tests can count how often the writer reports a failure or a
 * recovery. promtool checks run only when the PROMTOOL environment variable names a tool.
 * Otherwise they pass silently with a warning.
 */
#include "journal/Journal.h"
#include "monitoring/MetricsWriter.h"

#include <QtTest>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

monitoring::Snapshot sample()
{
    monitoring::Snapshot snapshot;
    snapshot.version = u"0.1.0"_s;
    snapshot.started = QDateTime::fromSecsSinceEpoch(1796000000, Qt::UTC);
    // Per gate in order: name, kind, linked, link changes, verifications shown, placeholders
    // shown, events dropped. For example, exit gives linked 0, link changes 2, verifications 17,
    // placeholders 0 and dropped 5 in the expected list.
    snapshot.gates = {{u"entrance"_s, u"network"_s, true, 1, 40, 3, 0},
                      {u"exit"_s, u"osdp"_s, false, 2, 17, 0, 5}};
    // Connected, last lookup seconds, timeouts, threads given up and threads stuck, which become
    // the five corvane_central_* samples.
    snapshot.central = {true, 0.0125, 4, 1, 1};
    return snapshot;
}

// Runs promtool's own check; empty when it passes, else what it said.
QString promtoolComplaint(const QByteArray& metrics, bool* ran)
{
    // A value ending in -NOTFOUND is treated like an unset one, and ran stays false.
    const QString promtool = qEnvironmentVariable("PROMTOOL");
    *ran = !promtool.isEmpty() && !promtool.endsWith(u"-NOTFOUND"_s);
    if (!*ran)
        return {};
    QProcess check;
    check.start(promtool, {u"check"_s, u"metrics"_s});
    // The metrics go in on standard input. Closing the write channel lets promtool see the end of
    // input.
    check.write(metrics);
    check.closeWriteChannel();
    if (!check.waitForFinished(60000))
        return u"promtool did not finish"_s;
    const QString said = QString::fromUtf8(check.readAllStandardOutput() + check.readAllStandardError());
    // Passing needs both exit code 0 and no output at all, so anything printed alongside a zero
    // exit still counts as a complaint.
    return check.exitCode() == 0 && said.trimmed().isEmpty() ? QString() : said;
}

QStringList g_journal;
QtMessageHandler g_qtest = nullptr;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Only the application's categories are captured. Everything else, test output included, goes
    // to the previous handler.
    if (QByteArray(context.category).startsWith("corvane."))
        g_journal << message;
    else if (g_qtest)
        g_qtest(type, context, message);
}

} // namespace

class TestMetricsFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { g_qtest = qInstallMessageHandler(&capture); }
    void init() { g_journal.clear(); }

    // Every series the school's rules and console use, with its type, labels and value.
    void theFileNamesEverySeriesAsPrometheusWantsThem()
    {
        const QByteArray text = monitoring::exposition(sample());
        const QStringList expected = {
            u"corvane_build_info{version=\"0.1.0\"} 1"_s,
            u"corvane_start_time_seconds 1796000000"_s,
            u"corvane_reader_linked{gate=\"entrance\",kind=\"network\"} 1"_s,
            u"corvane_reader_linked{gate=\"exit\",kind=\"osdp\"} 0"_s,
            u"corvane_reader_link_changes_total{gate=\"entrance\",kind=\"network\"} 1"_s,
            u"corvane_reader_link_changes_total{gate=\"exit\",kind=\"osdp\"} 2"_s,
            u"corvane_verifications_shown_total{gate=\"entrance\",kind=\"network\"} 40"_s,
            u"corvane_verifications_shown_total{gate=\"exit\",kind=\"osdp\"} 17"_s,
            u"corvane_placeholders_shown_total{gate=\"entrance\",kind=\"network\"} 3"_s,
            u"corvane_placeholders_shown_total{gate=\"exit\",kind=\"osdp\"} 0"_s,
            u"corvane_events_dropped_total{gate=\"entrance\",kind=\"network\"} 0"_s,
            u"corvane_events_dropped_total{gate=\"exit\",kind=\"osdp\"} 5"_s,
            u"corvane_central_connected 1"_s,
            u"corvane_central_lookup_duration_seconds 0.0125"_s,
            u"corvane_central_timeouts_total 4"_s,
            u"corvane_central_threads_given_up_total 1"_s,
            u"corvane_central_threads_stuck 1"_s,
        };
        QStringList samples;
        QStringList types;
        // "# TYPE " lines are kept as "name type", other comment lines such as HELP are dropped,
        // and the rest are sample lines compared in order.
        for (const QString& line : QString::fromUtf8(text).split(u'\n', Qt::SkipEmptyParts)) {
            if (line.startsWith(u"# TYPE "_s))
                types << line.mid(7);
            else if (!line.startsWith(u'#'))
                samples << line;
        }
        QCOMPARE(samples, expected);
        // A series must be a counter exactly when its name ends in _total.
        // "corvane_central_timeouts_total counter" makes both sides true, "corvane_reader_linked
        // gauge" makes both false, and a counter without _total or a _total gauge fails.
        for (const QString& type : std::as_const(types))
            QVERIFY2(type.endsWith(u"_total counter"_s) == type.endsWith(u" counter"_s), qPrintable(type));
        bool ran = false;
        const QString complaint = promtoolComplaint(text, &ran);
        QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
        if (!ran)
            qWarning("promtool is not installed: the file's format was not checked by it");

        // Before the first lookup there is no last lookup time; an odd version is escaped.
        monitoring::Snapshot fresh = sample();
        // With no last lookup value, the duration series must be left out entirely rather than
        // written as zero.
        fresh.central.lastLookupSeconds.reset();
        fresh.version = u"1.0 \"beta\"\\"_s;
        const QByteArray freshText = monitoring::exposition(fresh);
        QVERIFY(!freshText.contains("corvane_central_lookup_duration_seconds"));
        QVERIFY(freshText.contains("corvane_build_info{version=\"1.0 \\\"beta\\\"\\\\\"} 1\n"));
        QVERIFY2(promtoolComplaint(freshText, &ran).isEmpty(), freshText.constData());
    }

    // Each write replaces the whole file, readable by the node exporter's user and writable only by
    // the station's, even under the kiosk unit's umask; a link planted in its place is replaced, not
    // followed; nothing else is left in the folder.
    void eachWriteReplacesTheFileWhole()
    {
        // The symlink planted in folder points into a second folder, so following it would
        // overwrite a file outside the metrics folder.
        QTemporaryDir folder;
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(u"target"_s);
        QFile planted(target);
        QVERIFY(planted.open(QIODevice::WriteOnly));
        planted.write("precious\n");
        planted.close();
        QVERIFY(QFile::link(target, folder.filePath(u"corvane.prom"_s)));

        int calls = 0;
        // Each call of the provider raises the entrance gate's verifications by one, so the file
        // holding 2 shows the second write replaced the first.
        monitoring::MetricsWriter writer(folder.path(), [&calls] {
            monitoring::Snapshot snapshot = sample();
            snapshot.gates[0].verificationsShown = quint64(++calls);
            return snapshot;
        });
        QCOMPARE(writer.timer().interval(), 15000);
        QCOMPARE(writer.filePath(), folder.filePath(u"corvane.prom"_s));
        // Under umask 077 a plainly created file would get 0600, so expecting 0644 shows the
        // writer sets the mode itself. The old umask is restored right after the writes.
        const mode_t umaskBefore = ::umask(077);
        const bool first = writer.writeNow();
        const bool second = writer.writeNow();
        ::umask(umaskBefore);
        QVERIFY(first && second);

        QFile written(writer.filePath());
        QVERIFY(!QFileInfo(writer.filePath()).isSymLink());
        QVERIFY(written.open(QIODevice::ReadOnly));
        monitoring::Snapshot last = sample();
        last.gates[0].verificationsShown = 2;
        QCOMPARE(written.readAll(), monitoring::exposition(last));
        // Zero-initialised before stat fills it.
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(writer.filePath()).constData(), &info), 0);
        // The 07777 mask keeps the setuid, setgid and sticky bits as well, so none of them may be
        // set.
        QCOMPARE(info.st_mode & 07777, mode_t(0644));
        // Hidden and system entries are listed too, so no temporary file from the replacement may
        // remain next to the result.
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                 QStringList{u"corvane.prom"_s});
        QFile untouched(target);
        QVERIFY(untouched.open(QIODevice::ReadOnly));
        QCOMPARE(untouched.readAll(), QByteArray("precious\n"));
        // Successful writes tell nothing.
        QVERIFY2(g_journal.isEmpty(), qPrintable(g_journal.join(u'\n')));
    }

    // Started, it writes off the window's thread at once and then every 15 seconds; a failure found
    // there is told like any other.
    void startedItWritesOnItsOwnThread()
    {
        QTemporaryDir parent;
        const QString folder = parent.filePath(u"node-exporter"_s);
        // The folder does not exist yet, so the write made at start fails.
        monitoring::MetricsWriter writer(folder, [] { return sample(); });
        QSignalSpy ended(&writer, &monitoring::MetricsWriter::writeEnded);
        // start arms the timer and writes at once. The first writeEnded comes from that write.
        writer.start();
        QVERIFY(writer.timer().isActive());
        QCOMPARE(writer.timer().interval(), monitoring::MetricsWriter::kIntervalMs);
        QVERIFY(ended.wait());
        // writeEnded's first argument says whether the write succeeded.
        QCOMPARE(ended.takeFirst().at(0).toBool(), false);
        QCOMPARE(g_journal.size(), 1);

        QVERIFY(QDir().mkpath(folder));
        // Once the folder exists, a write requested explicitly succeeds, and the recovery is the
        // second message.
        writer.writeInBackground();
        QVERIFY(ended.wait());
        QCOMPARE(ended.takeFirst().at(0).toBool(), true);
        QFile written(writer.filePath());
        QVERIFY(written.open(QIODevice::ReadOnly));
        QCOMPARE(written.readAll(), monitoring::exposition(sample()));
        QCOMPARE(g_journal.size(), 2);
    }

    // A folder it cannot write in is told once, not at every try, and its return once.
    void aFailureIsToldOnceAndSoIsTheRecovery()
    {
        QTemporaryDir parent;
        const QString folder = parent.filePath(u"node-exporter"_s);
        monitoring::MetricsWriter writer(folder, [] { return sample(); });
        // Two failed writes in a row give one message, not two.
        QVERIFY(!writer.writeNow());
        QVERIFY(!writer.writeNow());
        QVERIFY(!writer.lastError().isEmpty());
        QCOMPARE(g_journal.size(), 1);
        QCOMPARE(g_journal[0], u"the metrics file %1 cannot be written: the folder does not exist (is "
                               "prometheus-node-exporter installed?)"_s.arg(writer.filePath()));

        QVERIFY(QDir().mkpath(folder));
        // Two successes after the failure give one recovery message, and lastError is cleared.
        QVERIFY(writer.writeNow());
        QVERIFY(writer.writeNow());
        QCOMPARE(g_journal.size(), 2);
        QCOMPARE(g_journal[1], u"the metrics file %1 is written again"_s.arg(writer.filePath()));
        QVERIFY(writer.lastError().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMetricsFile)
#include "tst_metricsfile.moc"
