#include "osdp/Card.h"
#include "osdp/ControlPanel.h"
#include "osdp/Frame.h"
#include "osdp/SecureChannel.h"

#include <QtTest>
#include <openssl/evp.h>

using namespace corvane::osdp;
using namespace Qt::StringLiterals;

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// One AES-128 block through OpenSSL directly, apart from the code under test.
QByteArray referenceAes(const QByteArray& key, const QByteArray& block)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    unsigned char out[32];
    int written = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.constData()), nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out, &written, reinterpret_cast<const unsigned char*>(block.constData()), 16);
    EVP_CIPHER_CTX_free(context);
    return QByteArray(reinterpret_cast<const char*>(out), 16);
}

QByteArray xorBlocks(const QByteArray& a, const QByteArray& b)
{
    QByteArray out = a;
    for (int i = 0; i < out.size(); ++i)
        out[i] = char(out[i] ^ b[i]);
    return out;
}

// CBC-MAC written out block by block from the formula.
QByteArray referenceMac(const crypto::SessionKeys& keys, const QByteArray& iv, QByteArray message)
{
    if (message.size() % 16 != 0) {
        message.append(char(0x80));
        while (message.size() % 16 != 0)
            message.append('\0');
    }
    QByteArray chain = iv;
    for (int at = 0; at < message.size(); at += 16) {
        const bool last = at + 16 == message.size();
        chain = referenceAes(last ? keys.mac2 : keys.mac1, xorBlocks(chain, message.mid(at, 16)));
    }
    return chain;
}

ParsedFrame parseOne(const QByteArray& bytes)
{
    FrameParser parser;
    const QList<ParsedFrame> frames = parser.feed(bytes);
    if (frames.size() != 1)
        qFatal("expected exactly one frame");
    return frames.first();
}

} // namespace

class TestOsdpProtocol : public QObject
{
    Q_OBJECT

private slots:
    void crcOfKnownFrames_data();
    void crcOfKnownFrames();
    void annexEFrames_data();
    void annexEFrames();
    void identityCommandEncodesAsSeen();
    void identityReplyParsesAsSeen();
    void vendorCodeAsWritten_data();
    void vendorCodeAsWritten();
    void parserFindsFramesAmongNoise_data();
    void parserFindsFramesAmongNoise();
    void parserRefusesOversizedLength();
    void sessionKeysAndCryptogramsMatchTheFormulas();
    void annexESecureChannel_data();
    void annexESecureChannel();
    void macMatchesTheFormula_data();
    void macMatchesTheFormula();
    void sealedPollHasTheSeenShape();
    void sealedReplyOpensAndAlteredOneDoesNot_data();
    void sealedReplyOpensAndAlteredOneDoesNot();
    void seenEncryptedCardPlaintext();
    void wiegandExamples_data();
    void wiegandExamples();
    void wiegandParityIsChecked();
    void rawBitsAsNumber();
};

void TestOsdpProtocol::crcOfKnownFrames_data()
{
    QTest::addColumn<QByteArray>("covered");
    QTest::addColumn<int>("crc");
    QTest::newRow("osdp_ID to PD 101 (seen)") << hex("53 65 09 00 04 61 00") << 0x7AD9;
    QTest::newRow("its osdp_PDID reply (seen)")
        << hex("53 E5 14 00 04 45 B2 A1 00 2A 01 FE CA AD 0B 01 02 03") << 0x0C2A;
}

void TestOsdpProtocol::crcOfKnownFrames()
{
    QFETCH(QByteArray, covered);
    QFETCH(int, crc);
    QCOMPARE(crc16(covered), quint16(crc));
}

// The standard's Annex E frames, CRC and checksum, byte for byte as printed there (mark excluded).
void TestOsdpProtocol::annexEFrames_data()
{
    QTest::addColumn<int>("address");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("useCrc");
    QTest::addColumn<QByteArray>("wire");
    const QByteArray comset = hex("00 80 25 00 00");
    QTest::newRow("osdp_COMSET broadcast, CRC")
        << 0x7F << 0x6E << comset << true << hex("53 7F 0D 00 04 6E 00 80 25 00 00 6E 38");
    QTest::newRow("osdp_ID to 0, CRC")
        << 0x00 << 0x61 << hex("00") << true << hex("53 00 09 00 04 61 00 C0 66");
    QTest::newRow("osdp_COMSET broadcast, checksum")
        << 0x7F << 0x6E << comset << false << hex("53 7F 0C 00 00 6E 00 80 25 00 00 0F");
    QTest::newRow("osdp_ID to 0, checksum")
        << 0x00 << 0x61 << hex("00") << false << hex("53 00 08 00 00 61 00 44");
}

