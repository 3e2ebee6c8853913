// docs/reader-protocol.md against the code: every number its text states is one the code has. A
// device maker builds from that page alone, so a number that drifts there breaks their reader.
#include "ReaderSimulator.h"
#include "eventloop/AsyncWait.h"
#include "net/modPing.h"
#include "readers/LinkTimings.h"
#include "readers/NetworkGateReader.h"
#include "readers/ReaderDevice.h"
#include "readers/ReaderProtocol.h"
#include "station/Supervision.h"
#include "station/TransactionText.h"
#include "values/ValueRules.h"

#include <QFile>
#include <QRegularExpression>
#include <QtEndian>
#include <QtMath>
#include <QtTest>
#include <cmath>
#include <functional>
#include <limits>

using namespace Qt::StringLiterals;
using namespace corvane;
using namespace corvane::reader;

namespace {

QString num(qint64 value)
{
    return QString::number(value);
}

// Milliseconds as the page writes seconds: 500 -> "0.5", 1250 -> "1.25".
QString secs(int ms)
{
    return QString::number(ms / 1000.0);
}

// Bytes as the page writes them in its tables: "43 56 52 44".
QString spacedHex(const QByteArray& bytes)
{
    // toHex(' ') puts one space between byte pairs; the capitals matter little, because expect
    // compares case-insensitively.
    return QString::fromLatin1(bytes.toHex(' ').toUpper());
}

// The int passes through char, so only its low 8 bits survive; callers pass type bytes, the
// version and field lengths below 256.
QString hexByte(int value)
{
    return spacedHex(QByteArray(1, char(value)));
}

// The page's text, and which of its characters a check has accounted for.
class ProseChecks
{
public:
    // m_covered has one flag per character of the text. It starts all false, and visit sets the
    // range each match spans so that unchecked() can tell which digits no check has claimed.
    explicit ProseChecks(QString text) : m_text(std::move(text)), m_covered(m_text.size(), false)
    {
        // The example block has a test of its own (tst_readerprotocol), line by line.
        const qsizetype start = m_text.indexOf(u"```handshake-example"_s);
        // The search for the closing fence starts three characters in, past the opening backticks,
        // so it cannot find the opening fence again. If either fence is missing, nothing is
        // pre-covered and the block's numbers must be claimed like any others.
        const qsizetype end = start < 0 ? -1 : m_text.indexOf(u"```"_s, start + 3);
        if (start >= 0 && end >= 0)
            std::fill(m_covered.begin() + start, m_covered.begin() + end, true);
    }

    // `pattern` is literal text in which a space matches any run of white space (sentences wrap)
    // and {} captures a number, {g} a number written in groups ("1 440"), {x} bytes in hex
    // ("43 56 52 44"), {*} anything within the line, unchecked. "re:" starts a regular expression
    // instead. Every match must capture `values`, and there must be one.
    void expect(const QString& pattern, const QStringList& values)
    {
        // visit passes each match along with the group numbers that capture numbers, in pattern
        // order; values pairs with those groups one to one.
        visit(pattern, [&](const QRegularExpressionMatch& match, const QList<int>& captures) {
            // A count mismatch is a fault in the pattern or the values given here, not in the
            // page. It is reported for every match, and that match is then not compared.
            if (captures.size() != values.size()) {
                m_wrong << u"%1: %2 numbers in the pattern, %3 from the code"_s.arg(pattern)
                               .arg(captures.size())
                               .arg(values.size());
                return;
            }
            for (int i = 0; i < captures.size(); ++i) {
                // simplified() turns a capture that wrapped across lines back into single-spaced
                // text before comparing.
                QString got = match.captured(captures[i]).simplified();
                // Captures of {g} drop their grouping spaces, so the page's "1 440" equals num's
                // "1440".
                if (m_grouped.contains(captures[i]))
                    got.remove(u' ');
                // Case-insensitive so that hex written in lower case on the page still equals
                // spacedHex's capitals; for decimal numbers it makes no difference.
                if (got.compare(values[i], Qt::CaseInsensitive) != 0)
                    m_wrong << u"line %1: \"%2\" says %3 where the code has %4"_s
                                   .arg(lineOf(match.capturedStart()))
                                   .arg(match.captured(0).simplified(), got, values[i]);
            }
        });
    }

    // Every number in each match must pass `valid`.
    void expectEach(const QString& pattern, const std::function<bool(int)>& valid, const QString& what)
    {
        static const QRegularExpression digits(u"\\d+"_s);
        visit(pattern, [&](const QRegularExpressionMatch& match, const QList<int>&) {
            // Each digit run in the matched text is tested on its own, so "ERROR 3, 4 or 5" checks
            // 3, 4 and 5 separately against valid.
            for (const QRegularExpressionMatch& n : digits.globalMatch(match.captured(0))) {
                if (!valid(n.captured(0).toInt()))
                    m_wrong << u"line %1: \"%2\": %3 is not %4"_s.arg(lineOf(match.capturedStart()))
                                   .arg(match.captured(0).simplified(), n.captured(0), what);
            }
        });
    }

    // Numbers that are not this code's to check (another document's numbering, an example); `why`
    // is for the reader of this test.
    void notOurs(const QString& pattern, const QString& why)
    {
        // why never reaches the output. Matching alone covers the text, and visit still fails the
        // test if the sentence has gone from the page.
        Q_UNUSED(why);
        visit(pattern, [](const QRegularExpressionMatch&, const QList<int>&) {});
    }

    QStringList wrong() const { return m_wrong; }

