#pragma once

#include "shell/UnitTessivo_HTTP.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

// A real main window over a settings file of the test's own.
struct FenetreDeTest
{
    QTemporaryDir dossier;
    std::unique_ptr<TForm1> fenetre;

    QString chemin() const { return dossier.filePath(QStringLiteral("Parametrage.ini")); }

    void ecrireParametres(const QByteArray &contenu)
    {
        QFile f(chemin());
        if (f.open(QIODevice::WriteOnly))
            f.write(contenu);
    }

    QByteArray lireParametres() const
    {
        QFile f(chemin());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    TForm1 *creer(bool montrer = true)
    {
        fenetre = std::make_unique<TForm1>(chemin());
        if (montrer) {
            fenetre->show();
            if (!QTest::qWaitForWindowExposed(fenetre.get()))
                return nullptr;
        }
        return fenetre.get();
    }
};
