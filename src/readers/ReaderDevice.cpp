#include "readers/ReaderDevice.h"

namespace corvane {

ReaderDevice::ReaderDevice(QObject* parent) : QObject(parent) {}
ReaderDevice::~ReaderDevice() = default;

void ReaderDevice::CloseLink() {}
void ReaderDevice::SetCommKey(qint32) {}
bool ReaderDevice::OpenLink(const QString&, qint32)
{
    return false;
}
void ReaderDevice::EnableEvents(qint32, qint32) {}
void ReaderDevice::setPostConnectSetting(qint32 value)
{
    m_postConnectSetting = value;
}

} // namespace corvane
