#pragma once

#include <QDateTime>

// The supervision tick's rules, apart from the window that carries them out.
namespace corvane::Supervision {

constexpr qint64 kIdleSeconds = 10;
constexpr qint64 kRecheckMinutes = 3;

// A pane whose stamp is ten whole seconds old is moved into its history and cleared.
bool paneIdle(const QDateTime& stamp, const QDateTime& now);

// The database, the marquee and both readers are checked again once three minute boundaries passed.
bool recheckDue(const QDateTime& lastCheck, const QDateTime& now);

enum class ReaderStep
{
    RenewEvents, // answered and already connected: mark connected, enable events again
    Connect,     // answered but not connected: set the key and open the link
    MarkDown     // silent: mark not connected and forget the connection
};

ReaderStep readerStep(bool probeAnswered, bool connectedFlag);

} // namespace corvane::Supervision
