#include "SpinRules.h"

#include <common/StrToInt.h>

#include <algorithm>

namespace SpinRules {

qint32 valeur(const QString &texte)
{
    return lireEntier(texte).value_or(MinValue);
}

QString texte(qint64 v)
{
    return QString::number(std::clamp<qint64>(v, MinValue, MaxValue));
}

QString apresPas(const QString &t, int pas)
{
    // In 64 bits: a text of 2147483647 stepped up must reach the maximum, not
    // wrap round to the minimum.
    return texte(qint64{valeur(t)} + pas);
}

QString aLaSortie(const QString &t)
{
    const qint32 v = valeur(t);
    return (v < MinValue || v > MaxValue) ? texte(v) : t;
}

bool toucheAcceptee(QChar c, QChar separateurDecimal)
{
    if (c.isDigit() && c.unicode() < 128)
        return true;
    if (c == u'+' || c == u'-' || c == separateurDecimal)
        return true;
    // Delete comes as the character 0x7F on X11 and Wayland: an editing key
    // like Backspace, not something typed.
    return (c.unicode() < 32 && c != u'\r') || c.unicode() == 0x7F;
}

} // namespace SpinRules
