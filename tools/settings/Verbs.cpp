/*
 * Shared helpers for the settings tool's commands: errors printed under the tool's name that
 * return its exit codes, opening the station's settings file with a hint when it is absent, and
 * how plain values and secrets are printed.
 */
#include "Verbs.h"

#include "data/DBConnection.h"

#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace corvane::SettingsTool {
namespace {

const QString kMask = u"******"_s;

} // namespace

int failWith(Context& c, const QString& message)
{
    c.err << u"corvane-settings: "_s << message << Qt::endl;
    return kFailure;
}

int usageError(Context& c, const QString& message)
{
    c.err << u"corvane-settings: "_s << message << u"\n\n"_s << usage() << Qt::flush;
    return kUsage;
}

bool openSettings(Context& c)
{
    QString error;
    if (c.databases.cnSettings().open(c.folder.settingsFile(), &error))
        return true;
    c.err << u"corvane-settings: "_s << error << Qt::endl;
    // Only a settings file that does not exist gets the init hint; one that exists but fails to
    // open shows just the error.
    if (!QFileInfo::exists(c.folder.settingsFile()))
        c.err << u"Create it first with: corvane-settings --folder "_s << c.folder.path() << u" init"_s
              << Qt::endl;
    return false;
}

QString shown(const QString& value)
{
    return value.isEmpty() ? u"(empty)"_s : value;
}

QString masked(const QString& secret)
{
    // Any non-empty secret prints as the same fixed mask, so the output does not reveal its
    // length.
    return secret.isEmpty() ? u"(empty)"_s : kMask;
}

} // namespace corvane::SettingsTool
