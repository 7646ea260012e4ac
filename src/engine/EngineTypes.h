#pragma once

#include <QString>
#include <QtGlobal>

// The engine's own small value types: what its faces see of it, so that a
// face needs nothing of the layers under the engine.

// The report's time limits.
struct TimeLimits
{
    int lookupMs = 30'000;  // name lookup
    int connectMs = 30'000; // TCP connection (and the TLS handshake)
    int replyMs = 60'000;   // the reply, without any progress
    // The whole report: a server that trickles or streams without end makes
    // progress for ever, and would hold reporting with it.
    int totalMs = 120'000;
};

// How a report ended, whichever way it left: sent at once, or kept on disk
// and sent again until a server takes it.
struct ReportEnd
{
    enum class Kind
    {
        Replied, // the server answered: sent at once, or kept and delivered
        Failed,  // sent at once and failed: message is what the error box shows
        Kept,    // a kept report's attempt failed: it stays kept (message says why)
        Refused, // the server refused a kept report for good: it is set aside
    };

    Kind kind = Kind::Replied;
    // Failed, Kept, Refused: what happened. Replied: for a kept report, the
    // line that says which was delivered; empty for a report sent at once.
    QString message;
    // Replied: the body as text (by the reply's charset, else UTF-8 when
    // valid, else Windows-1252), the start of a long body.
    QString text;
    // Replied: the whole body's size as received, of which text holds the start.
    qint64 bytesReceived = 0;
    // Replied: the server's address (dotted decimal for IPv4).
    QString remoteAddress;
};
