#pragma once

#include <server/storage/Records.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// What the receiver counts in memory since it started, handed to the
// rendering on a worker as a copy taken on the event loop. Prometheus
// takes a counter that falls back to 0 as a restart.
struct ServerTallies
{
    // Reports refused, by reason ("format", "identifiants", "essais",
    // "page_web", "base").
    QMap<QByteArray, qint64> refusal;
    // Reports answered 503 "not now", the receiver full.
    qint64 shedReports = 0;
    qint64 notificationsDelivered = 0;
    qint64 notificationsFailed = 0; // tries that failed
    qint64 notificationsAbandoned = 0;
};

// /metrics in Prometheus' text format (0.0.4): the boards as their cards
// stand, and the tallies.
namespace Metrics {

inline constexpr const char *type = "text/plain; version=0.0.4; charset=utf-8";

// A label's value between its quotes: a login is the sender's free text,
// and a backslash, a quote or a line break left as is would end the value
// or the line early.
QByteArray escapeLabel(const QString &value);
QByteArray render(const QList<Board> &boards, const ServerTallies &counts);

} // namespace Metrics
