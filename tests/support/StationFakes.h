#pragma once

// The station's surroundings played by the test: a central database, stored settings and readers
// that answer as told and note what they were asked.

#include "data/ProgramFolder.h"
#include "eventloop/HandlerQueue.h"
#include "readers/GateReader.h"
#include "station/PhotoLoader.h"
#include "station/StationServices.h"
#include "support/FakeClock.h"

#include <QStringList>
#include <functional>
#include <map>
#include <qcoro/qcorotask.h>

namespace corvane::test {

using namespace Qt::StringLiterals;

inline QCoro::Task<> runToEnd(std::function<void()> body)
{
    body();
    co_return;
}

// A procedure for the station (its restart) that runs `body` and finishes.
inline std::function<QCoro::Task<>()> procedureOf(std::function<void()> body)
{
    return [body] { return runToEnd(body); };
}

class FakeCentral : public CentralDatabase
{
public:
    bool reachable = true;
    bool marqueeFails = false;
    std::map<qint32, QString> persons; // enroll number -> name
    bool lookupBreaksOff = false;
    QStringList calls;

    QCoro::Task<CentralLookup> lookupPerson(qint32 enrollNumber, QDateTime) override
    {
        calls << u"lookup %1"_s.arg(enrollNumber);
        CentralLookup answer;
        answer.reachable = reachable;
        if (!reachable)
            co_return answer;
        PersonLookup& lookup = answer.person;
        if (lookupBreaksOff) {
            lookup.outcome = PersonLookup::Outcome::Failed;
            co_return answer;
        }
        const auto found = persons.find(enrollNumber);
        if (found == persons.end()) {
            lookup.outcome = PersonLookup::Outcome::NotEnrolled;
            co_return answer;
        }
        lookup.outcome = PersonLookup::Outcome::Found;
        lookup.ssn = u"S-%1"_s.arg(enrollNumber);
        lookup.name = found->second;
        lookup.title = u"Grade 7"_s;
        co_return answer;
    }
    QCoro::Task<CentralMarquee> readMarquee() override
    {
        calls << u"marquee"_s;
        CentralMarquee answer;
        answer.reachable = reachable;
        if (!reachable)
            co_return answer;
        answer.marquee.ok = !marqueeFails;
        answer.marquee.hasRow = true;
        answer.marquee.text = u"Welcome"_s;
        co_return answer;
    }
};

class FakeSettings : public StationSettings
{
public:
    SettingsRead<ReaderSettings> readers;
    SettingsRead<GateReaderKinds> kinds;

    FakeSettings()
    {
        readers.state = SettingsRead<ReaderSettings>::State::Row;
        readers.values = {u"127.0.0.61"_s, u"7161"_s, u"127.0.0.62"_s, u"7262"_s};
        kinds.state = SettingsRead<GateReaderKinds>::State::NoRow;
    }
    SettingsRead<ReaderSettings> readReaders() override { return readers; }
    SettingsRead<GateReaderKinds> readReaderKinds() override { return kinds; }
};

// A reader the test plays: it answers, links and reports as told, and notes what the station asked.
class FakeReader : public GateReader
{
public:
    Kind readerKind = Kind::Network;
    bool valid = true;
    bool placeAnswers = true;
    bool opens = true;
    bool renews = true;
    bool linked = false;
    QStringList calls;

    Kind kind() const override { return readerKind; }
    bool settingsValid() const override { return valid; }
    QString location() const override { return objectName(); }
    QCoro::Task<bool> answers() override
    {
        calls << u"answers"_s;
        co_return placeAnswers;
    }
    QCoro::Task<bool> open() override
    {
        calls << u"open"_s;
        linked = opens;
        co_return opens;
    }
    QCoro::Task<bool> renew() override
    {
        calls << u"renew"_s;
        co_return renews;
    }
    void close() override
    {
        calls << u"close"_s;
        linked = false;
    }
    bool isLinked() const override { return linked; }
    void feedback(ReaderFeedback outcome) override
    {
        calls << (outcome == ReaderFeedback::PersonFound ? u"feedback found"_s : u"feedback refused"_s);
    }
    bool reportsLinkChanges() const override { return readerKind != Kind::Network; }

    void read(qint32 enrollNumber) { emit event(ReaderEvent{enrollNumber}); }
};

// Hands the station fake readers, configured before each loading, and keeps the last one per gate.
class FakeFactory : public GateReaderFactory
{
public:
    std::function<void(FakeReader&)> configure[2];
    FakeReader* made[2] = {nullptr, nullptr};
    QStringList requests;

    std::unique_ptr<GateReader> make(Gate gate, const GateReaderSettings& kind, const QString& address,
                                     const QString& storedKey) override
    {
        const int index = gate == Gate::Entrance ? 0 : 1;
        auto reader = std::make_unique<FakeReader>();
        reader->readerKind = kind.kind;
        if (configure[index])
            configure[index](*reader);
        made[index] = reader.get();
        requests << u"%1 %2 %3 %4"_s.arg(int(gate)).arg(int(kind.kind)).arg(address, storedKey);
        return reader;
    }
};

// The fakes wired as the station's services, on a test's station folder, with a real queue of its own.
struct FakeServices
{
    explicit FakeServices(const ProgramFolder& stationFolder) : folder(stationFolder) {}

    // First, so that it outlives everything that waits in it, as in the live services.
    WaitsInProgress waits;
    FakeCentral central;
    FakeSettings settings;
    FakeFactory readers;
    FakeClock clock;
    HandlerQueue queue{waits};
    ProgramFolder folder;
    PhotoLoader::PhotoThreads photoThreads{waits};

    StationServices services() { return {central, settings, readers, clock, queue, folder, photoThreads}; }
};

} // namespace corvane::test
