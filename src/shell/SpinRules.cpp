#include "SpinRules.h"

#include <common/StrToInt.h>

#include <algorithm>

namespace SpinRules {

qint32 value(const QString &text)
{
    return parseInteger(text).value_or(Minimum);
}

QString text(qint64 v)
{
    return QString::number(std::clamp<qint64>(v, Minimum, Maximum));
}

QString afterStep(const QString &current, int step)
{
    // In 64 bits: a text of 2147483647 stepped up must reach the maximum, not
    // wrap round to the minimum.
    return text(qint64{value(current)} + step);
}

QString onLeaving(const QString &current)
{
    const qint32 v = value(current);
    return (v < Minimum || v > Maximum) ? text(v) : current;
}

bool keyAccepted(QChar c, QChar decimalSeparator)
{
    if (c.isDigit() && c.unicode() < 128)
        return true;
    if (c == u'+' || c == u'-' || c == decimalSeparator)
        return true;
    // Delete comes as the character 0x7F on X11 and Wayland: an editing key
    // like Backspace, not something typed.
    return (c.unicode() < 32 && c != u'\r') || c.unicode() == 0x7F;
}

} // namespace SpinRules