void TestOsdpProtocol::annexEFrames()
{
    QFETCH(int, address);
    QFETCH(int, code);
    QFETCH(QByteArray, data);
    QFETCH(bool, useCrc);
    QFETCH(QByteArray, wire);
    Frame frame;
    frame.address = quint8(address);
    frame.code = quint8(code);
    frame.data = data;
    frame.useCrc = useCrc;
    QCOMPARE(encodeFrame(frame).toHex(' '), QByteArray(QByteArray(1, char(kMark)) + wire).toHex(' '));
    const int checkSize = useCrc ? 2 : 1;
    const QByteArray covered = wire.first(wire.size() - checkSize);
    if (useCrc)
        QCOMPARE(crc16(covered), quint16(quint8(wire.at(wire.size() - 2)) | quint8(wire.back()) << 8));
    else
        QCOMPARE(corvane::osdp::checksum(covered), quint8(wire.back()));
    const ParsedFrame parsed = parseOne(wire);
    QCOMPARE(parsed.error, FrameError::None);
    QCOMPARE(parsed.frame.data, data);
}

void TestOsdpProtocol::identityCommandEncodesAsSeen()
{
    Frame id;
    id.address = 0x65;
    id.code = cmd::kId;
    id.data = QByteArray(1, '\0');
    QCOMPARE(encodeFrame(id), hex("FF 53 65 09 00 04 61 00 D9 7A"));
}

void TestOsdpProtocol::identityReplyParsesAsSeen()
{
    const ParsedFrame parsed =
        parseOne(hex("FF 53 E5 14 00 04 45 B2 A1 00 2A 01 FE CA AD 0B 01 02 03 2A 0C"));
    QCOMPARE(parsed.error, FrameError::None);
    QCOMPARE(parsed.frame.address, quint8(0x65));
    QVERIFY(parsed.frame.isReply);
    QCOMPARE(parsed.frame.code, reply::kPdId);
    const std::optional<DeviceIdentity> identity = parseIdentity(parsed.frame.data);
    QVERIFY(identity);
    QCOMPARE(vendorCodeText(identity->vendorCode), u"B2-A1-00"_s);
    QCOMPARE(identity->model, quint8(0x2A));
    QCOMPARE(identity->version, quint8(1));
    QCOMPARE(identity->serialNumber, 0x0BADCAFEu);
    QCOMPARE(identity->firmwareMajor, quint8(1));
    QCOMPARE(identity->firmwareMinor, quint8(2));
    QCOMPARE(identity->firmwareBuild, quint8(3));
    QCOMPARE(encodeIdentity(*identity), parsed.frame.data);
}

// The maker code is the OUI's octets in the order they cross the line, shown as the OUI is written.
void TestOsdpProtocol::vendorCodeAsWritten_data()
{
    QTest::addColumn<QByteArray>("octets");
    QTest::addColumn<QString>("text");
    QTest::newRow("SIA") << hex("0A 00 17") << u"0A-00-17"_s;
    QTest::newRow("seen in a PDID reply") << hex("B2 A1 00") << u"B2-A1-00"_s;
    QTest::newRow("high octets, upper case") << hex("FC FE 0B") << u"FC-FE-0B"_s;
    QTest::newRow("none") << hex("00 00 00") << u"00-00-00"_s;
}

void TestOsdpProtocol::vendorCodeAsWritten()
{
    QFETCH(QByteArray, octets);
    QFETCH(QString, text);
    const QByteArray rest = hex("2A 01 FE CA AD 0B 01 02 03");
    const std::optional<DeviceIdentity> identity = parseIdentity(octets + rest);
    QVERIFY(identity);
    QCOMPARE(vendorCodeText(identity->vendorCode), text);
    // A device sends it back in the same order, first octet first.
    QCOMPARE(encodeIdentity(*identity), octets + rest);
    DeviceIdentity own;
    own.vendorCode = {quint8(octets[0]), quint8(octets[1]), quint8(octets[2])};
    QCOMPARE(encodeIdentity(own).first(3), octets);
}

