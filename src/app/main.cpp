#include "app/Startup.h"
#include "display/Fonts.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    int status = 1;
    bool ended = true;
    {
        QApplication application(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Corvane"));
        corvane::installFontSubstitutions();

        auto& startup = corvane::Startup::instance();
        if (startup.Main())
            status = QApplication::exec();
        ended = startup.shutdown();
        if (!ended) {
            // A database thread is stuck in a driver call that may never return; the library's
            // clean-up at exit would wait for it, so the program ends here without it.
            std::fflush(nullptr);
            std::_Exit(status);
        }
    }
    return status;
}
