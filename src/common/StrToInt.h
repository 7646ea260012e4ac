#pragma once

#include <QString>

#include <optional>

// Reads a whole signed 32-bit number the way the settings, the port selector
// and the period field expect: optional "+" or "-" before decimal digits, or,
// with no sign, hexadecimal digits behind "$", "x", "X", "0x" or "0X".
// Anything else (empty text, a trailing character, out of range) gives nothing.
std::optional<qint32> parseInteger(QStringView text);

// The same conversion, raising Error("'texte' n'est pas une valeur entière
// correcte") when the text does not convert.
qint32 StrToInt(QStringView text);

// The message of that error, for callers that report it themselves.
QString invalidValueMessage(QStringView text);