void TestOsdpProtocol::parserFindsFramesAmongNoise_data()
{
    const QByteArray good = hex("FF 53 65 09 00 04 61 00 D9 7A");
    QByteArray badCrc = good;
    badCrc[8] = char(0xDA);
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<int>("rejected");
    QTest::newRow("alone") << good << 100 << 0;
    QTest::newRow("byte by byte") << good << 1 << 0;
    QTest::newRow("after line noise") << hex("00 FF 12 53") + good << 3 << 0;
    QTest::newRow("after a frame with a wrong CRC") << badCrc + good << 4 << 1;
    QTest::newRow("after an impossible length") << hex("53 65 02 00 04") + good << 100 << 1;
    QTest::newRow("after reserved control bits") << hex("53 65 09 00 84 61 00 00 00") + good << 100 << 1;
}

void TestOsdpProtocol::parserFindsFramesAmongNoise()
{
    QFETCH(QByteArray, stream);
    QFETCH(int, chunk);
    QFETCH(int, rejected);
    FrameParser parser;
    QList<ParsedFrame> frames;
    for (int at = 0; at < stream.size(); at += chunk)
        frames += parser.feed(QByteArrayView(stream).sliced(at, qMin<qsizetype>(chunk, stream.size() - at)));
    int good = 0;
    int bad = 0;
    for (const ParsedFrame& frame : frames)
        (frame.error == FrameError::None ? good : bad)++;
    QCOMPARE(good, 1);
    QVERIFY(bad >= rejected);
    QCOMPARE(frames.last().frame.code, cmd::kId);
}

void TestOsdpProtocol::parserRefusesOversizedLength()
{
    FrameParser parser;
    const QList<ParsedFrame> frames = parser.feed(hex("53 01 01 10 04"));
    QCOMPARE(frames.size(), 1);
    QCOMPARE(frames.first().error, FrameError::BadLength);
    QVERIFY(parser.isIdle());
}

void TestOsdpProtocol::sessionKeysAndCryptogramsMatchTheFormulas()
{
    const QByteArray key = installKey();
    QCOMPARE(key, hex("30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F"));
    const QByteArray randomA = hex("B0 B1 B2 B3 B4 B5 B6 B7");
    const QByteArray randomB = hex("A0 A1 A2 A3 A4 A5 A6 A7");
    const crypto::SessionKeys keys = crypto::deriveSessionKeys(key, randomA);
    QCOMPARE(keys.encryption, referenceAes(key, hex("01 82 B0 B1 B2 B3 B4 B5 00 00 00 00 00 00 00 00")));
    QCOMPARE(keys.mac1, referenceAes(key, hex("01 01 B0 B1 B2 B3 B4 B5 00 00 00 00 00 00 00 00")));
    QCOMPARE(keys.mac2, referenceAes(key, hex("01 02 B0 B1 B2 B3 B4 B5 00 00 00 00 00 00 00 00")));
    const QByteArray client = crypto::clientCryptogram(keys, randomA, randomB);
    QCOMPARE(client, referenceAes(keys.encryption, randomA + randomB));
    const QByteArray server = crypto::serverCryptogram(keys, randomA, randomB);
    QCOMPARE(server, referenceAes(keys.encryption, randomB + randomA));
    QCOMPARE(crypto::initialReplyMac(keys, server), referenceAes(keys.mac2, referenceAes(keys.mac1, server)));
}

