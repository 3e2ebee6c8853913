#pragma once

namespace corvane {

// Every control is placed in layout units of 1/1440 inch (15 to a pixel at 96 dpi); these turn them
// into pixels at a widget's logical resolution and back.
int unitsToPixels(float units, int logicalDpi);
float pixelsToUnits(int pixels, int logicalDpi);

} // namespace corvane
