#include "display/MainLayout.h"

#include <QtTest>

using namespace corvane;

namespace {

// The design values of every control the layout touches.
MainLayoutGeometry designGeometry()
{
    MainLayoutGeometry g;
    g.Label2 = {360, 8685, 1725, 250};
    g.Label3 = {7875, 9045, 1725, 250};
    g.LI1 = {945, 9270, 600, 645};
    g.LP1 = {1575, 9270, 2175, 645};
    g.LI2 = {3960, 9270, 600, 645};
    g.LP2 = {4590, 9270, 2175, 645};
    g.RI1 = {8280, 9270, 600, 645};
    g.RP1 = {8910, 9270, 2175, 645};
    g.RI2 = {11880, 9270, 600, 645};
    g.RP2 = {12510, 9270, 2175, 645};
    g.Reader1 = {2340, 1800, 1965, 195};
    g.lblSql = {6615, 1800, 1680, 195};
    g.Reader2 = {10260, 1800, 1965, 195};
    g.Line1X1 = 7470;
    g.Line1X2 = 7515;
    g.LTab = {1350, 2025, 4155, 4335};
    g.RTab = {9135, 2025, 4155, 4335};
    g.LblDate = {135, 0, 7080, 555};
    g.lblTime = {7650, 0, 6585, 555};
    g.LblStud2 = {7830, 6660, 1815, 420};
    g.LblName2 = {7830, 7065, 1815, 420};
    g.LblGY2 = {7830, 7830, 1815, 420};
    g.LBLRemarks2 = {7830, 8190, 1815, 420};
    g.RStudNo = {9630, 6660, 4605, 420};
    g.RLName = {9630, 7110, 5550, 735};
    g.RYear = {9630, 7830, 4605, 420};
    g.RNote = {9630, 8235, 5190, 780};
    g.Command6 = {225, 3870, 825, 240};
    g.Command4 = {225, 4185, 825, 195};
    g.Command2 = {225, 4455, 825, 195};
    g.Command3 = {225, 4725, 825, 195};
    return g;
}

} // namespace

