/*
 * Drives a station's connection to the central PostgreSQL through a TDS relay that presents
 * certificates made with the openssl command, and checks what pinning a server certificate lets
 * through. A message handler copies each message from the "corvane." logging categories into a
 * journal, so cases can ask what the station logged. initTestCase installs that handler, starts
 * the central server and makes every certificate once. init builds fresh databases and a settings
 * file for each case and clears the journal, and serve replaces the relay so each case chooses the
 * certificate the station meets. Fingerprints the station reports are compared with what openssl
 * prints for the same file.
 */
#include "data/CentralQueries.h"
#include "data/DBConnection.h"
#include "data/ProgramFolder.h"
#include "data/SettingsService.h"
#include "data/TdsEndpoint.h"
#include "support/CentralServer.h"
#include "support/ProgramFolderFixture.h"
#include "support/TestDatabases.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;
using namespace corvane;

namespace {

// Messages kept since the last init; init clears it so lines from one case never satisfy another
// case's check.
QStringList g_journal;
// The handler active before initTestCase; recordJournal forwards to it, and cleanupTestCase puts
// it back.
QtMessageHandler g_previousHandler = nullptr;

void recordJournal(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // A message without a category has a null pointer here and is skipped before any byte array is
    // built.
    if (context.category && QByteArray(context.category).startsWith("corvane."))
        g_journal << message;
    // Forwarding keeps the usual test output; the null check covers having had no earlier handler.
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

bool journalMentions(const QString& text)
{
    // A substring match over whole messages, so a fingerprint or command named anywhere in any
    // recorded line counts.
    for (const QString& line : std::as_const(g_journal)) {
        if (line.contains(text))
            return true;
    }
    return false;
}

} // namespace

// The station against servers that present certificates: the school's own, a stranger relaying to
// the same database, SQL Server's fallback one and a renewed one. Always FreeTDS, the driver a
// school's station uses, in front of a real PostgreSQL.
class TestCentralTrust : public QObject
{
    Q_OBJECT

    // Outlives the databases made for each case.
    WaitsInProgress m_waits;
    // Made in init and dropped in cleanup, so every case starts with no certificate pinned.
    std::unique_ptr<test::TestDatabases> m_databases;
    test::CentralServer m_pg;
    // Holds every key, certificate, signing request and serial file; the directory goes away with
    // the object.
    QTemporaryDir m_keys;
    std::unique_ptr<test::ProgramFolderFixture> m_folder;
    // Replaced by each serve call and dropped in cleanup; resetting it in the middle of a case
    // leaves nothing listening at the address.
    std::unique_ptr<test::TdsServer> m_tds;

    QString keyFile(const QString& name, const QString& suffix) const
    {
        // For example, keyFile("school", ".pem") names school.pem inside the temporary directory.
        return m_keys.filePath(name + suffix);
    }

    // A self-signed certificate, or one signed by the test's CA when `signer` is given.
    bool makeCertificate(const QString& name, const QString& commonName, const QString& signer = {})
    {
        // Both paths share this request: a new 2048-bit RSA key without a passphrase, a subject of
        // the common name alone, and the key written to name.key.
        QStringList request = {u"req"_s,   u"-newkey"_s,           u"rsa:2048"_s, u"-nodes"_s,
                               u"-subj"_s, u"/CN="_s + commonName, u"-keyout"_s,  keyFile(name, u".key"_s)};
        if (signer.isEmpty()) {
            // Self-signed: -x509 turns the request straight into a certificate valid for two days.
            request << u"-x509"_s << u"-days"_s << u"2"_s << u"-out"_s << keyFile(name, u".pem"_s);
            return QProcess::execute(u"openssl"_s, request) == 0;
        }
        // Signed: the request goes to name.csr, then a second openssl run signs it with the
        // signer's .pem and .key; && stops at the first run that exits non-zero.
        request << u"-out"_s << keyFile(name, u".csr"_s);
        return QProcess::execute(u"openssl"_s, request) == 0 &&
               QProcess::execute(u"openssl"_s, {u"x509"_s, u"-req"_s, u"-in"_s, keyFile(name, u".csr"_s),
                                                u"-CA"_s, keyFile(signer, u".pem"_s), u"-CAkey"_s,
                                                keyFile(signer, u".key"_s), u"-CAcreateserial"_s, u"-days"_s,
                                                u"2"_s, u"-out"_s, keyFile(name, u".pem"_s)}) == 0;
    }

