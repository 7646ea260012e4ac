#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

// Text written on Windows (settings files edited there, replies of servers
// that run there) comes in Windows-1252. Decoded by hand because
// QStringDecoder knows this code page only when Qt is built with ICU.
QString depuisWindows1252(QByteArrayView octets);

// The text when the bytes are valid UTF-8, nothing otherwise. With finCoupee
// the bytes may stop inside a character (a body cut at a size limit): that
// last, incomplete character is dropped instead of making the whole invalid.
std::optional<QString> depuisUtf8(QByteArrayView octets, bool finCoupee = false);

// UTF-8 when the bytes are valid UTF-8, else Windows-1252.
QString depuisUtf8SinonWindows1252(QByteArrayView octets, bool finCoupee = false);

// The text in Windows-1252, or nothing when a character has no place there.
std::optional<QByteArray> toWindows1252(QStringView text);
