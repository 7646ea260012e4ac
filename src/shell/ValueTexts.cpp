/*
 * Builds the four texts of a byte; for example, 200 gives "200", "11001000", "78", "C8".
 */
#include "ValueTexts.h"

ValueTexts valueTexts(quint8 value)
{
    return {QString::number(value), QStringLiteral("%1").arg(value, 8, 2, QLatin1Char('0')),
            QString::number(value * 100 / 255),
            QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')).toUpper()};
}