    // What `openssl x509 -fingerprint -sha256` says, as the administrator compares it.
    QString opensslFingerprint(const QString& name) const
    {
        QProcess openssl;
        openssl.start(u"openssl"_s, {u"x509"_s, u"-noout"_s, u"-fingerprint"_s, u"-sha256"_s, u"-in"_s,
                                     keyFile(name, u".pem"_s)});
        openssl.waitForFinished();
        // openssl prints a label, an equals sign and the colon-separated hex; section keeps what
        // follows the first '=', and the prefix gives the form the station's fingerprints take.
        const QString line = QString::fromLatin1(openssl.readAllStandardOutput()).trimmed();
        return u"SHA256:"_s + line.section(u'=', 1);
    }

    ServerCertificate certificate(const QString& name) const
    {
        QFile file(keyFile(name, u".pem"_s));
        // An unreadable file and a PEM that fromPem rejects both end in a default
        // ServerCertificate, so callers cannot tell the two apart.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return ServerCertificate::fromPem(file.readAll()).value_or(ServerCertificate());
    }

    // The server at the station's address presents `name`'s certificate from now on.
    void serve(const QString& name)
    {
        // The assignment destroys the previous relay before start runs, so port 1433 at that
        // address is free for the new one.
        m_tds = std::make_unique<test::TdsServer>();
        // Port 1433 is SQL Server's usual port; the named key pair becomes the certificate shown
        // in the handshake.
        QVERIFY(m_tds->start(
            m_pg.address(), 1433, m_pg.address(),
            {u"--certificate"_s, keyFile(name, u".pem"_s), u"--key"_s, keyFile(name, u".key"_s)}));
    }

    void pin(const QString& name)
    {
        QString error;
        // The error text from pinServerCertificate is printed when pinning is refused.
        QVERIFY2(m_databases->service.pinServerCertificate(certificate(name), &error), qPrintable(error));
    }

private slots:
    void initTestCase()
    {
        // Installed first, so messages from starting the central server pass through it as well.
        g_previousHandler = qInstallMessageHandler(recordJournal);
        QVERIFY(m_keys.isValid());
        m_pg.leaveTdsPortToTest();
        CORVANE_START_CENTRAL_OR_SKIP(m_pg);
        QString error;
        QVERIFY2(test::installOdbcConfiguration(&error, test::OdbcDriver::FreeTds), qPrintable(error));
        // Gives readMarquee something to read once a case connects.
        QVERIFY(m_pg.setMarquee({u"Welcome"_s}));
        // school, stranger, renewed and signed all carry the same common name, so no check on the
        // subject alone can tell them apart.
        QVERIFY(makeCertificate(u"school"_s, u"sql.school.lan"_s));
        // The stranger copies the school's subject: only the key and so the fingerprint differ.
        QVERIFY(makeCertificate(u"stranger"_s, u"sql.school.lan"_s));
        QVERIFY(makeCertificate(u"renewed"_s, u"sql.school.lan"_s));
        // Carries the common name SQL Server gives its fallback certificate.
        QVERIFY(makeCertificate(u"fallback"_s, u"SSL_Self_Signed_Fallback"_s));
        // The CA must exist before the next line, which signs with its .pem and .key.
        QVERIFY(makeCertificate(u"schoolca"_s, u"School CA"_s));
        QVERIFY(makeCertificate(u"signed"_s, u"sql.school.lan"_s, u"schoolca"_s));
    }

