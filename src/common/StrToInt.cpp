/*
 * Converts text to a signed 32-bit integer: parseInteger() does the work and gives an empty
 * optional on failure, and StrToInt() turns that failure into an Error carrying
 * invalidValueMessage(). A sign and a hexadecimal prefix exclude each other, so "-$10" is refused.
 */
#include "StrToInt.h"

#include "Error.h"

namespace {

int digitValue(QChar c, int base)
{
    const char16_t u = c.unicode();
    int v = -1;
    if (u >= u'0' && u <= u'9')
        v = u - u'0';
    else if (u >= u'a' && u <= u'f')
        v = u - u'a' + 10;
    else if (u >= u'A' && u <= u'F')
        v = u - u'A' + 10;
    // A letter beyond the base fails too: in base 10, 'a' gives 10, which is not below 10, so -1.
    return v < base ? v : -1;
}

} // namespace

std::optional<qint32> parseInteger(QStringView text)
{
    QStringView rest = text;
    bool negative = false;
    int base = 10;

    if (rest.startsWith(u'+') || rest.startsWith(u'-')) {
        negative = rest.front() == u'-';
        rest = rest.mid(1);
    } else if (rest.startsWith(u'$') || rest.startsWith(u'x') || rest.startsWith(u'X')) {
        base = 16;
        rest = rest.mid(1);
    } else if (rest.startsWith(u"0x") || rest.startsWith(u"0X")) {
        base = 16;
        rest = rest.mid(2);
    }
    // A lone sign or prefix ("-", "$", "0x") leaves no digits and is refused.
    if (rest.isEmpty())
        return std::nullopt;

    // Accumulate in 64 bits and stop as soon as the magnitude leaves the
    // 32-bit range, so a long run of digits cannot overflow.
    const qint64 limit = negative ? qint64{2147483648} : qint64{2147483647};
    qint64 value = 0;
    for (const QChar c : rest) {
        const int digit = digitValue(c, base);
        if (digit < 0)
            return std::nullopt;
        value = value * base + digit;
        if (value > limit)
            return std::nullopt;
    }
    // Example: "-2147483648" ends at 2147483648, which the negative limit allows, and negates to
    // the lowest qint32.
    return static_cast<qint32>(negative ? -value : value);
}

QString invalidValueMessage(QStringView text)
{
    return QStringLiteral("'%1' n'est pas une valeur entière correcte").arg(text);
}

qint32 StrToInt(QStringView text)
{
    if (const auto value = parseInteger(text))
        return *value;
    throw Error(invalidValueMessage(text));
}
