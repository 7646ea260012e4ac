#pragma once

#include <QString>

// The texts the window shows for the byte the eight inputs form.
struct ValueTexts
{
    QString decimal; // "0" to "255"
    QString binary;  // eight digits, D7 first
    QString percent; // whole percent of 255, truncated
    QString hex;     // two upper-case digits
};

ValueTexts valueTexts(quint8 value);
