/*
 * Runs a private Xvfb child process and learns which display it chose through a pipe whose write
 * end is passed with -displayfd. start forks; the child silences its output and execs Xvfb, while
 * the parent reads the announced number. The destructor sends SIGTERM to the child and reaps it.
 */
#include "XvfbServer.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace corvane::test {

XvfbServer::~XvfbServer()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
}

bool XvfbServer::start(const QString& geometry, QString* error)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        *error = u"pipe failed"_s;
        return false;
    }
    // The write end's number is formatted before the fork because the child passes it as a text
    // argument.
    const QByteArray fd = QByteArray::number(pipeFds[1]);
    const QByteArray screen = geometry.toLatin1();
    m_pid = ::fork();
    if (m_pid < 0) {
        *error = u"fork failed"_s;
        return false;
    }
    if (m_pid == 0) {
        ::close(pipeFds[0]);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0", screen.constData(),
                 "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The server writes its display number once it accepts clients; end of file means it died.
    QByteArray number;
    char c = 0;
    // Reading stops at the newline, so an announcement of "99\n" becomes the display ":99".
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipeFds[0]);
    // An empty number means the exec failed or the server died first. Resetting m_pid stops the
    // destructor from signalling a process that has already been reaped.
    if (number.isEmpty()) {
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        *error = u"Xvfb did not start (is the xvfb package installed?)"_s;
        return false;
    }
    m_display = u":"_s + QString::fromLatin1(number);
    return true;
}

} // namespace corvane::test
