/*
 * Converts between layout units of 1/1440 inch and pixels, rounding to whole pixels; at 96 dpi, 15
 * units make one pixel.
 */
#include "dialogs/LayoutUnits.h"

#include <cmath>

namespace corvane {

namespace {
constexpr float kUnitsPerInch = 1440.0f;
}

int unitsToPixels(float units, int logicalDpi)
{
    return static_cast<int>(std::lround(units * static_cast<float>(logicalDpi) / kUnitsPerInch));
}

float pixelsToUnits(int pixels, int logicalDpi)
{
    return static_cast<float>(pixels) * kUnitsPerInch / static_cast<float>(logicalDpi);
}

} // namespace corvane
