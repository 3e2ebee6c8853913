/*
 * Small, stateless text helpers that turn what the clients send into text PostgreSQL can run. They
 * rewrite @P placeholders to $n, give a trimmed lowercase form, find where a payload's body starts
 * after ALL_HEADERS, spot session statements by prefix, and replace server probe expressions with
 * PostgreSQL ones.
 */
#include "SqlText.h"

#include "TdsWire.h"

#include <QString>
#include <utility>

using namespace Qt::StringLiterals;

namespace corvane::tds {

// @P1-style placeholders outside quotes become $1; everything else is left as it is.
std::string translateSql(const std::string& sql)
{
    std::string out;
    out.reserve(sql.size());
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        // Inside a quote every character is copied until the same quote character appears, so
        // "@p12, '@P3'" becomes "$12, '@P3'".
        if (quote) {
            out += c;
            if (c == quote)
                quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        // A digit must follow the P directly; "@Pa" or a trailing "@P" is copied unchanged.
        if (c == '@' && i + 2 < sql.size() && (sql[i + 1] == 'P' || sql[i + 1] == 'p') &&
            std::isdigit(static_cast<unsigned char>(sql[i + 2]))) {
            size_t j = i + 2;
            std::string number;
            while (j < sql.size() && std::isdigit(static_cast<unsigned char>(sql[j])))
                number += sql[j++];
            out += '$';
            out += number;
            // i is set to the last digit so that the loop's ++i lands on the first character after
            // the number.
            i = j - 1;
            continue;
        }
        out += c;
    }
    return out;
}

std::string trimmedLower(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toLower().toStdString();
}

size_t skipAllHeaders(const std::string& payload)
{
    Reader r(payload);
    // When fewer than 4 bytes exist, u32 returns 0 and ok() is false, so the result is 0.
    const uint32_t total = r.u32();
    // ALL_HEADERS (TDS 7.2+): its total length counts itself.
    if (r.ok() && total >= 4 && total <= payload.size())
        return total;
    return 0;
}

// The fixed answers to the session settings and probes FreeTDS and QODBC send.
bool isSessionSetting(const std::string& lower)
{
    // These are prefix tests on already lowered text; "set " needs the space, so "settings" does
    // not match.
    return lower.rfind("set ", 0) == 0 || lower.rfind("if @@trancount", 0) == 0 ||
           lower.rfind("begin tran", 0) == 0 || lower.rfind("commit", 0) == 0 ||
           lower.rfind("rollback", 0) == 0;
}

std::string translateProbes(const std::string& sql)
{
    QString text = QString::fromStdString(sql);
    static const std::pair<QString, QString> probes[] = {
        {u"@@spid"_s, u"pg_backend_pid()"_s},
        {u"@@version"_s, u"'Microsoft SQL Server 2019 (corvane-tds-test over PostgreSQL)'"_s},
        {u"@@trancount"_s, u"0"_s},
        {u"@@servername"_s, u"'corvane-tds-test'"_s},
        {u"@@language"_s, u"'us_english'"_s},
        {u"db_name()"_s, u"current_database()"_s},
    };
    // Replacements run in table order, case-insensitively, anywhere in the text, string literals
    // included.
    for (const auto& [from, to] : probes)
        text.replace(from, to, Qt::CaseInsensitive);
    return text.toStdString();
}
} // namespace corvane::tds