// The standard's Annex E known answers: install key, both randoms, and what follows from them.
void TestOsdpProtocol::annexESecureChannel_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("SCBK-D") << u"install key"_s << hex("30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F");
    QTest::newRow("S-ENC") << u"S-ENC"_s << hex("BF 8D C2 A8 32 9A CB 8C 67 C6 D0 CD 9A 45 16 82");
    QTest::newRow("S-MAC1") << u"S-MAC1"_s << hex("5E 86 C6 76 60 3B DE E2 D8 BE AF E1 78 63 73 32");
    QTest::newRow("S-MAC2") << u"S-MAC2"_s << hex("6F DA 86 E8 57 77 7E 81 13 20 35 75 82 39 17 2E");
    QTest::newRow("client cryptogram")
        << u"client cryptogram"_s << hex("FD E5 D2 F4 28 EC 16 31 24 71 EA 3C 02 BD 77 96");
    QTest::newRow("server cryptogram")
        << u"server cryptogram"_s << hex("26 D3 35 6E 07 76 2D 26 28 01 FC 8E 66 65 A8 91");
    QTest::newRow("initial R-MAC") << u"initial R-MAC"_s
                                   << hex("B2 A3 00 57 EB 98 BA 22 29 EC 1F 87 56 62 B5 24");
}

void TestOsdpProtocol::annexESecureChannel()
{
    QFETCH(QString, value);
    QFETCH(QByteArray, expected);
    const QByteArray randomA = hex("B0 B1 B2 B3 B4 B5 B6 B7");
    const QByteArray randomB = hex("A0 A1 A2 A3 A4 A5 A6 A7");
    const crypto::SessionKeys keys = crypto::deriveSessionKeys(installKey(), randomA);
    const QByteArray server = crypto::serverCryptogram(keys, randomA, randomB);
    const QHash<QString, QByteArray> computed{
        {u"install key"_s, installKey()},
        {u"S-ENC"_s, keys.encryption},
        {u"S-MAC1"_s, keys.mac1},
        {u"S-MAC2"_s, keys.mac2},
        {u"client cryptogram"_s, crypto::clientCryptogram(keys, randomA, randomB)},
        {u"server cryptogram"_s, server},
        {u"initial R-MAC"_s, crypto::initialReplyMac(keys, server)},
    };
    QVERIFY(computed.contains(value));
    QCOMPARE(computed.value(value).toHex(' '), expected.toHex(' '));
}

void TestOsdpProtocol::macMatchesTheFormula_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("one byte") << 1;
    QTest::newRow("short of a block") << 15;
    QTest::newRow("a whole block, no padding") << 16;
    QTest::newRow("three blocks and a bit") << 50;
}

void TestOsdpProtocol::macMatchesTheFormula()
{
    QFETCH(int, size);
    const crypto::SessionKeys keys = crypto::deriveSessionKeys(installKey(), hex("01 02 03 04 05 06 07 08"));
    const QByteArray iv = hex("0F 0E 0D 0C 0B 0A 09 08 07 06 05 04 03 02 01 00");
    QByteArray message(size, '\0');
    for (int i = 0; i < size; ++i)
        message[i] = char(i * 7 + 3);
    QCOMPARE(crypto::mac(keys, iv, message), referenceMac(keys, iv, message));
}

void TestOsdpProtocol::sealedPollHasTheSeenShape()
{
    const crypto::SessionKeys keys = crypto::deriveSessionKeys(installKey(), hex("01 02 03 04 05 06 07 08"));
    const QByteArray rmac = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    SecureSession panel(SecureSession::End::ControlPanel, keys, rmac);
    Frame poll;
    poll.address = 0x65;
    poll.sequence = 2;
    poll.code = cmd::kPoll;
    const QByteArray sealed = panel.seal(poll);
    QCOMPARE(sealed.first(9), hex("FF 53 65 0E 00 0E 02 15 60"));
    QCOMPARE(sealed.size(), 0x0E + 1);
    QCOMPARE(sealed.mid(9, 4), referenceMac(keys, rmac, sealed.mid(1, 8)).first(4));
}

void TestOsdpProtocol::sealedReplyOpensAndAlteredOneDoesNot_data()
{
    QTest::addColumn<int>("alteredByte"); // counted from the end; 0 = none
    QTest::addColumn<bool>("opens");
    QTest::newRow("as sent") << 0 << true;
    QTest::newRow("a MAC byte") << 3 << false;
    QTest::newRow("an encrypted data byte") << 8 << false;
    QTest::newRow("the code") << 23 << false;
    QTest::newRow("the address") << 29 << false;
}

