#include <server/http/RequestReader.h>

RequestReader::State RequestReader::refuse(int code, const QString &reason)
{
    m_code = code;
    m_reason = reason;
    m_buffer.clear();
    return m_state = State::Error;
}

RequestReader::State RequestReader::add(QByteArrayView data)
{
    if (m_state != State::Incomplete)
        return m_state;
    if (m_bodyStart < 0) {
        // The headers end at an empty line. Lines may end in a bare LF as
        // well as CRLF (RFC 9112 lets a server accept it, and hand-typed
        // requests do it). Search only the new bytes and the two before.
        qsizetype i = qMax<qsizetype>(0, m_buffer.size() - 2);
        m_buffer += data;
        qsizetype end = -1;
        qsizetype bodyStart = -1;
        while ((i = m_buffer.indexOf('\n', i)) >= 0) {
            if (m_buffer.size() > i + 1 && m_buffer.at(i + 1) == '\n') {
                end = i;
                bodyStart = i + 2;
                break;
            }
            if (m_buffer.size() > i + 2 && m_buffer.at(i + 1) == '\r' &&
                m_buffer.at(i + 2) == '\n') {
                end = i;
                bodyStart = i + 3;
                break;
            }
            ++i;
        }
        if (end < 0 || bodyStart > MaxHeaders) {
            if (m_buffer.size() > MaxHeaders || end >= 0)
                return refuse(431, QStringLiteral("en-têtes trop longs"));
            return m_state;
        }
        if (readHeaders(end, bodyStart) == State::Error)
            return m_state;
    } else {
        m_buffer += data;
    }
    if (m_buffer.size() - m_bodyStart < m_expected)
        return m_state;
    // Whatever follows the body (a pipelined request) is ignored: every
    // answer closes the connection.
    m_request.body = m_buffer.mid(m_bodyStart, m_expected);
    m_buffer.clear();
    return m_state = State::Complete;
}

RequestReader::State RequestReader::readHeaders(qsizetype end, qsizetype bodyStart)
{
    QList<QByteArray> lines = m_buffer.left(end + 1).split('\n');
    lines.removeLast(); // after the last line's end
    QByteArray first = lines.value(0);
    if (first.endsWith('\r'))
        first.chop(1);
    const QList<QByteArray> words = first.split(' ');
    if (words.size() != 3 || words[0].isEmpty() || words[1].isEmpty() ||
        (words[2] != "HTTP/1.0" && words[2] != "HTTP/1.1"))
        return refuse(400, QStringLiteral("ligne de requête illisible"));
    for (const char c : words[0]) {
        if (c < 'A' || c > 'Z')
            return refuse(400, QStringLiteral("méthode illisible"));
    }
    m_request.method = words[0];
    m_request.target = words[1];
    m_request.version = words[2];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.contains('\r'))
            return refuse(400, QStringLiteral("retour chariot seul dans un en-tête"));
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.left(colon).contains(' ') || line.left(colon).contains('\t'))
            return refuse(400, QStringLiteral("en-tête illisible"));
        m_request.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    // Likewise two Hosts: which one names the site is in doubt, and the
    // history's Host check must read the one a proxy in front checked.
    qsizetype hostCount = 0;
    for (const auto &header : std::as_const(m_request.headers)) {
        if (header.first.compare("Host", Qt::CaseInsensitive) == 0 && ++hostCount > 1)
            return refuse(400, QStringLiteral("plusieurs Host"));
    }
    if (!m_request.header("Transfer-Encoding").isEmpty())
        return refuse(501, QStringLiteral("Transfer-Encoding non pris en charge"));
    const QByteArray length = m_request.header("Content-Length");
    // Two lengths that differ leave the body's end in doubt: a proxy in
    // front may read another request than ours, so neither is trusted.
    for (const auto &[key, value] : std::as_const(m_request.headers)) {
        if (key.compare("Content-Length", Qt::CaseInsensitive) == 0 && value != length)
            return refuse(400, QStringLiteral("plusieurs Content-Length différents"));
    }
    if (!length.isEmpty()) {
        bool ok = false;
        const qlonglong n = length.toLongLong(&ok);
        if (!ok || n < 0 || length.front() == '+' || length.front() == '-')
            return refuse(400, QStringLiteral("Content-Length illisible"));
        if (n > MaxBody)
            return refuse(413, QStringLiteral("corps trop long (%1 octets au plus)").arg(MaxBody));
        m_expected = n;
    } else if (m_request.method == "POST") {
        return refuse(411, QStringLiteral("Content-Length manquant"));
    }
    m_bodyStart = bodyStart;
    return m_state;
}
