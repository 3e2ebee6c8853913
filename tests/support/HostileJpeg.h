#pragma once

#include <QByteArray>
#include <QImage>

// JPEG files as they reach a gate from outside: written to keep a decoder busy or to make it ask
// for more memory than the station has. Built from real files so every header stays valid.
namespace corvane::test {

// `image` as a progressive JPEG, the way web tools and some editors save photos.
QByteArray progressiveJpeg(const QImage& image);

// The file with its last scan repeated until it has `scans` scans.
QByteArray withScans(const QByteArray& jpeg, int scans);

// The frame header (of any frame type) rewritten to announce width x height.
QByteArray announcing(const QByteArray& jpeg, int width, int height);

// The headers up to and including the first scan's, then `bytes` of noise and no end marker.
QByteArray headersThenNoise(const QByteArray& jpeg, int bytes);

} // namespace corvane::test
