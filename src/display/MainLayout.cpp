#include "display/MainLayout.h"

#include <initializer_list>

namespace corvane {

void layOutMainWindow(MainLayoutGeometry& g, float W, float B)
{
    // Each step reads the widths as they stand when it runs; the order is part of the result.
    const float quarter = W / 4.0f;
    const float threeQuarters = W / 4.0f * 3.0f;
    const float half = W / 2.0f;
    const float exitCaptions = half + 360.0f;

    g.Label2.left = 360.0f;
    g.Label3.left = exitCaptions;
    g.Label2.top = B - 940.0f;
    g.Label3.top = B - 940.0f;
    for (UnitRect* row : {&g.LI1, &g.LI2, &g.LP1, &g.LP2, &g.RI1, &g.RI2, &g.RP1, &g.RP2})
        row->top = B - 690.0f;
    g.Reader2.left = threeQuarters - g.Reader2.width / 2.0f;
    g.Reader1.left = quarter - g.Reader1.width / 2.0f;
    g.lblSql.left = half - g.lblSql.width / 2.0f;
    g.Line1X1 = half;
    g.Line1X2 = half;
    g.RTab.left = threeQuarters - g.RTab.width / 2.0f;
    g.LTab.left = quarter - g.LTab.width / 2.0f;
    g.lblTime.left = threeQuarters - g.lblTime.width / 2.0f;
    g.LblDate.left = quarter - g.LblDate.width / 2.0f;
    for (UnitRect* caption : {&g.LblStud2, &g.LblName2, &g.LblGY2, &g.LBLRemarks2})
        caption->left = exitCaptions;
    g.RStudNo.left = g.LblStud2.width + exitCaptions;
    g.RLName.left = g.LblName2.width + exitCaptions;
    g.RYear.left = g.LblGY2.width + exitCaptions;
    g.RNote.left = g.LBLRemarks2.width + exitCaptions;
    g.LI2.left = quarter + 100.0f;
    g.RI2.left = threeQuarters + 100.0f;
    g.LP2.left = quarter + 745.0f;
    g.RP2.left = threeQuarters + 745.0f;
    g.LI1.left = quarter - 2920.0f;
    g.RI1.left = threeQuarters - 2920.0f;
    g.LP1.left = quarter - 2920.0f + 645.0f;
    g.RP1.left = threeQuarters - 2920.0f + 645.0f;
    for (UnitRect* button : {&g.Command2, &g.Command3, &g.Command4, &g.Command6})
        button->left = quarter;
}

} // namespace corvane
