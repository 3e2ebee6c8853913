/*
 * Reads the test environment to name the silent address, and runs the ip tool to switch an address
 * between the silent device and normal routing.
 */
#include "support/SilentHost.h"

#include <QProcess>

using namespace Qt::StringLiterals;

namespace corvane::test {

QString silentHost()
{
    return qEnvironmentVariable("CORVANE_SILENT_HOST");
}

bool setAddressSilent(const QString& address, bool silent)
{
    const QString device = qEnvironmentVariable("CORVANE_SILENT_DEVICE");
    // Without CORVANE_SILENT_DEVICE nothing is changed and false is returned.
    if (device.isEmpty())
        return false;
    if (silent) {
        QProcess::execute(
            u"ip"_s, {u"route"_s, u"add"_s, address + u"/32"_s, u"dev"_s, device, u"table"_s, u"local"_s});
        QProcess::execute(u"ip"_s, {u"neigh"_s, u"replace"_s, address, u"lladdr"_s, u"02:00:00:00:00:98"_s,
                                    u"dev"_s, device, u"nud"_s, u"permanent"_s});
        // Established connections to it go quiet too: their packets now leave by the veth.
        return true;
    }
    // Only the deletion's exit status decides the result: true when ip ends with status 0.
    return QProcess::execute(u"ip"_s, {u"route"_s, u"del"_s, address + u"/32"_s, u"dev"_s, device, u"table"_s,
                                       u"local"_s}) == 0;
}

} // namespace corvane::test
