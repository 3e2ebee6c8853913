#pragma once

#include <atomic>
#include <libpq-fe.h>
#include <map>
#include <memory>
#include <openssl/ssl.h>
#include <string>
#include <vector>

namespace corvane::tds {

enum class Encryption
{
    Off,
    On,
    Required
};
enum class Fault
{
    None = 0,
    Silent = 1,
    Cut = 2
};

struct ServerConfig
{
    // libpq keywords and values from --postgres (user, password and dbname come from each login).
    std::vector<std::pair<std::string, std::string>> postgres;
    Encryption encryption = Encryption::On;
    SSL_CTX* tls = nullptr;
};

struct ServerState
{
    std::atomic<int> fault{int(Fault::None)};
    // `fault cut` arms one cut: the next statement on any session takes it.
    std::atomic<bool> cutArmed{false};
};

// One line on standard output, whole, whatever thread writes it.
void emitLine(const std::string& line);

// One client connection, run on a thread of its own with blocking I/O.
class Session
{
public:
    Session(int fd, std::string peer, const ServerConfig& config, ServerState& state);
    ~Session();
    void run();

private:
    enum class Mode
    {
        Plain,
        Handshake,
        Tls
    };
    struct Packet
    {
        uint8_t type = 0;
        uint8_t status = 0;
        std::string payload;
    };
    struct Param
    {
        std::string name;
        uint8_t type = 0;
        bool output = false;
        bool isNull = true;
        std::string text; // the value as PostgreSQL text input
        int64_t integer = 0;
        bool isInteger = false;
    };
    struct Outcome
    {
        std::vector<PGresult*> results;
        bool attention = false;
        bool clientGone = false;
        std::string failure; // libpq could not run it at all
    };

    // Transport.
    bool fillInput(int timeoutMs);
    bool takePacket(Packet& packet);
    bool readPacket(Packet& packet);
    bool readMessage(Packet& message);
    bool sendBytes(const char* data, size_t size);
    bool sendPackets(uint8_t type, const std::string& payload, bool endOfMessage = true);
    bool flushTls(bool wrapped);
    bool tlsHandshake();
    void dropTls();

    // Protocol steps.
    bool prelogin(bool& encryptLogin, bool& encryptSession);
    bool login();
    bool refuseLogin(const std::string& reason, const std::string& payload);
    void serve();
    bool onBatch(const std::string& payload);
    bool onRpc(const std::string& payload);
    enum class Ran
    {
        Done,
        Attention,
        Closed
    };
    Ran runStatement(const std::string& sql, const std::vector<Param>& params, bool inProc,
                     std::string& tokens, bool& failed);
    Outcome execute(const std::string& sql, const std::vector<Param>& params);
    bool answerAttention();
    bool cutNow(const std::string& partial);

    int m_fd;
    std::string m_peer;
    const ServerConfig& m_config;
    ServerState& m_state;
    Mode m_mode = Mode::Plain;
    SSL* m_ssl = nullptr;
    BIO* m_rbio = nullptr;
    BIO* m_wbio = nullptr;
    std::string m_in; // plain bytes received, not yet taken as packets
    bool m_eof = false;
    size_t m_packetSize = 4096;
    uint8_t m_packetId = 1;
    PGconn* m_pg = nullptr;
    std::string m_user;
    int m_nextHandle = 1;
    std::map<int, std::string> m_prepared; // handle -> translated SQL
    bool m_pendingAttention = false;
    bool m_encryptSession = false;
};

} // namespace corvane::tds