    // The numbers no check accounted for. Digits inside a name (SHA-512, ristretto255, IPv4) are
    // not numbers.
    QStringList unchecked() const
    {
        static const QRegularExpression digits(u"\\d+"_s);
        QStringList out;
        // This scans the whole page, so it means something only after every expect, expectEach and
        // notOurs call has marked its coverage.
        for (const QRegularExpressionMatch& n : digits.globalMatch(m_text)) {
            const qsizetype at = n.capturedStart();
            const QChar before = at > 0 ? m_text[at - 1] : QChar();
            const QChar after = n.capturedEnd() < m_text.size() ? m_text[n.capturedEnd()] : QChar();
            // A digit run belongs to a name if a letter touches either side of it, if an
            // underscore precedes it, or if a hyphen joins it to a letter before. So "SHA-512" is
            // skipped while "0-255" and "5-10" are still numbers.
            const bool inName = before.isLetter() || after.isLetter() ||
                                (before == u'-' && at > 1 && m_text[at - 2].isLetter()) || before == u'_';
            // Coverage is judged by the run's first digit alone.
            if (inName || m_covered[at])
                continue;
            // On the first line lastIndexOf returns -1, and the +1 makes the line start at 0.
            const qsizetype lineStart = m_text.lastIndexOf(u'\n', at) + 1;
            const qsizetype lineEnd = m_text.indexOf(u'\n', at);
            out << u"line %1: %2 in \"%3\""_s.arg(lineOf(at))
                       .arg(n.captured(0), m_text.mid(lineStart, lineEnd - lineStart).trimmed());
        }
        return out;
    }

private:
    // Compiles the pattern, runs check on every match, then marks the match as covered. A pattern
    // that matches nothing is itself a failure.
    void visit(const QString& pattern,
               const std::function<void(const QRegularExpressionMatch&, const QList<int>&)>& check)
    {
        QList<int> captures;
        QList<int> skipped;
        // MultilineOption lets ^ in re: patterns anchor at each line start; the list-item and
        // EVENT-position exclusions rely on that.
        const QRegularExpression re(compile(pattern, &captures, &skipped),
                                    QRegularExpression::MultilineOption);
        // A bad pattern is recorded as a failure and the test goes on with the other checks.
        if (!re.isValid()) {
            m_wrong << u"bad pattern %1: %2"_s.arg(pattern, re.errorString());
            return;
        }
        // Matches are counted so that a sentence reworded or deleted on the page fails the test
        // instead of passing silently.
        int found = 0;
        for (const QRegularExpressionMatch& match : re.globalMatch(m_text)) {
            ++found;
            check(match, captures);
            // The whole match is covered, its literal words as well as the numbers it captured.
            std::fill(m_covered.begin() + match.capturedStart(), m_covered.begin() + match.capturedEnd(),
                      true);
            // {*} spans are uncovered again after the match, so a number inside one must still be
            // claimed by another check. A group that did not take part reports start -1 and is
            // left alone.
            for (int group : std::as_const(skipped)) {
                if (match.capturedStart(group) >= 0)
                    std::fill(m_covered.begin() + match.capturedStart(group),
                              m_covered.begin() + match.capturedEnd(group), false);
            }
        }
        if (found == 0)
            m_wrong << u"not in the page any more: %1"_s.arg(pattern);
    }

    // Turns the mini-language into a regular expression. It fills captures with the groups to
    // compare and skipped with the {*} groups, and records {g} groups in m_grouped for expect.
    QString compile(const QString& pattern, QList<int>* captures, QList<int>* skipped)
    {
        // A re: pattern is used as written, and every capture group in it is compared.
        // Non-capturing (?:) groups and lookbehinds do not count toward captureCount.
        if (pattern.startsWith(u"re:"_s)) {
            const QRegularExpression re(pattern.mid(3));
            for (int i = 1; i <= re.captureCount(); ++i)
                *captures << i;
            return pattern.mid(3);
        }
        static const QRegularExpression token(u"\\{(|g|x|\\*)\\}"_s);
        QString out;
        qsizetype at = 0;
        int group = 0;
        // Splitting on single spaces and joining with \s+ lets each space match one or more
        // white-space characters, newlines included. Each word is escaped, so |, (, *, ` and . in
        // the page's text match literally. A chunk that starts or ends with a space gets an empty
        // word there, which still produces the \s+.
        const auto literal = [](QStringView text) {
            QStringList words;
            for (const QString& word : text.toString().split(u' '))
                words << QRegularExpression::escape(word);
            return words.join(u"\\s+"_s);
        };
        for (const QRegularExpressionMatch& t : token.globalMatch(pattern)) {
            out += literal(QStringView(pattern).sliced(at, t.capturedStart() - at));
            at = t.capturedEnd();
            // Group numbers follow token order because escaped literal text adds no groups. In "|
            // {} | {} | type" the two {} become groups 1 and 2.
            ++group;
            const QString kind = t.captured(1);
            if (kind == u"*") {
                // The {*} group is lazy and stops at a newline, so it takes the least text on the
                // current line that lets the rest of the pattern match.
                out += u"([^\\n]*?)"_s;
                *skipped << group;
                continue;
            }
            *captures << group;
            if (kind.isEmpty())
                out += u"(-?\\d+(?:\\.\\d+)?)"_s;
            else if (kind == u"g") {
                // Groups of three digits are joined by a literal single space, not \s, so "1 440"
                // or "12 000" must stay on one line to match.
                out += u"(\\d{1,3}(?: \\d{3})*)"_s;
                m_grouped << group;
            } else
                out += u"([0-9A-Fa-f]{2}(?: [0-9A-Fa-f]{2})*)"_s;
        }
        out += literal(QStringView(pattern).sliced(at));
        return out;
    }

    // first(at) is the text before the position, and counting its newlines gives the 1-based line
    // number.
    int lineOf(qsizetype at) const { return int(m_text.first(at).count(u'\n')) + 1; }

    QString m_text;
    // One flag per character of m_text, so its size always equals m_text.size().
    QList<bool> m_covered;
    // Group numbers of {g} captures, added by compile and read by expect.
    QList<int> m_grouped;
    // Every mismatch found, collected so the test can report them all at once instead of stopping
    // at the first.
    QStringList m_wrong;
};

// The generator string the code builds for the appendix's inputs, cut into its lv_cat fields.
struct GeneratorField
{
    // Offset of the field's length byte within the whole generator string; the content starts one
    // byte later.
    int lengthAt = 0;
    QByteArray content;
};

// Walks the string as length-prefixed fields. The byte at the current offset is the length L, the
// next L bytes are the content, and the next field starts at offset + 1 + L. A 17-byte DSI first
// gives length byte 0x11 at 0, content at 1 to 17, and the next field at 18.
QList<GeneratorField> generatorFields(const QByteArray& string)
{
    QList<GeneratorField> fields;
    for (int at = 0; at < string.size();) {
        // The quint8 cast keeps a length byte of 0x80 or more from reading as negative. A length
        // that large would use a two-byte LEB128 prefix, which this loop does not decode.
        const int length = quint8(string[at]); // every field here is shorter than 128 bytes
        fields.append({at, string.mid(at + 1, length)});
        at += 1 + length;
    }
    return fields;
}

// A session body is the sequence number, the payload and the MAC, so the payload length is the
// type's body size minus both. For HEARTBEAT and CLOSE this comes to zero, as the checks below
// confirm.
QByteArray payloadOf(Type type)
{
    return QByteArray(expectedBodySize(quint8(type)) - kSeqSize - kMacSize, '\0');
}

} // namespace

