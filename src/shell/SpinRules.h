#pragma once

#include <settings/Settings.h>

#include <QString>

// The period field's rules: free text, read as a 32-bit whole number, written
// back brought into 1..100000000.
namespace SpinRules {

inline constexpr qint32 Minimum = Settings::MinPeriod;
inline constexpr qint32 Maximum = Settings::MaxPeriod;

// The text read as a signed 32-bit whole number, or Minimum when it is not one.
qint32 value(const QString &text);

// The text that writing v gives: v brought into range, in decimal.
QString text(qint64 v);

// The text after a step of +1 or -1 from what the field reads now.
QString afterStep(const QString &text, int step);

// The text the field takes when it loses the focus (unchanged when in range or
// not a number).
QString onLeaving(const QString &text);

// Whether a typed character is taken: digits, "+", "-", the locale's decimal
// separator, and control characters other than Enter (Delete included).
bool keyAccepted(QChar c, QChar decimalSeparator);

} // namespace SpinRules