    void init()
    {
        // The databases share m_waits, which outlives them.
        m_databases = std::make_unique<test::TestDatabases>(m_waits);
        m_folder = std::make_unique<test::ProgramFolderFixture>();
        QVERIFY(m_folder->writeSettings(m_pg.settings(), std::nullopt));
        QString error;
        QVERIFY2(m_databases->cnSettings().open(m_folder->settingsFile(), &error), qPrintable(error));
        // Cleared last, so messages from opening the settings never count for the case.
        g_journal.clear();
    }

    void cleanup()
    {
        // Drops the relay, databases and folder, so the next init starts with nothing listening
        // and nothing pinned.
        m_tds.reset();
        m_databases.reset();
        m_folder.reset();
    }

    // Only the handler is restored; the journal is left as it is.
    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    // The certificate comes from the handshake alone: the server never sees a login.
    void theCertificateIsFetchedWithoutALogin()
    {
        serve(u"school"_s);
        // Only the address is given, and the relay's transcript below shows TLS was set up while
        // no login arrived.
        const auto answer = QCoro::waitFor(TdsEndpoint::fetchCertificate(m_waits, m_pg.address()));
        QCOMPARE(answer.state, TdsEndpoint::CertificateAnswer::State::Presented);
        QCOMPARE(answer.certificate->fingerprint(), opensslFingerprint(u"school"_s));
        QCOMPARE(answer.certificate->subject(), u"CN=sql.school.lan"_s);
        QVERIFY(answer.certificate->notAfter() > QDateTime::currentDateTimeUtc());
        QVERIFY(m_tds->has(u"tls established"_s));
        QVERIFY(!m_tds->transcript().contains(u"login user"_s));

        // With the relay gone nothing answers at the address, which gives NothingListening and no
        // certificate.
        m_tds.reset();
        const auto nobody = QCoro::waitFor(TdsEndpoint::fetchCertificate(m_waits, m_pg.address()));
        QCOMPARE(nobody.state, TdsEndpoint::CertificateAnswer::State::NothingListening);
        QVERIFY(!nobody.certificate);
    }

    // A station upgraded from before pinning keeps connecting, and says at each connection that
    // nothing checks the server.
    void withoutAPinTheStationConnectsAndSaysItIsUnchecked()
    {
        serve(u"school"_s);
        // Nothing has been pinned in this fresh database, so the connection must still succeed; on
        // failure its reason is printed.
        QVERIFY2(QCoro::waitFor(m_databases->ReconnectCentral()),
                 qPrintable(m_databases->lastCentralFailure()));
        QVERIFY(journalMentions(u"certificate NOT checked"_s));
        QVERIFY(journalMentions(u"corvane-settings trust-server"_s));
        // The unchecked notice must not also claim that encryption is required.
        QVERIFY(!journalMentions(u"(encryption required)"_s));
    }

