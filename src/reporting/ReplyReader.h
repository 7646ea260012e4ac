#pragma once

#include <QByteArray>
#include <QString>

// Reads a server's reply as it arrives: lines end at LF (a CR before it stays
// part of the line), the first is the status line, headers run to the first
// empty line, and every byte after that is the body, up to the length a
// Content-Length header announces (to the close without one). Only the first
// BodyLimit bytes of the body are kept; the rest is counted and dropped, so
// a hostile or broken server cannot exhaust memory.
class ReplyReader final
{
public:
    static constexpr qsizetype BodyLimit = 1024 * 1024;
    // A header block longer than this is no reply we can use.
    static constexpr qsizetype HeaderLimit = 64 * 1024;

    explicit ReplyReader(qsizetype bodyLimit = BodyLimit)
        : m_bodyLimit(bodyLimit)
    {}

    // Takes the next bytes. False when the header block is too long to be a reply.
    bool read(QByteArrayView bytes);

    bool headersRead() const { return m_headersRead; }
    int status() const { return m_status; }
    const QByteArray &body() const { return m_body; }
    qint64 bodySize() const { return m_bodySize; }
    bool truncated() const { return m_bodySize > m_body.size(); }

    // The body's length from Content-Length; -1 when the reply gives none.
    qint64 contentLength() const { return m_contentLength; }
    // The body has all the bytes its Content-Length announced.
    bool isComplete() const
    {
        return m_headersRead && m_contentLength >= 0 && m_bodySize >= m_contentLength;
    }
    // The headers are read and the status is a redirect (3xx).
    bool redirection() const { return m_headersRead && m_status >= 300 && m_status <= 399; }
    // The Location header's value, blanks trimmed.
    const QByteArray &location() const { return m_location; }
    // The charset parameter of Content-Type, quotes removed; empty when none.
    const QByteArray &charset() const { return m_charset; }
    // Seconds the server asks to wait before the next request (Retry-After,
    // in seconds or as an HTTP date); -1 when it asks for none, or for
    // something that is not one of those.
    qint64 retryAfter() const { return m_retryAfter; }

    // The body as text, decoded as decodeBody() says.
    QString bodyText() const { return decodeBody(m_body, m_charset, truncated()); }
    // By the charset when one is given and known, else UTF-8 when the bytes
    // are valid UTF-8, else Windows-1252. A body cut at the size limit may
    // end inside a character: that character is dropped.
    static QString decodeBody(QByteArrayView body, QByteArrayView charset, bool truncated);

private:
    void takeLine(QByteArrayView line);
    void takeHeader(QByteArrayView name, QByteArrayView value);

    qsizetype m_bodyLimit;
    QByteArray m_line;
    qsizetype m_headerSize = 0;
    bool m_firstLine = true;
    bool m_headersRead = false;
    int m_status = 0;
    qint64 m_contentLength = -1;
    QByteArray m_location;
    QByteArray m_charset;
    qint64 m_retryAfter = -1;
    QByteArray m_body;
    qint64 m_bodySize = 0;
};
