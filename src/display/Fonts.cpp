#include "display/Fonts.h"

#include <QFont>

using namespace Qt::StringLiterals;

namespace corvane {

void installFontSubstitutions()
{
    QFont::insertSubstitution(u"MS Sans Serif"_s, u"Liberation Sans"_s);
    QFont::insertSubstitution(u"Arial"_s, u"Liberation Sans"_s);
}

} // namespace corvane