// All checks run in one slot, so they share a single ProseChecks and the final unchecked() call
// sees their combined coverage.
class TestReaderProtocolDoc : public QObject
{
    Q_OBJECT

    // What the cases' waits belong to.
    WaitsInProgress m_waits;

private slots:
    void everyNumberOnThePageIsTheCodes()
    {
        // The page is read from the source tree named by CORVANE_SOURCE_DIR; without that variable
        // the open fails and the test stops here.
        QFile file(qEnvironmentVariable("CORVANE_SOURCE_DIR") + u"/docs/reader-protocol.md"_s);
        QVERIFY2(file.open(QIODevice::ReadOnly), "docs/reader-protocol.md not found");
        ProseChecks page(QString::fromUtf8(file.readAll()));

        // Default timings; check is the interval at which either end looks at its clock, and it
        // widens each deadline into a window below.
        const LinkTimings timings;
        const int check = timings.checkIntervalMs();
        const QString port = num(kDefaultPort);
        const QString version = num(kVersion);
        const QString versionByte = hexByte(kVersion);

        // The header as the encoder lays it out.
        const QByteArray hello = encodeHello(QByteArray(kNonceSize, '\0'));
        QCOMPARE(hello.first(4), QByteArray("CVRD"));
        QCOMPARE(int(hello[4]), int(kVersion));
        QCOMPARE(int(hello[5]), int(Type::Hello));
        // The length is read as big-endian 16 bits at offset 6, after the 4 magic bytes, the
        // version byte and the type byte.
        QCOMPARE(qFromBigEndian<quint16>(hello.constData() + 6), quint16(kNonceSize));
        QCOMPARE(hello.size(), kHeaderSize + kNonceSize);
        // Each header-table row is checked as offset and size, plus the bytes themselves for magic
        // and version, all taken from the encoded HELLO.
        page.expect(u"| {} | {} | magic: the bytes `{x}` (\"CVRD\") |"_s,
                    {u"0"_s, u"4"_s, spacedHex(hello.first(4))});
        page.expect(u"| {} | {} | version: `{x}` |"_s, {u"4"_s, u"1"_s, versionByte});
        page.expect(u"| {} | {} | type (table below) |"_s, {u"5"_s, u"1"_s});
        page.expect(u"| {} | {} | body length in bytes (unsigned) |"_s, {u"6"_s, u"2"_s});
        page.expect(u"| {} | n | body |"_s, {num(kHeaderSize)});
        page.expect(u"Every frame is an {}-byte header"_s, {num(kHeaderSize)});
        page.expect(u"the body is at most **{} bytes**, so no frame exceeds **{} bytes**"_s,
                    {num(kMaxBodySize), num(kMaxFrameSize)});

        // The frame types, their directions, kinds and body lengths.
        const auto direction = [](Type t) {
            // A type that travels both ways is written "either", so the page's direction column
            // must say exactly that.
            const bool toDevice = travels(t, Direction::StationToDevice);
            const bool toStation = travels(t, Direction::DeviceToStation);
            return toDevice && toStation ? u"either"_s
                   : toDevice            ? u"station to device"_s
                                         : u"device to station"_s;
        };
        const auto kind = [](Type t) {
            // ERROR is the only type that is neither a session type nor plain "handshake"; the
            // page calls it "handshake form".
            return isSessionType(t) ? u"session"_s : t == Type::Error ? u"handshake form"_s : u"handshake"_s;
        };
        // Checks one row of the frame-type table. Group 1 is the type byte, group 2 the body
        // length, and the body description's own {} tokens follow as groups 3 onward, filled from
        // values.
        const auto row = [&](Type t, const QString& name, const QString& body, QStringList values) {
            page.expect(u"| `{x}` | %1 | %2 | %3 | {} | %4 |"_s.arg(name, direction(t), kind(t), body),
                        QStringList{hexByte(int(t)), num(expectedBodySize(quint8(t)))} + values);
        };
        const int intBits = 32;
        // Confirms that SETTING's payload is 32 bits, the width the page gives for it.
        QCOMPARE(payloadOf(Type::Setting).size() * 8, intBits);
        row(Type::Hello, u"HELLO"_s, u"station nonce Ns ({})"_s, {num(kNonceSize)});
        row(Type::Challenge, u"CHALLENGE"_s, u"device nonce Nd ({}), device share Yd ({})"_s,
            {num(kNonceSize), num(kPointSize)});
        row(Type::Auth, u"AUTH"_s, u"station share Ys ({}), station confirmation Ts ({})"_s,
            {num(kPointSize), num(kTagSize)});
        row(Type::Error, u"ERROR"_s, u"error code (unsigned {}-bit)"_s, {num(expectedBodySize(0x0F) * 8)});
        row(Type::Opened, u"OPENED"_s, u"payload: device confirmation Td ({})"_s,
            {num(payloadOf(Type::Opened).size())});
        row(Type::Setting, u"SETTING"_s, u"payload: post-connect setting (signed {}-bit)"_s,
            {num(payloadOf(Type::Setting).size() * 8)});
        // ENABLE carries two values of equal width, so its payload bits are halved per value.
        row(Type::Enable, u"ENABLE"_s, u"payload: enable flag, event mask (signed {}-bit each)"_s,
            {num(payloadOf(Type::Enable).size() * 8 / 2)});
        // EVENT's payload is split evenly over kEventValues values to get the width of each one.
        row(Type::Event, u"EVENT"_s, u"payload: ten signed {}-bit values (below)"_s,
            {num(payloadOf(Type::Event).size() * 8 / kEventValues)});
        row(Type::Heartbeat, u"HEARTBEAT"_s, u"no payload"_s, {});
        row(Type::Close, u"CLOSE"_s, u"no payload"_s, {});
        QCOMPARE(kEventValues, 10); // "ten" in words
        QCOMPARE(payloadOf(Type::Opened).size(), kTagSize);
        QCOMPARE(payloadOf(Type::Heartbeat).size(), 0);
        QCOMPARE(payloadOf(Type::Close).size(), 0);
        // expectedBodySize returns a negative number for a type byte it does not know. Counting
        // the non-negative results over all 256 byte values therefore gives the number of defined
        // types, which must equal the table's ten rows.
        int types = 0;
        for (int t = 0; t < 256; ++t)
            types += expectedBodySize(quint8(t)) >= 0 ? 1 : 0;
        QCOMPARE(types, 10); // the table's rows: "Any other type is malformed"

        // The session frame body.
        QList<int> payloads;
        // Collects the distinct payload sizes in ascending order. HEARTBEAT and CLOSE both have 0,
        // so six types give the five sizes the page lists, smallest first.
        for (Type t : {Type::Opened, Type::Setting, Type::Enable, Type::Event, Type::Heartbeat, Type::Close})
            if (!payloads.contains(payloadOf(t).size()))
                payloads << payloadOf(t).size();
        std::sort(payloads.begin(), payloads.end());
        QCOMPARE(payloads.size(), 5);
        page.expect(u"| {} | {} | sequence number (unsigned {}-bit) |"_s,
                    {u"0"_s, num(kSeqSize), num(kSeqSize * 8)});
        page.expect(u"| {} | p | payload (p = {}, {}, {}, {} or {} bytes as above) |"_s,
                    {num(kSeqSize), num(payloads[0]), num(payloads[1]), num(payloads[2]), num(payloads[3]),
                     num(payloads[4])});
        page.expect(u"| {} + p | {} | MAC |"_s, {num(kSeqSize), num(kMacSize)});
        page.expect(u"frame's {} header bytes"_s, {num(kHeaderSize)});
        // The Direction values themselves are the bytes the page names for each sender, written as
        // one hex byte each.
        page.expect(u"`{x}` (\"S\") for frames from the station, `{x}` (\"D\") for frames from the device"_s,
                    {hexByte(int(Direction::StationToDevice)), hexByte(int(Direction::DeviceToStation))});

        // Sequence numbers: the first is 0, the last 2^32 - 2, and it lasts that many heartbeats.
        Session first(QByteArray(kSessionKeySize, 'k'), Direction::DeviceToStation);
        // Each seal advances the session's counter, so the first two frames carry the first two
        // sequence numbers; the third one on the page is taken as the second plus one.
        const QByteArray frame0 = first.seal(Type::Heartbeat, {});
        const QString firstSeq = num(qFromBigEndian<quint32>(frame0.constData() + kHeaderSize));
        const QString secondSeq =
            num(qFromBigEndian<quint32>(first.seal(Type::Heartbeat, {}).constData() + kHeaderSize));
        QCOMPARE(quint64(kLastSequence), (quint64(1) << 32) - 2);
        page.expect(u"it sends {}, {}, {}, ..."_s, {firstSeq, secondSeq, num(secondSeq.toInt() + 1)});
        page.expect(u"re:its frame (\\d+)"_s, {firstSeq});
        page.expect(u"(anything but {})"_s, {firstSeq});
        page.expect(u"OPENED arrives numbered {}"_s, {firstSeq});
        page.expect(u"its sequence number ({})"_s, {firstSeq});
        page.expect(u"OPENED(Td), seq {} --"_s, {firstSeq});
        page.expect(u"checks seq {}, the MAC"_s, {firstSeq});
        page.expect(u"Numbers {} to 2^{} − {} are usable; 2^{} − {} never is"_s,
                    {firstSeq, u"32"_s, num((quint64(1) << 32) - kLastSequence), u"32"_s,
                     num((quint64(1) << 32) - kLastSequence - 1)});
        // kLastSequence is 2^32 − 2, so last is 2^32 − kLastSequence = 2 and never is 1. This
        // matches the page writing "2^32 − 2" for the last usable number and "2^32 − 1" for the
        // one never used.
        const QString last = num((quint64(1) << 32) - kLastSequence);
        const QString never = num((quint64(1) << 32) - kLastSequence - 1);
        page.expect(u"a sender numbers 2^{} − {} is always a CLOSE"_s, {u"32"_s, last});
        page.expect(u"any other frame numbered 2^{} − {}, and any frame numbered 2^{} − {}, with"_s,
                    {u"32"_s, last, u"32"_s, never});
        // The usable numbers, kLastSequence + 1 counting from 0, are spread one per heartbeat
        // interval and divided by a 365.25-day year. For example, a 1000 ms interval gives about
        // 4.29e9 s, which floors to 136 years.
        const double years = (double(kLastSequence) + 1) * (kHeartbeatIntervalMs / 1000.0) / (365.25 * 86400);
        page.expect(u"the numbers last {} years"_s, {num(qFloor(years))});
        page.expect(u"modulo 2^{} (two's complement"_s, {u"32"_s});

        // ERROR codes: the table, the sentences that name one, and the header of an ERROR frame.
        const QList<ErrorCode> codes{ErrorCode::AuthenticationFailed,
                                     ErrorCode::Malformed,
                                     ErrorCode::Integrity,
                                     ErrorCode::Unexpected,
                                     ErrorCode::Refused,
                                     ErrorCode::Timeout,
                                     ErrorCode::Delayed};
        const auto code = [](ErrorCode c) { return num(int(c)); };
        page.expect(u"| {} | authentication failed:"_s, {code(ErrorCode::AuthenticationFailed)});
        page.expect(u"| {} | malformed frame |"_s, {code(ErrorCode::Malformed)});
        page.expect(u"| {} | integrity:"_s, {code(ErrorCode::Integrity)});
        page.expect(u"| {} | unexpected frame:"_s, {code(ErrorCode::Unexpected)});
        page.expect(u"| {} | busy:"_s, {code(ErrorCode::Refused)});
        page.expect(u"| {} | timeout: the handshake did not finish within {} s |"_s,
                    {code(ErrorCode::Timeout), secs(kHandshakeTimeoutMs)});
        page.expect(u"| {} | delayed:"_s, {code(ErrorCode::Delayed)});
        // The first code past the last defined one is where the page's reserved range begins.
        const QString firstReserved = num(int(ErrorCode::Delayed) + 1);
        page.expect(u"**Unknown codes** ({}, {} and up)"_s, {u"0"_s, firstReserved});
        page.expect(u"Codes {} and up are reserved"_s, {firstReserved});
        page.expect(u"Framing: magic, version, type, length (ERROR {}, malformed)"_s,
                    {code(ErrorCode::Malformed)});
        page.expect(u"gets **ERROR {}**, before its MAC"_s, {code(ErrorCode::Unexpected)});
        page.expect(u"a session frame before the link is open, gets ERROR {}."_s,
                    {code(ErrorCode::Unexpected)});
        page.expect(u"sequence number is wrong gets ERROR {}."_s, {code(ErrorCode::Integrity)});
        page.expect(u"a wrong MAC or a wrong Td all get **ERROR {}**, never ERROR {}."_s,
                    {code(ErrorCode::AuthenticationFailed), code(ErrorCode::Integrity)});
        page.expect(u"from it at once with **ERROR {}**"_s, {code(ErrorCode::Delayed)});
        page.expect(u"with **ERROR {}** right after accepting it"_s, {code(ErrorCode::Refused)});
        page.expect(u"**ERROR {} comes before ERROR {}.**"_s,
                    {code(ErrorCode::Refused), code(ErrorCode::Delayed)});
        page.expect(u"and then sends ERROR {} and closes"_s, {code(ErrorCode::Timeout)});
        page.expect(u"it sends ERROR {} (in version {}'s form)"_s, {code(ErrorCode::Malformed), version});
        // Every mention of ERROR followed by numbers may name only a code in codes. The mention
        // may have asterisks after the word, and it may be a list such as "ERROR 2, 3 or 4". This
        // catches code numbers in sentences that no expect above names.
        page.expectEach(
            u"re:ERROR\\**\\s+\\d+(?:(?:,\\s+|\\s+or\\s+)\\d+)*"_s,
            [&](int n) { return codes.contains(ErrorCode(n)); }, u"an error code"_s);
        // The first header-size bytes of an encoded ERROR frame give magic, version, type and
        // length, compared as one run of hex.
        page.expect(u"`{x}` and two code bytes"_s,
                    {spacedHex(encodeError(ErrorCode::Malformed).first(kHeaderSize))});
        page.expect(u"its type byte is `{x}`"_s, {hexByte(int(Type::Error))});

        // Versions: this one, and the one before that is refused by name.
        page.expectEach(
            u"re:[Vv]ersion[ -]\\d+(?: and \\d+)?"_s,
            [](int n) { return n == kVersion || n == kVersion - 1; }, u"this version or the one before"_s);
        page.expect(u"version byte is not `{x}`"_s, {versionByte});
        page.expect(u"version byte stays `{x}`"_s, {versionByte});
        page.expect(u"| magic, version | \"CVRD\", {} |"_s, {version});

        // Addresses and the port.
        QVERIFY(ReaderDevice::parseAddress(u"10.1.2.255"_s));
        QVERIFY(!ReaderDevice::parseAddress(u"10.1.2.256"_s));
        QVERIFY(!ReaderDevice::parseAddress(u"10.01.2.3"_s));
        QVERIFY(!ReaderDevice::parseAddress(u"0.0.0.0"_s));
        QVERIFY(!ReaderDevice::parseAddress(u"255.255.255.255"_s));
        page.expect(
            u"four decimal fields {}-{} without leading zeros, never `0.0.0.0` or `255.255.255.255`"_s,
            {u"0"_s, u"255"_s});
        // Every word-bounded 4370 on the page must equal kDefaultPort, so all mentions of the port
        // are checked at once, in prose, tables and examples alike.
        page.expect(u"re:\\b(4370)\\b"_s, {port});

        // The communication key, PRS and the other CPace inputs.
        const qint32 lowest = std::numeric_limits<qint32>::min();
        const qint32 highest = std::numeric_limits<qint32>::max();
        // Both ends of the signed 32-bit range are accepted and one step beyond either end is
        // refused, which is the range the page states.
        QVERIFY(ValueRules::commKeyValue(num(lowest)) && ValueRules::commKeyValue(num(highest)));
        QVERIFY(!ValueRules::commKeyValue(num(qint64(lowest) - 1)) &&
                !ValueRules::commKeyValue(num(qint64(highest) + 1)));
        page.expect(u"signed 32-bit integer ({} to {})"_s, {num(lowest), num(highest)});
        // Each row of the PRS table pairs a key, written in decimal by arg, with the bytes
        // passwordBytes makes of it. The row for -1385069212 is checked here too; its other
        // mention on the page is claimed by notOurs.
        for (const qint32 key : {246810, 1, -1, -1385069212, lowest})
            page.expect(u"| `%1` | `{x}` |"_s.arg(key), {spacedHex(handshake::passwordBytes(key))});
        page.expect(u"PRS is always exactly {} bytes"_s, {num(handshake::passwordBytes(0).size())});
        page.expect(u"the communication key as {} bytes, big-endian"_s,
                    {num(handshake::passwordBytes(0).size())});
        // prependLen uses one length byte for 127 bytes (128 in all) but two for 128 bytes (130 in
        // all), which is the page's LEB128 threshold.
        QCOMPARE(cpace::prependLen(QByteArray(127, 'a')).size(), 128);
        QCOMPARE(cpace::prependLen(QByteArray(128, 'a')).size(), 130);
        page.expect(u"LEB128 (one byte for lengths below {})"_s, {u"128"_s});
        page.expect(u"the {} ASCII bytes `CPaceRistretto255`"_s, {num(qstrlen(cpace::kDsi))});
        QCOMPARE(QByteArray(cpace::kDsi), QByteArray("CPaceRistretto255"));
        // Any address will do for the size check; the page's byte counts for address, port and
        // total come from this result.
        const QByteArray ci = handshake::channelId({0x0a000001, kDefaultPort});
        page.expect(u"IPv4 address ({} bytes) and TCP port ({} bytes): {} bytes"_s,
                    {u"4"_s, u"2"_s, num(ci.size())});
        // The channel id ends in the 4 address bytes followed by the 2 port bytes, both
        // big-endian.
        QCOMPARE(ci.right(6), QByteArray::fromHex("0a000001") + QByteArray::fromHex("1112"));
        const QByteArray sid = handshake::sessionId(QByteArray(kNonceSize, 's'), QByteArray(kNonceSize, 'd'));
        page.expect(u"Ns ‖ Nd ({} bytes)"_s, {num(sid.size())});
        page.expect(u"`\"reader\"` ({} ASCII bytes)"_s, {num(qstrlen(handshake::kDeviceData))});
        page.expect(u"`\"station\"` ({} ASCII bytes)"_s, {num(qstrlen(handshake::kStationData))});
        page.expect(u"Nonces are {} bytes"_s, {num(makeNonce().size())});
        page.expect(u"| nonces | {} bytes each;"_s, {num(kNonceSize)});

        // The generator string, from the appendix's inputs, field by field.
        const QByteArray prs = handshake::passwordBytes(246810);
        // These inputs are those of the appendix sentence claimed by notOurs below: key 246810,
        // that address, kDefaultPort, and nonces of 'n' and 'm' bytes.
        const QByteArray appendixCi = handshake::channelId({0x7f00000b, kDefaultPort});
        const QByteArray appendixSid =
            handshake::sessionId(QByteArray(kNonceSize, 'n'), QByteArray(kNonceSize, 'm'));
        const QByteArray generator =
            cpace::generatorString(cpace::kDsi, prs, appendixCi, appendixSid, cpace::kHashBlockSize);
        const QList<GeneratorField> fields = generatorFields(generator);
        // The string must split into exactly DSI, PRS, padding, CI and sid, with each field's
        // content equal to the input that produced it.
        QCOMPARE(fields.size(), 5);
        QCOMPARE(fields[0].content, QByteArray(cpace::kDsi));
        QCOMPARE(fields[1].content, prs);
        // The padding field is all zero bytes, whatever its length.
        QCOMPARE(fields[2].content, QByteArray(fields[2].content.size(), '\0'));
        QCOMPARE(fields[3].content, appendixCi);
        QCOMPARE(fields[4].content, appendixSid);
        const QString padding = num(fields[2].content.size());
        // Each length row gives the length byte's offset, a size of 1, and the content length as
        // one hex byte.
        const auto lengthRow = [&](int i, const QString& what) {
            page.expect(u"| {} | {} | `{x}` | length of %1 |"_s.arg(what),
                        {num(fields[i].lengthAt), u"1"_s, hexByte(fields[i].content.size())});
        };
        // The offset of a field's content is one past its length byte.
        const auto at = [&](int i) { return num(fields[i].lengthAt + 1); };
        const auto size = [&](int i) { return num(fields[i].content.size()); };
        lengthRow(0, u"DSI"_s);
        page.expect(u"| {} | {} | `{x}` | DSI, `CPaceRistretto255` |"_s,
                    {at(0), size(0), spacedHex(fields[0].content)});
        lengthRow(1, u"PRS"_s);
        page.expect(u"| {} | {} | PRS | the communication key, big-endian |"_s, {at(1), size(1)});
        lengthRow(2, u"the padding"_s);
        page.expect(u"| {} | {} | zeros | the padding |"_s, {at(2), size(2)});
        lengthRow(3, u"CI"_s);
        page.expect(u"| {} | {} | `{x}` A | CI: length, `CVRD3`, length, address ({}), port ({}) |"_s,
                    {at(3), size(3), spacedHex(appendixCi.first(appendixCi.size() - 6)), u"4"_s, u"2"_s});
        lengthRow(4, u"sid"_s);
        page.expect(u"| {} | {} | Ns Nd | sid |"_s, {at(4), size(4)});
        page.expect(u"| {} | | | end: the generator string is {} bytes |"_s,
                    {num(generator.size()), num(generator.size())});
        page.expect(u"lv_cat(DSI, PRS, zero padding, CI, sid) {} bytes, layout below"_s,
                    {num(generator.size())});
        page.expect(u"| generator string | {} bytes, with {} bytes of zero padding |"_s,
                    {num(generator.size()), padding});
        const int dsiField = int(cpace::prependLen(cpace::kDsi).size());
        const int prsField = int(cpace::prependLen(prs).size());
        page.expect(u"fill exactly SHA-512's first {}-byte input block"_s, {num(cpace::kHashBlockSize)});
        page.expect(u"`len_zpad = {} − {} − len(prepend_len(PRS)) − len(prepend_len(DSI))`"_s,
                    {num(cpace::kHashBlockSize), u"1"_s});
        // Padding is block − 1 − prsField − dsiField, where the 1 is the padding's own length
        // byte. With a 128-byte block, a 5-byte PRS field and the 18-byte DSI field, that is 128 −
        // 1 − 5 − 18 = 104, so CI's length byte falls at 18 + 5 + 1 + 104 = 128.
        page.expect(u"with a {}-byte PRS and the {}-byte DSI that is {} − {} − {} − {} = **{}** zero bytes"_s,
                    {num(prs.size()), num(qstrlen(cpace::kDsi)), num(cpace::kHashBlockSize), u"1"_s,
                     num(prsField), num(dsiField), padding});
        // CI's length byte sitting exactly at the block size proves DSI, PRS and padding together
        // fill the first hash block.
        QCOMPARE(fields[3].lengthAt, cpace::kHashBlockSize); // DSI, PRS and the padding fill the first block
        page.expect(u"with its length byte `{x}` in front"_s, {hexByte(fields[2].content.size())});

        // Confirmations and keys.
        const handshake::Keys keys =
            handshake::keys(appendixSid, QByteArray(kPointSize, 'k'), QByteArray(kPointSize, 'd'),
                            QByteArray(kPointSize, 's'));
        page.expect(u"mac_key = SHA-512(\"CPaceMac\" || sid || ISK) {} bytes"_s, {num(keys.macKey.size())});
        page.expect(u"keyed with the whole {}-byte mac_key; Ts and Td are **{} bytes**"_s,
                    {num(keys.macKey.size()), num(keys.stationConfirmation.size())});
        QCOMPARE(keys.deviceConfirmation.size(), kTagSize);
        QCOMPARE(keys.sessionKey.size(), kSessionKeySize);
        // These four sizes are equal, which lets the page give one size for shares, confirmations,
        // MACs and the session key in a single table row.
        QVERIFY(kPointSize == kTagSize && kTagSize == kMacSize && kMacSize == kSessionKeySize);
        page.expect(u"HMAC-SHA256, {} bytes), and a device"_s, {num(kMacSize)});
        page.expect(u"| shares, confirmations, MACs, session key | {} bytes each; HMAC-SHA256 |"_s,
                    {num(kPointSize)});
        page.expect(u"the last {} bytes of `challenge`"_s, {num(kPointSize)});
        page.expect(u"(the device's share, {}-byte encoding)"_s, {num(kPointSize)});
        page.expect(u"the {} bytes after the sequence number in `opened`"_s, {num(kTagSize)});
        page.expect(u"| largest frame | {} bytes ({} header + {} body) |"_s,
                    {num(kMaxFrameSize), num(kHeaderSize), num(kMaxBodySize)});

        // EVENT, ENABLE and SETTING values.
        page.expect(u"| {}-{} | year, month, day"_s, {u"5"_s, num(kEventValues)});
        page.expect(u"verification result: always {} (valid)"_s, {num(sim::kResultValid)});
        page.expect(u"attendance state ({} = check-in)"_s, {num(sim::kStateCheckIn)});
        page.expect(u"verification method ({} = fingerprint)"_s, {num(sim::kMethodFingerprint)});
        page.expect(u"(the station sends {} and {})"_s,
                    {num(NetworkGateReader::kEventsFirst), num(NetworkGateReader::kEventsMask)});
        page.expect(u"(the station writes {})"_s, {num(NetworkGateReader::kPostConnectSetting)});
        // A fixed clock keeps the result independent of the day the test runs. The year limits are
        // probed one past each end: 1752 and 10000 are refused, 1753 and 9999 accepted.
        const QDateTime now(QDate(2030, 1, 2), QTime(3, 4, 5));
        const auto fromReader = [&](int year) {
            return transactionTime({7, year, 6, 1, 8, 0, 0}, now).fromReader;
        };
        QVERIFY(!fromReader(1752) && fromReader(1753) && fromReader(9999) && !fromReader(10000));
        page.expect(u"(year {}-{})"_s, {u"1753"_s, u"9999"_s});

        // Timings.
        page.expect(u"Either end gives the handshake **{} seconds**"_s, {secs(kHandshakeTimeoutMs)});
        // The timeout is noticed only at a clock look, so giving up comes between the limit and
        // the limit plus one check interval. For example, 10000 ms and 500 ms would give 10 to
        // 10.5 s.
        page.expect(u"so it gives up {} to {} s after that start"_s,
                    {secs(kHandshakeTimeoutMs), secs(kHandshakeTimeoutMs + check)});
        page.expect(u"`OpenLink` waits exactly {} s for the link"_s, {secs(ReaderDevice::kOpenTimeoutMs)});
        page.expect(u"re:(?:waits at most|waiting at most) (\\d+) seconds"_s,
                    {secs(ReaderDevice::kOpenTimeoutMs)});
        page.expect(u"the {}-second handshake limit"_s, {secs(kHandshakeTimeoutMs)});
        page.expect(u"| handshake limit | {} s |"_s, {secs(kHandshakeTimeoutMs)});
        page.expect(u"looks at its clock every {} ms"_s, {num(check)});
        page.expect(u"look at their clocks every **{} ms**"_s, {num(check)});
        page.expect(u"| clock look | every {} ms |"_s, {num(check)});
        page.expect(u"has sent no session frame for **{} second**"_s, {secs(kHeartbeatIntervalMs)});
        page.expect(u"has received no frame for **{} seconds**"_s, {secs(kSilenceLimitMs)});
        page.expect(u"at which {} s or more has passed"_s, {secs(kHeartbeatIntervalMs)});
        // The heartbeat goes out at the first clock look after the interval has passed, so it is
        // late by at most one check interval.
        page.expect(u"are therefore **{} s to {} s**"_s,
                    {secs(kHeartbeatIntervalMs), secs(kHeartbeatIntervalMs + check)});
        page.expect(
            u"more than {} s has passed since the last frame arrived: the close comes **{} s to {} s**"_s,
            {secs(kSilenceLimitMs), secs(kSilenceLimitMs), secs(kSilenceLimitMs + check)});
        page.expect(u"held up for more than {} s the station"_s, {secs(kHeartbeatIntervalMs)});
        page.expect(u"send a frame at least every {} s (send HEARTBEATs at {} s"_s,
                    {secs(kSilenceLimitMs), secs(kHeartbeatIntervalMs)});
        page.expect(u"gaps of up to {} s are"_s, {secs(kHeartbeatIntervalMs + check)});
        page.expect(u"silent before {} s have passed"_s, {secs(kSilenceLimitMs)});
        page.expect(u"own close is due at {} s and comes by {} s"_s,
                    {secs(kSilenceLimitMs), secs(kSilenceLimitMs + check)});
        page.expect(
            u"| heartbeat | every {} s without other traffic; sent {} s to {} s after the last frame |"_s,
            {secs(kHeartbeatIntervalMs), secs(kHeartbeatIntervalMs), secs(kHeartbeatIntervalMs + check)});
        page.expect(u"| silence limit | {} s; the close comes {} s to {} s after the last frame |"_s,
                    {secs(kSilenceLimitMs), secs(kSilenceLimitMs), secs(kSilenceLimitMs + check)});
        page.expect(u"for at most **{} s**"_s, {secs(kCloseLingerMs)});
        page.expect(u"the socket is kept up to {} s only"_s, {secs(kCloseLingerMs)});
        page.expect(u"| closing | after the last frame, at most {} s |"_s, {secs(kCloseLingerMs)});

        // The station's retries.
        QList<int> retries{timings.firstRetryMs};
        // The re-open delay starts at firstRetryMs and doubles, capped at longestRetryMs. For
        // example, 1000 capped at 10000 gives 1, 2, 4, 8, 10 s; the page lists exactly five steps.
        while (retries.last() < timings.longestRetryMs)
            retries << std::min(retries.last() * 2, timings.longestRetryMs);
        QCOMPARE(retries.size(), 5);
        page.expect(
            u"after **{} s**, then {} s, {} s, {} s and every **{} s**"_s,
            {secs(retries[0]), secs(retries[1]), secs(retries[2]), secs(retries[3]), secs(retries[4])});
        page.expect(u"| station re-open backoff | {} s doubling to {} s, for a link that was open |"_s,
                    {secs(timings.firstRetryMs), secs(timings.longestRetryMs)});
        page.expect(u"checks both readers every **{} minutes**"_s, {num(Supervision::kRecheckMinutes)});
        page.expect(u"re:(?<!up to )every (\\d+) minutes"_s, {num(Supervision::kRecheckMinutes)});
        page.expect(u"ICMP echo within **{} ms**"_s, {num(modPing::kEchoTimeoutMs)});
        page.expect(u"sends one ICMP echo ({} ms)"_s, {num(modPing::kEchoTimeoutMs)});
        page.expect(u"complete handshake, within {} s |"_s, {secs(ReaderDevice::kOpenTimeoutMs)});
        QList<int> backOff{timings.longestRetryMs};
        // After a failed re-open the back-off starts at the longest retry and doubles, capped at
        // longestBackOffMs; the page names the first three steps and the cap in minutes.
        while (backOff.last() < timings.longestBackOffMs)
            backOff << std::min(backOff.last() * 2, timings.longestBackOffMs);
        page.expect(
            u"again for **{} s**, then {} s, {} s ... doubling up to every **{} minutes**"_s,
            {secs(backOff[0]), secs(backOff[1]), secs(backOff[2]), num(timings.longestBackOffMs / 60000)});
        page.expect(
            u"waits up to {} minutes between attempts, about {} attempts a day per reader"_s,
            {num(timings.longestBackOffMs / 60000), num(24 * 60 / (timings.longestBackOffMs / 60000))});
        page.expect(u"the station waits up to {} minutes between attempts."_s,
                    {num(timings.longestBackOffMs / 60000)});

        // The device's delay after failed handshakes.
        sim::FailureDelay delays;
        QList<int> waits;
        // failed is called eight times with the same argument, and each call's return value is the
        // wait after that failure. These are the eight values the page lists in parentheses.
        for (int i = 0; i < 8; ++i)
            waits << delays.failed(1);
        QStringList waitSecs;
        for (int ms : waits)
            waitSecs << secs(ms);
        page.expect(
            u"**{} s** after the first failure, doubling after each further one up to **{} s** ({}, {}, {}, {}, {}, {}, {}, {} ... s)"_s,
            QStringList{secs(waits.first()), secs(sim::FailureDelay::kLongestMs)} + waitSecs);
        page.expect(u"So does quiet: when **{} minutes** have passed"_s,
                    {num(sim::FailureDelay::kForgetMs / 60000)});
        page.expect(u"its next failure waits {} s again"_s, {secs(sim::FailureDelay::kFirstMs)});
        page.expect(u"count for these {} minutes"_s, {num(sim::FailureDelay::kForgetMs / 60000)});
        page.expect(
            u"| device delay after a failed handshake | {} s doubling to {} s, per peer address; forgotten {} minutes after the last failure |"_s,
            {secs(sim::FailureDelay::kFirstMs), secs(sim::FailureDelay::kLongestMs),
             num(sim::FailureDelay::kForgetMs / 60000)});
        page.expect(u"waits {} s, {} s, {} s ... up to {} s per guess"_s,
                    {secs(waits[0]), secs(waits[1]), secs(waits[2]), secs(sim::FailureDelay::kLongestMs)});
        // The number of guesses per day if every guess waits the longest delay, in integer
        // division of a day's milliseconds.
        const int perDay = 86400 * 1000 / sim::FailureDelay::kLongestMs;
        page.expect(u"at most about {g} guesses a day"_s, {num(perDay)});
        // On average a key is found after 2^31 guesses, half of the 2^32 possible keys. That count
        // is divided by the guesses per day and by a 365.25-day year, then rounded to thousands
        // because the page writes a round figure in groups.
        const double averageYears = std::ldexp(1.0, 31) / perDay / 365.25;
        page.expect(u"holds for about {g} years"_s, {num(qRound(averageYears / 1000) * 1000)});
        page.expect(u"(default {} ms;"_s, {num(sim::FailureDelay::kFirstMs)});

        // Key 0.
        ReaderDevice device(m_waits);
        device.SetCommKey(0);
        // The variable is cleared first, so key 0 takes the refusal path no matter what the
        // environment held.
        qunsetenv(ReaderDevice::kAllowKeyZeroVariable);
        // waitFor runs the coroutine to completion. OpenLink must fail before connecting, with the
        // refusal named in lastFailure.
        QVERIFY(!QCoro::waitFor(device.OpenLink(u"127.0.0.1"_s, kDefaultPort)));
        QVERIFY(device.lastFailure().contains(u"communication key 0 is refused"_s));
        page.expect(u"re:(?<!\\()[Kk]ey (\\d+)"_s, {u"0"_s});
        // Setting the variable to "1" must allow key 0; it is cleared again right away so the
        // process environment does not carry it further.
        qputenv(ReaderDevice::kAllowKeyZeroVariable, "1");
        QVERIFY(ReaderDevice::keyZeroAllowed());
        qunsetenv(ReaderDevice::kAllowKeyZeroVariable);
        page.expect(u"re:CORVANE_ALLOW_KEY_ZERO=(\\d+)"_s, {u"1"_s});

        // Numbers that belong to something else than this code.
        page.notOurs(u"re:^\\s*\\d+\\. "_s, u"list items"_s);
        page.notOurs(u"re:check \\d"_s, u"the numbered checks"_s);
        page.notOurs(u"re:^\\| \\d+ \\| (enroll|verification|attendance)"_s, u"positions in EVENT"_s);
        page.notOurs(u"values 1 and 5 to 10"_s, u"positions in EVENT"_s);
        page.notOurs(u"values 5-10"_s, u"positions in EVENT"_s);
        page.notOurs(u"re:\\d+-bit"_s, u"integer widths"_s);
        page.notOurs(u"re:(other than|value) 0\\b|; 0 stops"_s, u"the meaning of ENABLE's first value"_s);
        page.notOurs(u"revision 21"_s, u"the draft's numbering"_s);
        page.notOurs(u"re:section 10\\.4|appendix B\\.3"_s, u"the draft's numbering"_s);
        page.notOurs(u"HMAC-SHA512, 64-byte tags"_s, u"another MAC than ours"_s);
        page.notOurs(u"(libsodium ≥ 1.0.18)"_s, u"the library version that has these functions"_s);
        page.notOurs(u"from 1 to the group order − 1"_s, u"libsodium's scalar range"_s);
        page.notOurs(u"0.3-0.9 s of a processor and 32 MiB"_s, u"what version 2 cost"_s);
        page.notOurs(u"`-1385069212`"_s, u"the example key of the PRS table"_s);
        page.notOurs(u"re:10\\.0\\.0\\.5"_s, u"an example address"_s);
        page.notOurs(u"re:\\(0 without one\\)|Port 0 picks|; 0 turns the wait off"_s,
                     u"the emulator's command line"_s);
        page.notOurs(
            u"The station (key 246810) dials the reader at 127.0.0.11:4370, whose key is also 246810."_s,
            u"the appendix's inputs, which its own test reads"_s);

        // The mismatches are reported first; the coverage check is meaningful only once every
        // pattern above has run.
        const QStringList wrong = page.wrong();
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(u'\n')));
        const QStringList unchecked = page.unchecked();
        QVERIFY2(unchecked.isEmpty(), qPrintable(u"numbers no check covers:\n"_s + unchecked.join(u'\n')));
    }
};

// No GUI application is needed, only the event loop that the waits and OpenLink use.
QTEST_GUILESS_MAIN(TestReaderProtocolDoc)
#include "tst_readerprotocoldoc.moc"
