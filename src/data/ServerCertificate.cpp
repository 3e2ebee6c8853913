/*
 * Reads a server's X.509 certificate from DER or PEM with OpenSSL and keeps what a person needs to
 * judge it: its DER bytes, subject, issuer, common name, validity and SHA-256 fingerprint. fromPem
 * converts to DER and hands on to fromDer, so both build the object the same way.
 * CertificateFingerprint::normalised brings a typed fingerprint into the same colon-separated
 * "SHA256:" form that fromDer writes, so the two compare as plain text.
 */
#include "data/ServerCertificate.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

using namespace Qt::StringLiterals;

namespace corvane {
namespace {

// Deleters for unique_ptr, so every early return below frees what OpenSSL allocated.
struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioFree
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

QString nameText(const X509_NAME* name)
{
    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    // The memory BIO's text need not end in NUL, so its length is taken from the BIO rather than
    // scanned.
    const long size = BIO_get_mem_data(out.get(), &data);
    return QString::fromUtf8(data, qsizetype(size));
}

QString commonName(const X509_NAME* name)
{
    // Searching from -1 finds the first common-name entry; a subject without one gives an empty
    // text.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return {};
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return {};
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    return text;
}

QDateTime timeValue(const ASN1_TIME* time)
{
    struct tm parts
    {
    };
    if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
        return {};
    // struct tm counts years from 1900 and months from 0. A missing or unparseable time gives an
    // invalid QDateTime, which description prints as empty.
    return QDateTime(QDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday),
                     QTime(parts.tm_hour, parts.tm_min, parts.tm_sec), Qt::UTC);
}

QString colonHex(const QByteArray& bytes)
{
    // Upper-case hex with a colon between bytes, so 0xAB 0x01 become "AB:01".
    return QString::fromLatin1(bytes.toHex(':').toUpper());
}

} // namespace

std::optional<ServerCertificate> ServerCertificate::fromDer(const QByteArray& der)
{
    const auto* data = reinterpret_cast<const unsigned char*>(der.constData());
    X509Ptr certificate(d2i_X509(nullptr, &data, long(der.size())));
    if (!certificate)
        return std::nullopt;
    ServerCertificate parsed;
    unsigned char* encoded = nullptr;
    // Re-encodes the parsed certificate, so m_der holds only the certificate even when other bytes
    // follow it in der.
    const int length = i2d_X509(certificate.get(), &encoded);
    if (length <= 0)
        return std::nullopt;
    parsed.m_der = QByteArray(reinterpret_cast<const char*>(encoded), length);
    OPENSSL_free(encoded);
    parsed.m_subject = nameText(X509_get_subject_name(certificate.get()));
    parsed.m_issuer = nameText(X509_get_issuer_name(certificate.get()));
    parsed.m_commonName = commonName(X509_get_subject_name(certificate.get()));
    parsed.m_notBefore = timeValue(X509_get0_notBefore(certificate.get()));
    parsed.m_notAfter = timeValue(X509_get0_notAfter(certificate.get()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The digest is taken over the DER encoding; SHA-256 gives 32 bytes, written as 32 hex pairs.
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &digestLength) != 1)
        return std::nullopt;
    parsed.m_fingerprint =
        u"SHA256:"_s + colonHex(QByteArray(reinterpret_cast<const char*>(digest), int(digestLength)));
    return parsed;
}

std::optional<ServerCertificate> ServerCertificate::fromPem(const QByteArray& pem)
{
    BioPtr in(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!in)
        return std::nullopt;
    // Only the first certificate in the PEM text is read.
    X509Ptr certificate(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return std::nullopt;
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(certificate.get(), &encoded);
    if (length <= 0)
        return std::nullopt;
    const QByteArray der(reinterpret_cast<const char*>(encoded), length);
    OPENSSL_free(encoded);
    return fromDer(der);
}

QByteArray ServerCertificate::pem() const
{
    QByteArray text = "-----BEGIN CERTIFICATE-----\n";
    const QByteArray base64 = m_der.toBase64();
    // The base64 is cut into lines of 64 characters, the way PEM files carry it.
    for (qsizetype at = 0; at < base64.size(); at += 64)
        text += base64.mid(at, 64) + '\n';
    text += "-----END CERTIFICATE-----\n";
    return text;
}

bool ServerCertificate::isSqlServerFallback() const
{
    return m_commonName.compare(u"SSL_Self_Signed_Fallback"_s, Qt::CaseInsensitive) == 0;
}

QString ServerCertificate::description() const
{
    const QString format = u"yyyy-MM-dd HH:mm:ss 'UTC'"_s;
    return u"subject:     %1\nissuer:      %2\nvalid from:  %3\nvalid until: %4\nfingerprint: %5"_s.arg(
        m_subject, m_issuer, m_notBefore.toString(format), m_notAfter.toString(format), m_fingerprint);
}

namespace CertificateFingerprint {

std::optional<QString> normalised(const QString& typed)
{
    QString hex = typed.trimmed();
    // The prefix is optional and may be in any case; "SHA256:" is seven characters long.
    if (hex.startsWith(u"SHA256:"_s, Qt::CaseInsensitive))
        hex = hex.mid(7);
    // Colons are dropped wherever they stand, so "AB:CD", "ABCD" and "ab:cd" pass alike; 64 hex
    // digits make the 32 bytes of a SHA-256.
    hex.remove(u':');
    static const QRegularExpression sixtyFourHex(u"^[0-9A-Fa-f]{64}$"_s);
    if (!sixtyFourHex.match(hex).hasMatch())
        return std::nullopt;
    return u"SHA256:"_s + colonHex(QByteArray::fromHex(hex.toLatin1()));
}

} // namespace CertificateFingerprint
} // namespace corvane
