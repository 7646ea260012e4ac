#include "Windows1252.h"

#include <QStringDecoder>

#include <algorithm>
#include <iterator>

namespace {

// Windows-1252 differs from Latin-1 only in 0x80..0x9F.
constexpr char16_t kCp1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

} // namespace

QString fromWindows1252(QByteArrayView bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto o = static_cast<unsigned char>(bytes[i]);
        text[i] = QChar(o >= 0x80 && o < 0xA0 ? kCp1252[o - 0x80] : char16_t(o));
    }
    return text;
}

std::optional<QString> fromValidUtf8(QByteArrayView bytes, bool truncated)
{
    // A stateless decoder counts an incomplete last sequence as an error; a
    // stateful one keeps it for a next call that never comes, so drops it.
    QStringDecoder utf8(QStringDecoder::Utf8, truncated ? QStringDecoder::Flag::Default
                                                        : QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(bytes);
    if (utf8.hasError())
        return std::nullopt;
    return text;
}

QString fromUtf8OrWindows1252(QByteArrayView bytes, bool truncated)
{
    if (std::optional<QString> text = fromValidUtf8(bytes, truncated))
        return *std::move(text);
    return fromWindows1252(bytes);
}

std::optional<QByteArray> toWindows1252(QStringView text)
{
    QByteArray bytes(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            bytes[i] = static_cast<char>(c);
            continue;
        }
        // The code page's 27 characters in 0x80..0x9F; its five holes (0x81,
        // 0x8D, 0x8F, 0x90, 0x9D) decode to themselves and so round-trip too.
        const auto *found = std::find(std::begin(kCp1252), std::end(kCp1252), c);
        if (found == std::end(kCp1252))
            return std::nullopt;
        bytes[i] = static_cast<char>(0x80 + (found - std::begin(kCp1252)));
    }
    return bytes;
}
