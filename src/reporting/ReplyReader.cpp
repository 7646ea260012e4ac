#include "ReplyReader.h"

#include <common/Windows1252.h>

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QStringDecoder>
#include <QTimeZone>

#include <algorithm>

namespace {

// The labels that browsers read as Windows-1252: servers often label text
// written on Windows as ISO-8859-1 or ASCII, and the two differ only where
// Windows-1252 has printable characters.
bool isWindows1252(QByteArrayView name)
{
    static constexpr const char *kNames[] = {
        "windows-1252", "x-cp1252",    "cp1252",   "iso-8859-1", "iso8859-1",       "iso88591",
        "iso_8859-1",   "iso-ir-100",  "latin1",   "l1",         "iso_8859-1:1987", "cp819",
        "ibm819",       "csisolatin1", "us-ascii", "ascii",      "ansi_x3.4-1968"};
    for (const char *n : kNames) {
        if (name.compare(QByteArrayView(n), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

bool ReplyReader::read(QByteArrayView bytes)
{
    while (!bytes.isEmpty() && !m_headersRead) {
        const qsizetype lf = bytes.indexOf('\n');
        const QByteArrayView chunk = lf < 0 ? bytes : bytes.first(lf);
        m_headerSize += chunk.size() + 1;
        if (m_headerSize > HeaderLimit)
            return false;
        m_line += chunk;
        if (lf < 0)
            return true;
        takeLine(m_line);
        m_line.clear();
        bytes = bytes.sliced(lf + 1);
    }
    // Bytes past the announced length belong to no reply of ours.
    if (m_contentLength >= 0)
        bytes = bytes.first(std::min<qint64>(bytes.size(), m_contentLength - m_bodySize));
    if (!bytes.isEmpty()) {
        m_bodySize += bytes.size();
        const qsizetype place = m_bodyLimit - m_body.size();
        if (place > 0)
            m_body += bytes.first(std::min(place, bytes.size()));
    }
    return true;
}

void ReplyReader::takeLine(QByteArrayView line)
{
    if (m_firstLine) {
        m_firstLine = false;
        // The status code is the second word; 0 when it is no number.
        const QList<QByteArray> words = line.toByteArray().split(' ');
        bool ok = false;
        m_status = words.size() > 1 ? words[1].trimmed().toInt(&ok) : 0;
        if (!ok)
            m_status = 0;
        return;
    }
    if (line.isEmpty() || line == "\r") {
        m_headersRead = true;
        return;
    }
    if (const qsizetype colon = line.indexOf(':'); colon > 0)
        takeHeader(line.first(colon).trimmed(), line.sliced(colon + 1).trimmed());
}

void ReplyReader::takeHeader(QByteArrayView name, QByteArrayView value)
{
    const auto is = [name](const char *expected) {
        return name.compare(QByteArrayView(expected), Qt::CaseInsensitive) == 0;
    };
    // The first of two headers of the same name counts.
    if (is("Content-Length") && m_contentLength < 0) {
        bool ok = false;
        const qint64 length = value.toLongLong(&ok);
        if (ok && length >= 0 && !value.startsWith('+'))
            m_contentLength = length;
    } else if (is("Retry-After") && m_retryAfter < 0) {
        bool ok = false;
        const qint64 seconds = value.toLongLong(&ok);
        if (ok && seconds >= 0 && !value.startsWith('+')) {
            m_retryAfter = seconds;
        } else {
            // "Sun, 06 Nov 1994 08:49:37 GMT" (the one form servers must
            // send): from now, and a date past means at once.
            QString text = QString::fromLatin1(value);
            QDateTime when;
            if (text.endsWith(QLatin1String(" GMT"))) {
                text.chop(4);
                when = QLocale::c().toDateTime(text, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss"));
                when.setTimeZone(QTimeZone::utc());
            }
            if (when.isValid())
                m_retryAfter = std::max<qint64>(0, QDateTime::currentDateTimeUtc().secsTo(when));
        }
    } else if (is("Location") && m_location.isEmpty()) {
        m_location = value.toByteArray();
    } else if (is("Content-Type") && m_charset.isEmpty()) {
        // text/plain; charset="ISO-8859-1"
        const QList<QByteArray> settings = value.toByteArray().split(';');
        for (qsizetype i = 1; i < settings.size(); ++i) {
            const QByteArray &p = settings[i];
            const qsizetype equals = p.indexOf('=');
            if (equals < 0 ||
                p.first(equals).trimmed().compare("charset", Qt::CaseInsensitive) != 0)
                continue;
            QByteArray charsetName = p.sliced(equals + 1).trimmed();
            if (charsetName.size() >= 2 && charsetName.startsWith('"') && charsetName.endsWith('"'))
                charsetName = charsetName.sliced(1, charsetName.size() - 2);
            m_charset = charsetName;
            break;
        }
    }
}

QString ReplyReader::decodeBody(QByteArrayView body, QByteArrayView charset, bool truncated)
{
    if (!charset.isEmpty()) {
        if (isWindows1252(charset))
            return fromWindows1252(body);
        const QByteArray name = charset.toByteArray();
        // The flags of a decoder that drops a cut last character, as below.
        const auto flags =
            truncated ? QStringDecoder::Flag::Default : QStringDecoder::Flag::Stateless;
        // Qt built with ICU knows many more code pages than those it names.
        QStringDecoder decoder(name.constData(), flags);
        if (decoder.isValid())
            return decoder.decode(body);
    }
    return fromUtf8OrWindows1252(body, truncated);
}