class TestMainLayout : public QObject
{
    Q_OBJECT

private slots:
    void placesEveryControlByTheRules_data()
    {
        QTest::addColumn<float>("W");
        QTest::addColumn<float>("B");
        // 1920 x 1080 pixels at 96 dpi, and a window narrower than two history rows.
        QTest::newRow("full HD") << 28800.0f << 15105.0f;
        QTest::newRow("1366 x 768") << 20490.0f << 10425.0f;
        QTest::newRow("narrow") << 9000.0f << 5000.0f;
    }
    void placesEveryControlByTheRules()
    {
        QFETCH(float, W);
        QFETCH(float, B);
        MainLayoutGeometry g = designGeometry();
        const MainLayoutGeometry design = g;
        layOutMainWindow(g, W, B);

        const double quarter = W / 4.0;
        const double half = W / 2.0;
        const double threeQuarters = W * 0.75;
        QCOMPARE(g.Label2.left, 360.0f);
        QCOMPARE(g.Label3.left, float(half + 360));
        QCOMPARE(g.Label2.top, B - 940);
        QCOMPARE(g.Label3.top, B - 940);
        for (const UnitRect* row : {&g.LI1, &g.LI2, &g.LP1, &g.LP2, &g.RI1, &g.RI2, &g.RP1, &g.RP2})
            QCOMPARE(row->top, B - 690);
        // A title's lower edge meets the top of its history row.
        QCOMPARE(g.Label2.top + g.Label2.height, g.LI1.top);

        // Centred by their own widths on the quarter lines and the middle.
        QCOMPARE(g.Reader1.left + g.Reader1.width / 2, float(quarter));
        QCOMPARE(g.Reader2.left + g.Reader2.width / 2, float(threeQuarters));
        QCOMPARE(g.lblSql.left + g.lblSql.width / 2, float(half));
        QCOMPARE(g.LTab.left + g.LTab.width / 2, float(quarter));
        QCOMPARE(g.RTab.left + g.RTab.width / 2, float(threeQuarters));
        QCOMPARE(g.LblDate.left + g.LblDate.width / 2, float(quarter));
        QCOMPARE(g.lblTime.left + g.lblTime.width / 2, float(threeQuarters));
        QCOMPARE(g.Line1X1, float(half));
        QCOMPARE(g.Line1X2, float(half));

        for (const UnitRect* caption : {&g.LblStud2, &g.LblName2, &g.LblGY2, &g.LBLRemarks2})
            QCOMPARE(caption->left, float(half + 360));
        // Exit values start where the design-width captions end.
        for (const UnitRect* value : {&g.RStudNo, &g.RLName, &g.RYear, &g.RNote})
            QCOMPARE(value->left, float(half + 2175));

        QCOMPARE(g.LI1.left, float(quarter - 2920));
        QCOMPARE(g.LP1.left, float(quarter - 2275));
        QCOMPARE(g.LI2.left, float(quarter + 100));
        QCOMPARE(g.LP2.left, float(quarter + 745));
        QCOMPARE(g.RI1.left, float(threeQuarters - 2920));
        QCOMPARE(g.RP1.left, float(threeQuarters - 2275));
        QCOMPARE(g.RI2.left, float(threeQuarters + 100));
        QCOMPARE(g.RP2.left, float(threeQuarters + 745));
        for (const UnitRect* button : {&g.Command2, &g.Command3, &g.Command4, &g.Command6})
            QCOMPARE(button->left, float(quarter));
        if (W < 11680)
            QVERIFY(g.LI1.left < 0); // cut off at the left edge, never clamped

        // Nothing else moves or changes size.
        const auto keeps = [](const UnitRect& after, const UnitRect& before) {
            return after.top == before.top && after.width == before.width && after.height == before.height;
        };
        for (auto member :
             {&MainLayoutGeometry::Reader1, &MainLayoutGeometry::lblSql, &MainLayoutGeometry::Reader2,
              &MainLayoutGeometry::LTab, &MainLayoutGeometry::RTab, &MainLayoutGeometry::LblDate,
              &MainLayoutGeometry::lblTime, &MainLayoutGeometry::LblStud2, &MainLayoutGeometry::RStudNo,
              &MainLayoutGeometry::RLName, &MainLayoutGeometry::RNote, &MainLayoutGeometry::Command2,
              &MainLayoutGeometry::Command6})
            QVERIFY(keeps(g.*member, design.*member));
    }

    void exitValuesFollowTheCaptionsCurrentWidths()
    {
        MainLayoutGeometry g = designGeometry();
        g.LblStud2.width = 2000;
        g.LBLRemarks2.width = 1000.5f;
        layOutMainWindow(g, 20000, 9000);
        QCOMPARE(g.RStudNo.left, 2000.0f + 10360.0f);
        QCOMPARE(g.RNote.left, 1000.5f + 10360.0f);
        QCOMPARE(g.RLName.left, 1815.0f + 10360.0f);
    }

    void secondCallChangesNothing()
    {
        MainLayoutGeometry g = designGeometry();
        layOutMainWindow(g, 17325, 9000);
        const MainLayoutGeometry once = g;
        layOutMainWindow(g, 17325, 9000);
        QVERIFY(g == once);
    }

    void recentresAStatusLabelByItsNewWidth()
    {
        MainLayoutGeometry g = designGeometry();
        layOutMainWindow(g, 24000, 9000);
        QCOMPARE(g.lblSql.left, 12000.0f - 840.0f);
        g.lblSql.width = 2310; // a longer caption
        layOutMainWindow(g, 24000, 9000);
        QCOMPARE(g.lblSql.left, 12000.0f - 1155.0f);
    }
};

QTEST_APPLESS_MAIN(TestMainLayout)
#include "tst_mainlayout.moc"
