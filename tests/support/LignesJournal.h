#pragma once

#include <common/Journal.h>

#include <QByteArray>
#include <QList>

// Collects the log lines written while it lives, instead of standard error.
class LignesJournal final
{
public:
    LignesJournal()
    {
        m_avant = Journal::remplacerSortie([this](const QByteArray &l) { m_lignes << l; });
    }
    ~LignesJournal() { Journal::remplacerSortie(m_avant); }
    LignesJournal(const LignesJournal &) = delete;
    LignesJournal &operator=(const LignesJournal &) = delete;

    const QList<QByteArray> &lignes() const { return m_lignes; }
    void vider() { m_lignes.clear(); }

private:
    QList<QByteArray> m_lignes;
    Journal::Sortie m_avant;
};
