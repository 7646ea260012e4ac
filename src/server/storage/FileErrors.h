#pragma once

#include <QFileDevice>
#include <QString>

// Why a file could not be opened, read or written, in French; the system's
// English text follows in parentheses. Qt only gives the latter.
QString raisonFichier(const QFileDevice &f);
