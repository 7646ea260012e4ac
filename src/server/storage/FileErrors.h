#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QList>
#include <QString>

#include <optional>

// Why a file could not be opened, read or written, in French; the system's
// English text follows in parentheses. Qt only gives the latter.
QString fileErrorReason(const QFileDevice &f);

// One line of a file of secrets, with its number (from 1) for messages.
struct NumberedLine
{
    int number = 0;
    QByteArray text; // trimmed
};

// Reads a file of secrets (the boards' accounts, the readers' hashes): none
// when it cannot be read or when others than its owner may read or write it,
// with the reason in erreur (contenu says what it holds, for that message);
// else its lines that are neither empty nor comments ('#').
std::optional<QList<NumberedLine>> readSecretFile(const QString &file, const QString &content,
                                                  QString &error);
