/*
 * Runs a whole station through StationRig against a test server, with the metrics writer pointed
 * at a temporary folder. It walks three phases: readers up, the exit reader silent, then the
 * database stopped. In each phase it forces a write through written() and checks the parsed series
 * and promtool check metrics, and after the last phase it also runs the install script's check. It
 * then checks the journal entries the socket received for gate and reason. Finally it builds a
 * promtool rule test from the three recorded phases and runs the school's alert rules on it. The
 * test case is skipped when promtool is missing. cleanup undoes the silence, stops the station and
 * clears the metrics folder and the journal socket, so each test starts from a fresh station.
 */
#include "app/Startup.h"
#include "journal/Journal.h"
#include "monitoring/MetricsWriter.h"
#include "support/JournalSocket.h"
#include "support/SilentHost.h"
#include "support/StationRig.h"

#include <QtTest>
#include <map>
#include <set>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

using Series = std::map<QString, QString>;

// Empty when PROMTOOL is unset or ends in -NOTFOUND.
QString promtool()
{
    const QString path = qEnvironmentVariable("PROMTOOL");
    return path.isEmpty() || path.endsWith(u"-NOTFOUND"_s) ? QString() : path;
}

// Runs promtool; empty when it passed, else what it said.
QString runPromtool(const QStringList& arguments, const QByteArray& input = {})
{
    QProcess tool;
    tool.start(promtool(), arguments);
    tool.write(input);
    tool.closeWriteChannel();
    if (!tool.waitForFinished(120000))
        return u"promtool did not finish"_s;
    const QString said = QString::fromUtf8(tool.readAllStandardOutput() + tool.readAllStandardError());
    return tool.exitCode() == 0 ? QString() : u"promtool %1: %2"_s.arg(arguments.join(u' '), said);
}

// The file as the node exporter would take it: series (name and labels) to value.
Series parse(const QByteArray& text)
{
    Series series;
    for (const QString& line : QString::fromUtf8(text).split(u'\n', Qt::SkipEmptyParts)) {
        if (line.startsWith(u'#'))
            continue;
        const qsizetype space = line.lastIndexOf(u' ');
        series[line.left(space)] = line.mid(space + 1);
    }
    return series;
}

// The school's rules without their annotations (promtool compares those word for word; the
// expressions are what meet the station's series here).
QByteArray rulesWithoutAnnotations(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray out;
    qsizetype skipDeeperThan = -1;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const QByteArray trimmed = line.trimmed();
        // The position of the first non-blank character is the line's indent; a blank line gets
        // -1.
        const qsizetype leading = trimmed.isEmpty() ? -1 : line.indexOf(trimmed.at(0));
        if (skipDeeperThan >= 0 && (trimmed.isEmpty() || leading > skipDeeperThan))
            continue;
        // A line at the same or a shallower indent ends the skip and is itself kept, unless it
        // starts another annotations block.
        skipDeeperThan = -1;
        if (trimmed == "annotations:") {
            skipDeeperThan = leading;
            continue;
        }
        out += line + '\n';
    }
    return out;
}

} // namespace

class TestMetricsStation : public QObject
{
    Q_OBJECT

    test::StationRig m_station;
    // Holds the station's metrics file.
    QTemporaryDir m_metrics;

