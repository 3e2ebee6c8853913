#include "monitoring/Metrics.h"

#include <QLocale>
#include <cmath>

using namespace Qt::StringLiterals;

namespace corvane::monitoring {
namespace {

// A label value with the three characters the format escapes.
QByteArray labelValue(const QString& value)
{
    QByteArray out;
    for (const char c : value.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

QByteArray number(double value)
{
    if (std::isnan(value))
        return "NaN";
    return QByteArray::number(value, 'g', QLocale::FloatingPointShortest);
}

class Writer
{
public:
    void family(const char* name, const char* type, const char* help)
    {
        m_name = name;
        m_text += "# HELP " + m_name + ' ' + help + '\n';
        m_text += "# TYPE " + m_name + ' ' + type + '\n';
    }
    void sample(const QByteArray& labels, const QByteArray& value)
    {
        m_text += m_name;
        if (!labels.isEmpty())
            m_text += '{' + labels + '}';
        m_text += ' ' + value + '\n';
    }
    void sample(const QByteArray& labels, quint64 value) { sample(labels, QByteArray::number(value)); }
    QByteArray text() const { return m_text; }

private:
    QByteArray m_name;
    QByteArray m_text;
};

QByteArray gateLabels(const GateSnapshot& gate)
{
    return "gate=\"" + labelValue(gate.gate) + "\",kind=\"" + labelValue(gate.kind) + '"';
}

} // namespace

QString version()
{
    return QStringLiteral(CORVANE_VERSION);
}

QByteArray exposition(const Snapshot& snapshot)
{
    Writer out;
    out.family("corvane_build_info", "gauge", "The station's version; always 1.");
    out.sample("version=\"" + labelValue(snapshot.version) + '"', quint64(1));
    out.family("corvane_start_time_seconds", "gauge",
               "When the station started, in seconds since the epoch.");
    out.sample({}, QByteArray::number(snapshot.started.toSecsSinceEpoch()));

    using Field = quint64 GateSnapshot::*;
    out.family("corvane_reader_linked", "gauge",
               "1 while the status line shows the gate's reader connected, else 0.");
    for (const GateSnapshot& gate : snapshot.gates)
        out.sample(gateLabels(gate), quint64(gate.linked ? 1 : 0));
    const struct
    {
        const char* name;
        const char* help;
        Field field;
    } counters[] = {
        {"corvane_reader_link_changes_total",
         "Times the gate's reader status went from connected to not or back.", &GateSnapshot::linkChanges},
        {"corvane_verifications_shown_total", "Verifications whose result the gate's pane showed.",
         &GateSnapshot::verificationsShown},
        {"corvane_placeholders_shown_total",
         "Verifications the pane showed as the \"---\" placeholder: the central database could not be asked.",
         &GateSnapshot::placeholdersShown},
        {"corvane_events_dropped_total",
         "Reader events dropped because they came faster than the gate could show them.",
         &GateSnapshot::eventsDropped},
    };
    for (const auto& counter : counters) {
        out.family(counter.name, "counter", counter.help);
        for (const GateSnapshot& gate : snapshot.gates)
            out.sample(gateLabels(gate), gate.*counter.field);
    }

    const CentralSnapshot& central = snapshot.central;
    out.family("corvane_central_connected", "gauge",
               "1 while the status line shows the central database connected, else 0.");
    out.sample({}, quint64(central.connected ? 1 : 0));
    if (central.lastLookupSeconds) {
        out.family("corvane_central_lookup_duration_seconds", "gauge",
                   "How long the last person lookup in the central database took.");
        out.sample({}, number(*central.lastLookupSeconds));
    }
    out.family("corvane_central_timeouts_total", "counter",
               "Central logins and statements that ran out of time.");
    out.sample({}, central.timeouts);
    out.family("corvane_central_threads_given_up_total", "counter",
               "Database threads given up because the central server never answered a call.");
    out.sample({}, central.threadsGivenUp);
    out.family("corvane_central_threads_stuck", "gauge",
               "Given-up database threads still waiting for the server; at 3 central requests fail at once.");
    out.sample({}, quint64(std::max(central.threadsStuck, 0)));
    return out.text();
}

} // namespace corvane::monitoring
