#pragma once

#include <QHostInfo>
#include <QObject>
#include <QString>

// One name lookup at a time, off the calling thread, that can be abandoned
// at any moment: when aborted, restarted or destroyed, a lookup still under
// way delivers nothing and leaves nothing behind.
//
// Qt 6.4's lookupHost() overloads that take a functor or a member-function
// pointer allocate a slot object on our side that Qt frees only when it
// delivers the result; a lookup abandoned before that (a program stopped
// while the name service is slow) leaks it. The overload that names the
// slot keeps nothing of ours, so this class uses that one.
class HostLookup final : public QObject
{
    Q_OBJECT

public:
    explicit HostLookup(QObject *parent = nullptr);
    ~HostLookup() override;

    // Starts looking the name up, abandoning the lookup under way if any.
    void lookUp(const QString &name);
    // Abandons the lookup under way, if any: found() will not be emitted for it.
    void abort();
    bool isRunning() const { return m_id >= 0; }

Q_SIGNALS:
    void found(const QHostInfo &info);

private Q_SLOTS:
    void received(const QHostInfo &info);

private:
    int m_id = -1;
};
