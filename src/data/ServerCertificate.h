#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <optional>

namespace corvane {

// The certificate a central server presented, reduced to what an administrator checks before
// trusting it and what the station compares afterwards. Parsed once from DER; nothing here trusts it.
class ServerCertificate
{
public:
    // nullopt when `der` holds no X.509 certificate.
    static std::optional<ServerCertificate> fromDer(const QByteArray& der);
    // The first certificate of a PEM text; nullopt when there is none.
    static std::optional<ServerCertificate> fromPem(const QByteArray& pem);

    QByteArray der() const { return m_der; }
    QByteArray pem() const;
    QString subject() const { return m_subject; }
    QString issuer() const { return m_issuer; }
    QDateTime notBefore() const { return m_notBefore; }
    QDateTime notAfter() const { return m_notAfter; }
    // "SHA256:" and the digest of the DER form as colon-separated upper-case hex, the form
    // `openssl x509 -fingerprint -sha256` prints, so an administrator can compare the two.
    QString fingerprint() const { return m_fingerprint; }

    // SQL Server makes a self-signed certificate of this name each time its service starts when no
    // certificate was given to it: pinning one takes the gate down at the server's next restart.
    bool isSqlServerFallback() const;

    // Subject, issuer, validity and fingerprint, one per line, for the administrator to confirm.
    QString description() const;

private:
    QByteArray m_der;
    QString m_subject;
    QString m_issuer;
    QString m_commonName;
    QDateTime m_notBefore;
    QDateTime m_notAfter;
    QString m_fingerprint;
};

namespace CertificateFingerprint {
// A fingerprint as an administrator may type it ("SHA256:" optional, colons optional, any case) in
// the form fingerprint() gives; nullopt when it is not 32 bytes of hex.
std::optional<QString> normalised(const QString& typed);
} // namespace CertificateFingerprint

} // namespace corvane
