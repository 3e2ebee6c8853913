// corvane-tds-server: a TDS 7.4 test server that stands in for the school's SQL Server, answering
// from a real PostgreSQL database. See tools/tds-server/README.md.

#include "Session.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane::tds;
using namespace Qt::StringLiterals;

namespace {

// Self-pipe: onSignal writes one byte to the write end, and the poll loop watches the read end, so
// signals are handled outside the handler.
int g_signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // Only write(2) is used here, since that is what is allowed in a signal handler. The result is
    // discarded because there is nothing useful the handler could do on failure.
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
}

QCommandLineParser& parser()
{
    // Kept as a function-local static so that usage() can print the same help text from anywhere.
    static QCommandLineParser commandLine;
    return commandLine;
}

// Prints the problem, if any, and the help to stderr, then exits with status 2. Callers rely on it
// never returning.
[[noreturn]] void usage(const std::string& problem)
{
    if (!problem.empty())
        std::fprintf(stderr, "corvane-tds-server: %s\n", problem.c_str());
    std::fputs(qPrintable(parser().helpText()), stderr);
    std::exit(2);
}

bool parseFault(const std::string& text, Fault& fault)
{
    if (text == "none")
        fault = Fault::None;
    else if (text == "silent")
        fault = Fault::Silent;
    else if (text == "cut")
        fault = Fault::Cut;
    else
        return false;
    return true;
}

void applyFault(ServerState& state, Fault fault)
{
    // Stored as an int, which the accept path reads back with load(). cutArmed is set exactly when
    // the new fault is cut, and cleared for the other two.
    state.fault = int(fault);
    state.cutArmed = fault == Fault::Cut;
    emitLine(std::string("fault ") + (fault == Fault::None     ? "none"
                                      : fault == Fault::Silent ? "silent"
                                                               : "cut"));
}

std::string opensslError()
{
    // Reports only the earliest error in OpenSSL's queue, or "unknown error" when the queue is
    // empty.
    char text[256] = "unknown error";
    if (const unsigned long code = ERR_get_error())
        ERR_error_string_n(code, text, sizeof text);
    return text;
}

// A self-signed certificate, usable as its own CA, for NAME (CN and subjectAltName DNS).
bool makeCertificate(const std::string& name, EVP_PKEY*& key, X509*& certificate)
{
    key = EVP_RSA_gen(2048);
    certificate = X509_new();
    if (!key || !certificate)
        return false;
    // The value 2 selects an X.509 v3 certificate, which the extensions below need.
    X509_set_version(certificate, 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 8-byte serial a positive ASN.1 integer.
    serial[0] &= 0x7F;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate));
    BN_free(number);
    // Starts an hour in the past so a peer whose clock runs slightly behind still sees it as
    // valid. Validity lasts ten years.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 10L * 365 * 86400);
    X509_set_pubkey(certificate, key);
    X509_NAME* subject = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    // Self-issued: issuer equals subject. The context names the certificate as its own issuer so
    // the key identifier can be hashed from its own key.
    X509_set_issuer_name(certificate, subject);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    const std::string san = "DNS:" + name;
    // CA:TRUE with keyCertSign lets a client use this very certificate as its trust anchor.
    // serverAuth and the DNS name let it pass hostname checks for NAME.
    const std::pair<int, std::string> extensions[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, san},
        {NID_subject_key_identifier, "hash"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
        if (!extension)
            return false;
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    return X509_sign(certificate, key, EVP_sha256()) > 0;
}