    // Forces a write and parses the result, also returning the raw text through text for promtool.
    // It returns an empty Series when there is no writer or the write or read fails, so the
    // comparisons that follow fail.
    Series written(QByteArray* text)
    {
        monitoring::MetricsWriter* writer = m_station.startup().metricsWriter();
        if (!writer || !writer->writeNow())
            return {};
        QFile file(writer->filePath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        *text = file.readAll();
        return parse(*text);
    }

private slots:
    void initTestCase()
    {
        if (promtool().isEmpty())
            QSKIP("promtool (Debian's package prometheus) is not installed");
        CORVANE_START_STATION_SERVER_OR_SKIP(m_station);
        // The one person both gates verify with the number 101.
        QVERIFY(m_station.server().addPerson(u"101"_s, u"S-101"_s, u"Ann Reyes"_s, u"Grade 7"_s));
        QVERIFY(m_metrics.isValid());
    }

    void cleanup()
    {
        // Undone first, so the exit reader answers again in the next test.
        test::setAddressSilent(m_station.exitAddress(), false);
        m_station.stopStation();
        m_station.metricsFolder.clear();
        journal::setNativeSocketForTesting({});
    }

    // Readers up, then the exit reader gone, then the database gone: the file says each as the
    // status line does, promtool finds nothing to complain about, the journal's entries carry the
    // gate and the reason, and the school's alert rules fire on the series the station wrote.
    void theFileFollowsTheGatesAndTheRulesFireOnIt()
    {
        test::JournalSocket journalSocket;
        QVERIFY(journalSocket.isOpen());
        journal::setNativeSocketForTesting(journalSocket.path());
        m_station.metricsFolder = m_metrics.path();
        // With the clock frozen, time only moves through advanceClock below.
        m_station.frozenClock = true;
        QVERIFY(m_station.startStation());
        monitoring::MetricsWriter* writer = m_station.startup().metricsWriter();
        QVERIFY(writer);
        QCOMPARE(writer->filePath(), m_metrics.filePath(u"corvane.prom"_s));
        QVERIFY(QFile::exists(writer->filePath())); // written at the start, before any verification
        QVERIFY(writer->timer().isActive());

        // The label sets the file uses here; both readers are of kind network in this rig.
        const QString entrance = u"{gate=\"entrance\",kind=\"network\"}"_s;
        const QString exit = u"{gate=\"exit\",kind=\"network\"}"_s;
        std::vector<Series> phases;
        QByteArray text;

        // Readers up, one verification at each gate.
        QVERIFY(m_station.verify(Gate::Entrance, u"101"_s));
        QVERIFY(m_station.verify(Gate::Exit, u"101"_s));
        Series up = written(&text);
        QVERIFY2(runPromtool({u"check"_s, u"metrics"_s}, text).isEmpty(), text.constData());
        QCOMPARE(up[u"corvane_reader_linked"_s + entrance], u"1"_s);
        QCOMPARE(up[u"corvane_reader_linked"_s + exit], u"1"_s);
        QCOMPARE(up[u"corvane_verifications_shown_total"_s + entrance], u"1"_s);
        QCOMPARE(up[u"corvane_verifications_shown_total"_s + exit], u"1"_s);
        QCOMPARE(up[u"corvane_placeholders_shown_total"_s + entrance], u"0"_s);
        QCOMPARE(up[u"corvane_central_connected"_s], u"1"_s);
        QVERIFY(up[u"corvane_central_lookup_duration_seconds"_s].toDouble() > 0);
        QCOMPARE(up[u"corvane_build_info{version=\"%1\"}"_s.arg(monitoring::version())], u"1"_s);
        QVERIFY(up[u"corvane_start_time_seconds"_s].toLongLong() > 1700000000);
        phases.push_back(up);

        // The exit reader goes silent: red at the next check.
        QVERIFY(test::setAddressSilent(m_station.exitAddress(), true));
        // Moves the station's clock 180 seconds on, then waits up to 15 seconds for the status
        // line to show reader 2 as down.
        QVERIFY(m_station.advanceClock(180));
        QTRY_VERIFY_WITH_TIMEOUT(!m_station.form().station().Reader2Stat(), 15000);
        Series readerDown = written(&text);
        QVERIFY2(runPromtool({u"check"_s, u"metrics"_s}, text).isEmpty(), text.constData());
        QCOMPARE(readerDown[u"corvane_reader_linked"_s + exit], u"0"_s);
        // Only the exit's link change is counted; the entrance, up since the start, still has 0.
        QCOMPARE(readerDown[u"corvane_reader_link_changes_total"_s + exit], u"1"_s);
        QCOMPARE(readerDown[u"corvane_reader_linked"_s + entrance], u"1"_s);
        QCOMPARE(readerDown[u"corvane_reader_link_changes_total"_s + entrance], u"0"_s);
        phases.push_back(readerDown);

        // The database goes away: the next verification shows the placeholder.
        m_station.server().stop();
        QVERIFY(m_station.verify(Gate::Entrance, u"101"_s));
        // The placeholder "---" fills the student-number field when the database cannot answer.
        QCOMPARE(m_station.form().left().StudNo->text(), u"---"_s);
        Series databaseDown = written(&text);
        QVERIFY2(runPromtool({u"check"_s, u"metrics"_s}, text).isEmpty(), text.constData());
        QCOMPARE(databaseDown[u"corvane_central_connected"_s], u"0"_s);
        // The second entrance verification is counted, shown as a placeholder, and no event is
        // dropped.
        QCOMPARE(databaseDown[u"corvane_verifications_shown_total"_s + entrance], u"2"_s);
        QCOMPARE(databaseDown[u"corvane_placeholders_shown_total"_s + entrance], u"1"_s);
        QCOMPARE(databaseDown[u"corvane_events_dropped_total"_s + entrance], u"0"_s);
        phases.push_back(databaseDown);
        qInfo("%s", text.constData());
        // The install test's check on the same file.
        QProcess check;
        // bash is $0, the script library is $1, promtool is $2 and the file is $3. The script is
        // sourced, promtool's folder is put first in PATH, and check_metrics_file checks the file
        // for the entrance gate.
        check.start(
            u"bash"_s,
            {u"-c"_s, u". \"$1\" && PATH=\"$(dirname \"$2\"):$PATH\" check_metrics_file \"$3\" entrance"_s,
             u"bash"_s, qEnvironmentVariable("CORVANE_SOURCE_DIR") + u"/scripts/lib/metrics-check.sh"_s,
             promtool(), writer->filePath()});
        QVERIFY(check.waitForFinished(60000));
        QVERIFY2(check.exitCode() == 0, check.readAllStandardError().constData());

        // The journal: the exit's change with its gate and reason, the database's with its reason.
        QStringList told;
        // Entries that carry a message id become "id gate reason", with an empty field giving an
        // empty word.
        for (const test::JournalSocket::Entry& entry : journalSocket.take()) {
            if (entry.contains("MESSAGE_ID"))
                told << QString::fromUtf8(entry.value("MESSAGE_ID") + ' ' + entry.value("CORVANE_GATE") +
                                          ' ' + entry.value("CORVANE_REASON"));
        }
        QVERIFY2(told.contains(QString::fromLatin1(journal::MessageId::kReaderNotLinked) +
                               u" exit not-answering"_s),
                 qPrintable(told.join(u'\n')));
        // The central entry has no gate, hence the two spaces. Exactly one such entry is allowed,
        // so the database's loss is told once.
        QVERIFY2(
            told.filter(QString::fromLatin1(journal::MessageId::kCentralNotConnected) + u"  "_s).size() == 1,
            qPrintable(told.join(u'\n')));
        // The entrance reader never went down, so no not-linked entry may name it.
        QVERIFY2(
            told.filter(QString::fromLatin1(journal::MessageId::kReaderNotLinked) + u" entrance"_s).isEmpty(),
            qPrintable(told.join(u'\n')));

        // The rules on what the station wrote: up until 08:10 on a Thursday, the exit reader down for
        // the next ten minutes, then the database down as well.
        QByteArray tests = "rule_files:\n  - corvane-alerts.yml\nevaluation_interval: 1m\ntests:\n"
                           "  - interval: 1m\n    input_series:\n";
        // The union of names over the three phases, so a series missing in one phase gets
        // promtool's "_" there instead of vanishing from the test.
        std::set<QString> names;
        for (const Series& phase : phases)
            for (const auto& [name, value] : phase)
                names.insert(name);
        for (const QString& name : names) {
            QStringList values;
            // One sample per minute for 510 minutes. Minutes 0 to 489 take the first phase (up
            // until 8h10m), 490 to 499 the reader-down phase, and 500 to 509 the database-down
            // phase.
            for (int minute = 0; minute < 510; ++minute) {
                const Series& phase = phases[minute < 490 ? 0 : minute < 500 ? 1 : 2];
                const auto found = phase.find(name);
                values << (found == phase.end() ? u"_"_s : found->second);
            }
            QString labelled = name;
            // Adds instance="gate-test". It goes right after the brace when labels exist, giving
            // corvane_reader_linked{instance="gate-test",gate="exit",...}, and otherwise becomes
            // the only label: corvane_central_connected{instance="gate-test"}.
            labelled.insert(name.contains(u'{') ? name.indexOf(u'{') + 1 : name.size(),
                            name.contains(u'{') ? u"instance=\"gate-test\","_s
                                                : u"{instance=\"gate-test\"}"_s);
            tests += "      - series: '" + labelled.toUtf8() + "'\n        values: '" +
                     values.join(u' ').toUtf8() + "'\n";
        }
        // At 8h09m nothing fires. At 8h18m, eight minutes into the exit reader's silence, only the
        // reader alert fires, for exit. At 8h28m, eight minutes after the database went away, the
        // database alert fires and the placeholder alert does not.
        tests +=
            "    alert_rule_test:\n"
            "      - {eval_time: 8h09m, alertname: CorvaneReaderDown, exp_alerts: []}\n"
            "      - {eval_time: 8h09m, alertname: CorvaneDatabaseUnreachable, exp_alerts: []}\n"
            "      - {eval_time: 8h18m, alertname: CorvaneDatabaseUnreachable, exp_alerts: []}\n"
            "      - eval_time: 8h18m\n        alertname: CorvaneReaderDown\n        exp_alerts:\n"
            "          - exp_labels: {severity: critical, instance: gate-test, gate: exit, kind: network}\n"
            "      - eval_time: 8h28m\n        alertname: CorvaneDatabaseUnreachable\n        exp_alerts:\n"
            "          - exp_labels: {severity: critical, instance: gate-test}\n"
            "      - {eval_time: 8h28m, alertname: CorvanePlaceholdersShown, exp_alerts: []}\n";
        QTemporaryDir scratch;
        const QByteArray rules = rulesWithoutAnnotations(qEnvironmentVariable("CORVANE_SOURCE_DIR") +
                                                         u"/docs/monitoring/corvane-alerts.yml"_s);
        // Checking that an alert name survives catches an unreadable or empty rules file, and
        // checking for "annotations" proves the stripping worked.
        QVERIFY(rules.contains("CorvaneReaderDown") && !rules.contains("annotations"));
        // Written next to the test file under the name rule_files gives, so promtool finds it
        // relative to that file.
        QFile rulesFile(scratch.filePath(u"corvane-alerts.yml"_s));
        QVERIFY(rulesFile.open(QIODevice::WriteOnly) && rulesFile.write(rules) == rules.size());
        rulesFile.close();
        QFile testsFile(scratch.filePath(u"recorded.test.yml"_s));
        QVERIFY(testsFile.open(QIODevice::WriteOnly) && testsFile.write(tests) == tests.size());
        testsFile.close();
        const QString complaint = runPromtool({u"test"_s, u"rules"_s, testsFile.fileName()});
        QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
    }
};

// The full application main rather than the GUI-less one used by the other tests, since the
// station's form is read here.
QTEST_MAIN(TestMetricsStation)
#include "tst_metricsstation.moc"
