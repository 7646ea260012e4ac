#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Text written on Windows (settings files edited there, replies of servers
// that run there) comes in Windows-1252. Decoded by hand because
// QStringDecoder knows this code page only when Qt is built with ICU.
QString fromWindows1252(QByteArrayView bytes);

// The text when the bytes are valid UTF-8, nothing otherwise. With truncated
// the bytes may stop inside a character (a body cut at a size limit): that
// last, incomplete character is dropped instead of making the whole invalid.
std::optional<QString> fromValidUtf8(QByteArrayView bytes, bool truncated = false);

// UTF-8 when the bytes are valid UTF-8, else Windows-1252.
QString fromUtf8OrWindows1252(QByteArrayView bytes, bool truncated = false);

// The text in Windows-1252, or nothing when a character has no place there.
std::optional<QByteArray> toWindows1252(QStringView text);
