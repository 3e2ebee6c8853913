#pragma once

namespace corvane {

// A control's position in layout units (1/1440 inch), relative to its parent.
struct UnitRect
{
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;

    friend bool operator==(const UnitRect&, const UnitRect&) = default;
};

// Everything the main window's layout reads or writes, in layout units. The layout has no state of
// its own: every call recomputes each value from W, B and the widths held here.
struct MainLayoutGeometry
{
    UnitRect Label2, Label3;
    UnitRect LI1, LI2, LP1, LP2, RI1, RI2, RP1, RP2;
    UnitRect Reader1, lblSql, Reader2;
    float Line1X1 = 0, Line1X2 = 0;
    UnitRect LTab, RTab;
    UnitRect LblDate, lblTime;
    UnitRect LblStud2, LblName2, LblGY2, LBLRemarks2;
    UnitRect RStudNo, RLName, RYear, RNote;
    UnitRect Command2, Command3, Command4, Command6;

    friend bool operator==(const MainLayoutGeometry&, const MainLayoutGeometry&) = default;
};

// The window's layout for an outer width W and a bottom-bar top B (both in layout units), in single
// precision and in the fixed order of its steps. Nothing is clamped.
void layOutMainWindow(MainLayoutGeometry& g, float W, float B);

} // namespace corvane