void TestOsdpProtocol::sealedReplyOpensAndAlteredOneDoesNot()
{
    QFETCH(int, alteredByte);
    QFETCH(bool, opens);
    const crypto::SessionKeys keys = crypto::deriveSessionKeys(installKey(), hex("01 02 03 04 05 06 07 08"));
    const QByteArray rmac = hex("00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF");
    SecureSession panel(SecureSession::End::ControlPanel, keys, rmac);
    SecureSession device(SecureSession::End::Device, keys, rmac);
    Frame poll;
    poll.address = 1;
    poll.sequence = 1;
    poll.code = cmd::kPoll;
    QVERIFY(device.open(parseOne(panel.seal(poll))));

    Frame card;
    card.address = 1;
    card.isReply = true;
    card.sequence = 1;
    card.code = reply::kRaw;
    card.data = hex("00 01 1A 00 80 08 70 C0");
    QByteArray sealed = device.seal(card);
    QCOMPARE(sealed.size(), 1 + 5 + 2 + 1 + 16 + 4 + 2);
    if (alteredByte > 0) {
        sealed[sealed.size() - alteredByte] = char(sealed[sealed.size() - alteredByte] ^ 0x40);
        const quint16 crc = crc16(sealed.mid(1, sealed.size() - 3));
        sealed[sealed.size() - 2] = char(crc & 0xFF);
        sealed[sealed.size() - 1] = char(crc >> 8);
    }
    const std::optional<Frame> opened = panel.open(parseOne(sealed));
    QCOMPARE(bool(opened), opens);
    if (opened)
        QCOMPARE(opened->data, card.data);
}

void TestOsdpProtocol::seenEncryptedCardPlaintext()
{
    const QByteArray plain = hex("00 01 1A 00 80 08 70 C0");
    QCOMPARE(crypto::pad(plain), hex("00 01 1A 00 80 08 70 C0 80 00 00 00 00 00 00 00"));
    QCOMPARE(crypto::unpad(crypto::pad(plain)).value(), plain);
    const std::optional<Wiegand26> read = decodeWiegand26({kFormatWiegand, 26, plain.mid(4)});
    QVERIFY(read);
    QCOMPARE(read->facility, quint8(0));
    QCOMPARE(read->card, quint16(4321));
}

void TestOsdpProtocol::wiegandExamples_data()
{
    QTest::addColumn<int>("facility");
    QTest::addColumn<int>("card");
    QTest::addColumn<QByteArray>("bits");
    QTest::newRow("FC 1 card 1") << 1 << 1 << hex("80 80 00 80");
    QTest::newRow("FC 12 card 34567 (seen)") << 12 << 34567 << hex("86 43 83 C0");
}

void TestOsdpProtocol::wiegandExamples()
{
    QFETCH(int, facility);
    QFETCH(int, card);
    QFETCH(QByteArray, bits);
    const CardBits read = encodeWiegand26(quint8(facility), quint16(card));
    QCOMPARE(read.bitCount, 26);
    QCOMPARE(read.bits, bits);
    const std::optional<Wiegand26> decoded = decodeWiegand26(read);
    QVERIFY(decoded);
    QCOMPARE(decoded->facility, quint8(facility));
    QCOMPARE(decoded->card, quint16(card));
}

void TestOsdpProtocol::wiegandParityIsChecked()
{
    const CardBits good = encodeWiegand26(12, 34567);
    for (int bit = 0; bit < 26; ++bit) {
        CardBits flipped = good;
        flipped.bits[bit / 8] = char(flipped.bits[bit / 8] ^ (0x80 >> (bit % 8)));
        QVERIFY2(!decodeWiegand26(flipped), qPrintable(QString::number(bit)));
    }
}

void TestOsdpProtocol::rawBitsAsNumber()
{
    QCOMPARE(bitsAsNumber(encodeRawBits(123456789, 32)).value(), 123456789ull);
    QCOMPARE(encodeRawBits(1, 32).bits, hex("00 00 00 01"));
    QCOMPARE(bitsAsNumber(encodeRawBits(5, 3)).value(), 5ull);
    CardBits tooLong{kFormatRaw, 72, QByteArray(9, char(0xFF))};
    QVERIFY(!bitsAsNumber(tooLong));
}

QTEST_GUILESS_MAIN(TestOsdpProtocol)
#include "tst_osdpprotocol.moc"