    // Once a certificate is pinned, a machine that takes the server's address with a certificate of
    // its own never receives the login, however it copies the subject; the journal names both
    // fingerprints and the command that trusts a renewed one.
    void aPinnedStationLogsInOnlyToThatCertificate_data()
    {
        // Each row names the certificate pinned, the one the relay presents, and whether the
        // station should connect.
        QTest::addColumn<QString>("pinned");
        QTest::addColumn<QString>("presented");
        QTest::addColumn<bool>("connects");
        QTest::newRow("the school's own certificate") << u"school"_s << u"school"_s << true;
        // The leaf signed by the school CA is what gets pinned here, not the CA itself.
        QTest::newRow("one signed by the school's CA") << u"signed"_s << u"signed"_s << true;
        QTest::newRow("a stranger relaying to the same database") << u"school"_s << u"stranger"_s << false;
        // A stranger sharing the subject of a CA-signed pinned certificate is still refused.
        QTest::newRow("a stranger presenting the school CA's signed one's subject")
            << u"signed"_s << u"stranger"_s << false;
        QTest::newRow("SQL Server's fallback certificate") << u"school"_s << u"fallback"_s << false;
    }
    void aPinnedStationLogsInOnlyToThatCertificate()
    {
        QFETCH(QString, pinned);
        QFETCH(QString, presented);
        QFETCH(bool, connects);
        // Pinning comes before serve; the reconnect's result must match the row.
        pin(pinned);
        serve(presented);
        QCOMPARE(QCoro::waitFor(m_databases->ReconnectCentral()), connects);
        if (connects) {
            // A real query through the relay and the relay's record of the login show the
            // connection works end to end.
            QVERIFY(QCoro::waitFor(CentralQueries::readMarquee(m_databases->cnCentral())).ok);
            QVERIFY(m_tds->has(u"login user=gate"_s));
            QVERIFY(journalMentions(u"pinned certificate "_s + opensslFingerprint(pinned)));
            return;
        }
        // Refused: the connection stays closed, and the relay saw the prelogin but never a login.
        QVERIFY(!m_databases->cnCentral().isOpen());
        // The stranger was reached, and heard no login.
        QVERIFY(m_tds->has(u"prelogin"_s));
        QVERIFY2(!m_tds->transcript().contains(u"login user"_s), qPrintable(m_tds->transcript()));
        const auto failure = m_databases->lastCentralFailureCause();
        QCOMPARE(failure.cause, DBConnection::CentralFailure::Cause::CertificateChanged);
        // The failure text and the journal must each name the pinned fingerprint, the presented
        // one and the command that trusts a new one.
        for (const QString& text : {opensslFingerprint(pinned), opensslFingerprint(presented),
                                    u"corvane-settings trust-server"_s}) {
            QVERIFY2(failure.text.contains(text), qPrintable(failure.text));
            QVERIFY2(journalMentions(text), qPrintable(g_journal.join(u'\n')));
        }
    }

    // The server's certificate was renewed: the gate stays red until the administrator trusts the
    // new one, then connects by itself.
    void aRenewedCertificateIsTrustedAgainByTheAdministrator()
    {
        pin(u"school"_s);
        serve(u"renewed"_s);
        // With school pinned and renewed presented, the first reconnect fails.
        QVERIFY(!QCoro::waitFor(m_databases->ReconnectCentral()));
        // The check reports Changed and carries both fingerprints; pinning the presented
        // certificate then lets the reconnect succeed, and a second check says Trusted.
        const auto check = QCoro::waitFor(m_databases->service.checkServerCertificate(m_pg.address()));
        QCOMPARE(check.state, SettingsService::CertificateCheck::State::Changed);
        QCOMPARE(check.pinnedFingerprint, opensslFingerprint(u"school"_s));
        QCOMPARE(check.presented->fingerprint(), opensslFingerprint(u"renewed"_s));
        QVERIFY(m_databases->service.pinServerCertificate(*check.presented));
        QVERIFY2(QCoro::waitFor(m_databases->ReconnectCentral()),
                 qPrintable(m_databases->lastCentralFailure()));
        QCOMPARE(QCoro::waitFor(m_databases->service.checkServerCertificate(m_pg.address())).state,
                 SettingsService::CertificateCheck::State::Trusted);
    }

    // SQL Server's fallback certificate is made anew at every start of its service: never pinned.
    void theFallbackCertificateIsNeverPinned()
    {
        serve(u"fallback"_s);
        const auto check = QCoro::waitFor(m_databases->service.checkServerCertificate(m_pg.address()));
        // A fallback certificate is reported apart from a changed one, and its text names the
        // set-certificate none command.
        QCOMPARE(check.state, SettingsService::CertificateCheck::State::Fallback);
        QVERIFY(check.failure.text.contains(u"set-certificate none"_s));
        QString error;
        // Pinning it is refused, and the store still holds no pin afterwards.
        QVERIFY(!m_databases->service.pinServerCertificate(*check.presented, &error));
        QVERIFY(!SettingsStore::readCentralSecurity(m_databases->cnSettings()).values.pinsCertificate());
    }

