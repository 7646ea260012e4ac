#pragma once

#include <common/Error.h>

#include <QString>

#include <exception>

// The program's two message boxes. Both are modal, captioned with the
// application title, and centred on the screen (no parent window).

// The plain message: the text, no icon, one "OK".
void showMessage(const QString &text);

// The standard error box: stop icon, the error's text with the closing
// period rule applied.
void showError(const QString &message);

// Runs one handler body; an error that escapes it reaches the standard error
// box and the program goes on. Returns false when the body did not complete.
template<typename Body> bool runHandler(Body &&body)
{
    try {
        body();
        return true;
    } catch (const Error &e) {
        showError(e.message());
    } catch (const std::exception &e) {
        showError(QString::fromLocal8Bit(e.what()));
    }
    return false;
}
