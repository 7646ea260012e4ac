#include "HostLookup.h"

HostLookup::HostLookup(QObject *parent)
    : QObject(parent)
{}

HostLookup::~HostLookup()
{
    abort();
}

void HostLookup::lookUp(const QString &name)
{
    abort();
    m_id = QHostInfo::lookupHost(name, this, SLOT(received(QHostInfo)));
}

void HostLookup::abort()
{
    if (m_id < 0)
        return;
    QHostInfo::abortHostLookup(m_id);
    m_id = -1;
}

void HostLookup::received(const QHostInfo &info)
{
    // A result already on its way when the lookup was abandoned or restarted.
    if (info.lookupId() != m_id)
        return;
    m_id = -1;
    Q_EMIT found(info);
}