    // The dialog's test asks before trusting; unconfirmed, the server hears no login, and nothing is
    // stored until Update.
    void aTestAsksBeforeTrustingAndStoresNothing()
    {
        serve(u"school"_s);
        int asked = 0;
        // answer builds a confirmer that counts each call and agrees only when trust is set and
        // the check is NotPinnedYet.
        auto answer = [&asked](bool trust) {
            return [&asked, trust](const SettingsService::CertificateCheck& check) {
                ++asked;
                return check.state == SettingsService::CertificateCheck::State::NotPinnedYet && trust;
            };
        };
        // Declined: the test fails with CertificateUntrusted, and the relay hears no login.
        const auto untrusted =
            QCoro::waitFor(m_databases->service.testServer(m_pg.settings(), answer(false)));
        QCOMPARE(untrusted.result, SettingsService::ServerTest::Failed);
        QCOMPARE(untrusted.failure.cause, DBConnection::CentralFailure::Cause::CertificateUntrusted);
        QVERIFY(!m_tds->transcript().contains(u"login user"_s));

        // Accepted: the test succeeds and hands back the confirmed certificate, yet the store
        // still holds no pin.
        const auto trusted = QCoro::waitFor(m_databases->service.testServer(m_pg.settings(), answer(true)));
        QCOMPARE(trusted.result, SettingsService::ServerTest::Succeeded);
        // One call per testServer; the updateServer call below comes after this count is checked.
        QCOMPARE(asked, 2);
        QCOMPARE(trusted.confirmed->fingerprint(), opensslFingerprint(u"school"_s));
        QVERIFY(!SettingsStore::readCentralSecurity(m_databases->cnSettings()).values.pinsCertificate());

        // Only updateServer stores the pin; afterwards the stored fingerprint is openssl's, and a
        // stranger is refused.
        QCOMPARE(QCoro::waitFor(m_databases->service.updateServer(m_pg.settings(), {}, answer(true))).result,
                 SettingsService::ServerUpdate::Saved);
        QCOMPARE(SettingsStore::readCentralSecurity(m_databases->cnSettings()).values.pinnedFingerprint(),
                 opensslFingerprint(u"school"_s));
        serve(u"stranger"_s);
        QVERIFY(!QCoro::waitFor(m_databases->ReconnectCentral()));
    }

    void fingerprintsAreReadAsAdministratorsTypeThem_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("valid");
        // 64 lower-case hex digits, the 32 bytes of a SHA-256 fingerprint.
        const QString hex = u"ab"_s.repeated(32);
        QTest::newRow("as openssl prints it")
            << u"SHA256:"_s + QString(u"AB:"_s.repeated(31)) + u"AB"_s << true;
        QTest::newRow("bare lower-case hex") << hex << true;
        QTest::newRow("prefix in lower case, blanks around") << u"  sha256:"_s + hex + u" "_s << true;
        // 63 digits; the SHA-1 row below has 40 digits, a 20-byte digest.
        QTest::newRow("one digit short") << hex.left(63) << false;
        QTest::newRow("not hex") << u"zz"_s.repeated(32) << false;
        QTest::newRow("SHA-1 length") << u"ab"_s.repeated(20) << false;
    }
    void fingerprintsAreReadAsAdministratorsTypeThem()
    {
        QFETCH(QString, typed);
        QFETCH(bool, valid);
        // Every valid row must normalise to the same canonical text, whatever its case, prefix,
        // colons or surrounding blanks.
        const auto normalised = CertificateFingerprint::normalised(typed);
        QCOMPARE(normalised.has_value(), valid);
        if (valid)
            QCOMPARE(*normalised, u"SHA256:"_s + QString(u"AB:"_s.repeated(31)) + u"AB"_s);
    }
};

QTEST_GUILESS_MAIN(TestCentralTrust)
#include "tst_centraltrust.moc"
