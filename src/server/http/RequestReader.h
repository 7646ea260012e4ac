#pragma once

#include <server/http/HttpRequest.h>

#include <QByteArray>
#include <QString>

// Reads one request from a stream of bytes, with bounds: the header block
// may not exceed MaxHeaders (431 once it does, even before it ends), the
// body MaxBody (413 as soon as Content-Length says so, before any of it is
// read). Written by hand because Qt HttpServer 6.4 buffers whole requests
// without any bound (see README).
class RequestReader final
{
public:
    enum class State
    {
        Incomplete,
        Complete,
        Error
    };

    static constexpr qsizetype MaxHeaders = 16 * 1024;
    static constexpr qsizetype MaxBody = 64 * 1024;

    State add(QByteArrayView data);
    State state() const { return m_state; }
    const HttpRequest &request() const { return m_request; }
    // On error: the status to answer and why, in French.
    int code() const { return m_code; }
    const QString &reason() const { return m_reason; }

private:
    State refuse(int code, const QString &reason);
    State readHeaders(qsizetype end, qsizetype bodyStart);

    QByteArray m_buffer;
    qsizetype m_bodyStart = -1;
    qsizetype m_expected = 0;
    HttpRequest m_request;
    State m_state = State::Incomplete;
    int m_code = 0;
    QString m_reason;
};
