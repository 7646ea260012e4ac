#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// This machine's IPv4 address as the window shows it: the first one the name
// service gives for the host name; where there is none, or it is a loopback
// address (Debian maps the host name to 127.0.1.1), the first non-loopback
// IPv4 address of an interface that is up; failing both, the loopback one.
QString chooseLocalAddress(const QList<QHostAddress> &fromName,
                           const QList<QHostAddress> &fromInterfaces);

// The IPv4 addresses of the interfaces that are up, loopback ones excluded.
QList<QHostAddress> interfaceAddresses();

// Looks the address up without blocking and hands it to receive() on the
// context's thread (not at all if the context is gone by then).
void lookUpLocalAddress(QObject *context, std::function<void(const QString &)> receive);
