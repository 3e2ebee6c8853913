#include "app/Startup.h"
#include "display/Fonts.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    corvane::installFontSubstitutions();

    auto& startup = corvane::Startup::instance();
    if (!startup.Main()) {
        startup.shutdown();
        return 1;
    }
    const int status = QApplication::exec();
    startup.shutdown();
    return status;
}
