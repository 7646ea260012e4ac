#pragma once

#include "UnitPortSerieXP.h"

#include <QString>

#include <array>

// The value texts the window shows for the byte the eight inputs form.
struct TextesValeur
{
    QString dec;      // "0" to "255"
    QString bin;      // eight digits, D7 first
    QString pourcent; // whole percent of 255, truncated
    QString hex;      // two upper-case digits
};

TextesValeur textesValeur(quint8 valeur);

// One acquisition cycle on the line: break set, DCD DSR CTS RI read; break
// cleared, the same four read again. After each read, montrer(entree, actif)
// is called before the next line operation, as the display wants it. Returns
// the byte, D0 the least significant bit.
template<typename Montrer> quint8 cycleAcquisition(Montrer &&montrer)
{
    // Which input each read carries, in the order the reads are made.
    using Lecture = bool (*)();
    struct Etape
    {
        Lecture lire;
        int entree;
    };
    static constexpr std::array<Etape, 4> avecBreak{
        {{&LireDCD, 1}, {&LireDSR, 3}, {&LireCTS, 4}, {&LireRI, 6}}};
    static constexpr std::array<Etape, 4> sansBreak{
        {{&LireDCD, 0}, {&LireDSR, 2}, {&LireCTS, 5}, {&LireRI, 7}}};

    unsigned valeur = 0;
    const auto lireGroupe = [&](const std::array<Etape, 4> &groupe) {
        for (const Etape &etape : groupe) {
            const bool actif = etape.lire();
            montrer(etape.entree, actif);
            if (actif)
                valeur |= 1u << etape.entree;
        }
    };
    SetBreak();
    lireGroupe(avecBreak);
    ClrBreak();
    lireGroupe(sansBreak);
    return static_cast<quint8>(valeur);
}