std::vector<std::pair<std::string, std::string>> parseConninfo(const std::string& conninfo)
{
    std::vector<std::pair<std::string, std::string>> out;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        // Copies libpq's message before freeing it, since usage() never returns.
        std::string text = error ? error : "cannot parse it";
        PQfreemem(error);
        usage("--postgres: " + text);
    }
    // The array ends at an entry with no keyword. Options without a value are skipped, so only
    // keywords actually given are kept.
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val)
            continue;
        const std::string key = o->keyword;
        if (key == "user" || key == "password" || key == "dbname")
            usage("--postgres must not name user, password or dbname: they come from each login");
        out.emplace_back(key, o->val);
    }
    PQconninfoFree(options);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering makes each status line reach a reader on a pipe as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCommandLineParser& options = parser();
    options.setApplicationDescription(
        u"A TDS 7.4 server for tests, answering from PostgreSQL. Commands on standard input: "
        u"fault none | fault silent | fault cut | quit."_s);
    options.addHelpOption();
    const QCommandLineOption listenOption(u"listen"_s, u"The dotted IPv4 address to listen on."_s,
                                          u"ADDRESS"_s);
    const QCommandLineOption portOption(u"port"_s, u"The TCP port (default 1433)."_s, u"PORT"_s, u"1433"_s);
    const QCommandLineOption postgresOption(
        u"postgres"_s, u"libpq keywords for PostgreSQL, without user, password or dbname."_s, u"CONNINFO"_s);
    const QCommandLineOption encryptionOption(u"encryption"_s, u"off, on or required (default on)."_s,
                                              u"MODE"_s);
    const QCommandLineOption certificateOption(u"certificate"_s, u"The TLS certificate chain (PEM)."_s,
                                               u"FILE"_s);
    const QCommandLineOption keyOption(u"key"_s, u"The certificate's private key (PEM)."_s, u"FILE"_s);
    const QCommandLineOption certificateNameOption(
        u"certificate-name"_s, u"The subject of the certificate made when none is given."_s, u"NAME"_s,
        u"corvane-tds-test"_s);
    const QCommandLineOption writeCertificateOption(
        u"write-certificate"_s, u"Writes the certificate in use to FILE (PEM)."_s, u"FILE"_s);
    const QCommandLineOption faultOption(u"fault"_s, u"none, silent or cut (default none)."_s, u"FAULT"_s);
    options.addOptions({listenOption, portOption, postgresOption, encryptionOption, certificateOption,
                        keyOption, certificateNameOption, writeCertificateOption, faultOption});
    // Only for the command line and the help's program name; the server runs no event loop.
    const QCoreApplication application(argc, argv);
    // Parse, help, stray argument and value errors all end in usage() or in return 0, so later
    // code can assume valid options.
    if (!options.parse(QCoreApplication::arguments()))
        usage(options.errorText().toStdString());
    if (options.isSet(u"help"_s)) {
        std::fputs(qPrintable(options.helpText()), stdout);
        return 0;
    }
    if (!options.positionalArguments().isEmpty())
        usage("unknown argument " + options.positionalArguments().first().toStdString());
    const auto text = [&](const QCommandLineOption& option) { return options.value(option).toStdString(); };
    const std::string listenAddress = text(listenOption);
    bool portOk = false;
    const int port = options.value(portOption).toInt(&portOk);
    // The port must be a whole number from 1 to 65535. The default "1433" applies when --port is
    // absent.
    if (!portOk || port <= 0 || port > 65535)
        usage("bad --port");
    const std::string conninfo = text(postgresOption);
    const bool haveConninfo = options.isSet(postgresOption);
    ServerConfig config;
    if (options.isSet(encryptionOption)) {
        const std::string mode = text(encryptionOption);
        if (mode == "off")
            config.encryption = Encryption::Off;
        else if (mode == "on")
            config.encryption = Encryption::On;
        else if (mode == "required")
            config.encryption = Encryption::Required;
        else
            usage("--encryption takes off, on or required");
    }
    const std::string certificateFile = text(certificateOption);
    const std::string keyFile = text(keyOption);
    const std::string certificateName = text(certificateNameOption);
    const std::string writeCertificate = text(writeCertificateOption);
    Fault initialFault = Fault::None;
    if (options.isSet(faultOption) && !parseFault(text(faultOption), initialFault))
        usage("--fault takes none, silent or cut");
    if (listenAddress.empty() || !haveConninfo)
        usage("--listen and --postgres are required");
    // Either both files are given or neither is. Neither means a certificate is generated below.
    if (certificateFile.empty() != keyFile.empty())
        usage("--certificate and --key go together");
    config.postgres = parseConninfo(conninfo);

    // TLS: the given certificate and key, else an ephemeral self-signed one.
    config.tls = SSL_CTX_new(TLS_server_method());
    // TLS 1.2, as SQL Server speaks it inside TDS 7.x: with TLS 1.3 the client's Finished is the
    // last handshake message and FreeTDS 1.3 keeps it in its packet buffer, sending it glued in front of
    // LOGIN7 (TLS 1.3 comes with TDS 8's strict encryption, where TLS wraps the whole TCP stream).
    SSL_CTX_set_min_proto_version(config.tls, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(config.tls, TLS1_2_VERSION);
    // With tickets and session caching off, the server sends nothing after the handshake that the
    // client did not ask for.
    SSL_CTX_set_num_tickets(config.tls, 0); // nothing may follow the handshake uninvited
    SSL_CTX_set_options(config.tls, SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(config.tls, SSL_SESS_CACHE_OFF);
    X509* certificate = nullptr;
    if (!certificateFile.empty()) {
        if (SSL_CTX_use_certificate_chain_file(config.tls, certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(config.tls, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(config.tls) != 1) {
            std::fprintf(stderr, "corvane-tds-server: cannot use the certificate or key: %s\n",
                         opensslError().c_str());
            return 1;
        }
        // Kept so that --write-certificate can write the loaded leaf as well.
        certificate = SSL_CTX_get0_certificate(config.tls);
    } else {
        EVP_PKEY* key = nullptr;
        if (!makeCertificate(certificateName, key, certificate) ||
            SSL_CTX_use_certificate(config.tls, certificate) != 1 ||
            SSL_CTX_use_PrivateKey(config.tls, key) != 1) {
            std::fprintf(stderr, "corvane-tds-server: cannot make a certificate: %s\n",
                         opensslError().c_str());
            return 1;
        }
    }
    // Lets tests hand the certificate actually in use, loaded or generated, to a client as its CA
    // file.
    if (!writeCertificate.empty()) {
        FILE* out = std::fopen(writeCertificate.c_str(), "w");
        if (!out || PEM_write_X509(out, certificate) != 1) {
            std::fprintf(stderr, "corvane-tds-server: cannot write %s\n", writeCertificate.c_str());
            return 1;
        }
        std::fclose(out);
    }

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    // The address is checked only after the socket exists; usage() exits the process anyway.
    if (::inet_pton(AF_INET, listenAddress.c_str(), &address.sin_addr) != 1)
        usage("--listen takes a dotted IPv4 address");
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "corvane-tds-server: cannot listen on %s:%d: %s\n", listenAddress.c_str(), port,
                     std::strerror(errno));
        return 1;
    }

    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0)
        return 1;
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // With SIGPIPE ignored, writing to a connection the client has closed fails with EPIPE instead
    // of killing the server.
    std::signal(SIGPIPE, SIG_IGN);

    ServerState state;
    if (initialFault != Fault::None)
        applyFault(state, initialFault);
    emitLine("listening on " + listenAddress + ":" + std::to_string(port));

    bool stdinOpen = true;
    std::string command;
    std::vector<int> silent; // connections accepted under `fault silent`, never answered
    for (;;) {
        // Rebuilt each pass because the silent list changes. The slots are fixed: 0 is the
        // listener, 1 the signal pipe, 2 standard input, and 3 onward the silent connections. Once
        // standard input is closed, its slot holds -1, which poll skips.
        std::vector<pollfd> fds{
            {listener, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        for (int fd : silent)
            fds.push_back({fd, POLLIN, 0});
        // EINTR comes from a signal arriving during poll. Retrying is enough, since the handler's
        // byte then wakes the next poll through slot 1.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // A signal ends the loop before any pending commands or connections are handled.
        if (fds[1].revents) {
            emitLine("quit (signal)");
            break;
        }
        if (fds[2].revents) {
            char buffer[1024];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got <= 0) {
                stdinOpen = false; // tests may close standard input: that is no reason to stop
            } else {
                // Partial lines stay in command until their newline arrives in a later read.
                command.append(buffer, size_t(got));
                size_t end;
                bool quit = false;
                while ((end = command.find('\n')) != std::string::npos) {
                    std::string line = command.substr(0, end);
                    command.erase(0, end + 1);
                    // Trailing CR and spaces are trimmed, so "fault cut\r\n" is accepted.
                    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
                        line.pop_back();
                    Fault fault;
                    if (line == "quit") {
                        quit = true;
                    } else if (line.rfind("fault ", 0) == 0 && parseFault(line.substr(6), fault)) {
                        applyFault(state, fault);
                    } else if (!line.empty()) {
                        emitLine("unknown command " + line);
                    }
                }
                // quit takes effect only after every complete line in this read has been
                // processed, so commands after it in the same chunk still apply.
                if (quit) {
                    emitLine("quit");
                    break;
                }
            }
        }
        for (size_t i = 3; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            char buffer[4096];
            // A silent connection becomes readable when the client sends data or closes. Data is
            // read and dropped without a reply. A zero or negative result closes the socket and
            // drops it from the list.
            if (::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                ::close(fds[i].fd);
                std::erase(silent, fds[i].fd);
                emitLine("silent connection closed by the client");
            }
        }
        if (fds[0].revents) {
            sockaddr_in peer{};
            socklen_t peerSize = sizeof peer;
            const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peerSize, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            char text[INET_ADDRSTRLEN] = {0};
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            const std::string peerText = std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
            // The current fault is read at accept time. A silent connection stays open and
            // unanswered until the client closes it.
            if (Fault(state.fault.load()) == Fault::Silent) {
                emitLine("connection from " + peerText + " held silent");
                silent.push_back(fd);
                continue;
            }
            // Each connection gets its own detached thread. config and state are captured by
            // reference; they stay valid because main never returns and only leaves through _Exit.
            std::thread([fd, peerText, &config, &state] {
                Session session(fd, peerText, config, state);
                session.run();
            }).detach();
        }
    }
    // _Exit does not flush stdio, so the last status lines are flushed first. It also ends the
    // process without waiting for session threads.
    std::fflush(stdout);
    std::_Exit(0);
}
