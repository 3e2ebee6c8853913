#pragma once

namespace corvane {

// Maps the layout's font names onto metric-compatible free fonts.
void installFontSubstitutions();

} // namespace corvane
