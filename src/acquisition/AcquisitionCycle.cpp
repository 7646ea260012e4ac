/*
 * Turns one input byte into four texts: decimal, 8-digit binary, integer percent of 255, and
 * two-digit uppercase hex.
 */
#include "AcquisitionCycle.h"

TextesValeur textesValeur(quint8 valeur)
{
    // For example, 200 gives "200", "11001000", "78" (20000/255 rounded down) and "C8".
    return {QString::number(valeur), QStringLiteral("%1").arg(valeur, 8, 2, QLatin1Char('0')),
            QString::number(valeur * 100 / 255),
            QStringLiteral("%1").arg(valeur, 2, 16, QLatin1Char('0')).toUpper()};
}
