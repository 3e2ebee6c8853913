#pragma once

#include "SettingsTool.h"
#include "data/ProgramFolder.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <optional>
#include <utility>

namespace corvane {
class StationDatabases;
class SettingsService;
class WaitsInProgress;
} // namespace corvane

namespace corvane::SettingsTool {

struct Context
{
    // What the tool's probes, links and logins wait in, made afresh for each run.
    WaitsInProgress& waits;
    // The tool's own connections, made afresh for each run.
    StationDatabases& databases;
    // Works on `databases`.
    SettingsService& settings;
    QTextStream& out;
    QTextStream& err;
    LineReader readSecret;
    LineReader readAnswer;
    // The station's folder the command works on: --folder, else CORVANE_FOLDER, else the tool's own.
    ProgramFolder folder = ProgramFolder::besideProgram();
};

// A command's own part of the command line.
struct VerbCall
{
    QStringList arguments;
    // Its options in the order given, each as typed ("--device") with its value.
    QList<std::pair<QString, QString>> options;
    std::optional<QString> trustFingerprint; // normalised
};

int failWith(Context& c, const QString& message);
int usageError(Context& c, const QString& message);
bool openSettings(Context& c);
QString shown(const QString& value);
QString masked(const QString& secret);

// The settings file and the operator PIN.
int cmdInit(Context& c, const VerbCall& call);
int cmdShow(Context& c, const VerbCall& call);
int cmdSetPin(Context& c, const VerbCall& call);

// The central server and its certificate.
int cmdSetServer(Context& c, const VerbCall& call);
int cmdSetPassword(Context& c, const VerbCall& call);
int cmdSetEncryption(Context& c, const VerbCall& call);
int cmdTrustServer(Context& c, const VerbCall& call);
int cmdSetCertificate(Context& c, const VerbCall& call);
int cmdTestServer(Context& c, const VerbCall& call);

// The readers at both gates.
int cmdSetReaders(Context& c, const VerbCall& call);
int cmdSetReader(Context& c, const VerbCall& call);
int cmdSetReaderKey(Context& c, const VerbCall& call);
int cmdSetSecureChannel(Context& c, const VerbCall& call);
int cmdSetReaderAddress(Context& c, const VerbCall& call);
int cmdPairReader(Context& c, const VerbCall& call);
int cmdTestReaders(Context& c, const VerbCall& call);

// Why set-reader and set-reader-address refuse `option` (as typed) after `arguments`.
QString setReaderRefuses(const QStringList& arguments, const QString& option);
QString setReaderAddressRefuses(const QStringList& arguments, const QString& option);

} // namespace corvane::SettingsTool
