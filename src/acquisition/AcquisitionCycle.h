#pragma once

#include "SerialLine.h"

#include <array>

// One acquisition cycle on the line: break set, DCD DSR CTS RI read; break
// cleared, the same four read again. After each read, montrer(entree, actif)
// is called before the next line operation. Returns the byte, D0 the least
// significant bit. When lue is given, it tells whether the board was really
// read: both break operations and all eight status reads worked (on a device
// that went away they fail, on a device with no modem lines the reads fail;
// every input then reads off).
template<typename Montrer>
quint8 cycleAcquisition(SerialLine &ligne, Montrer &&montrer, bool *lue = nullptr)
{
    // Which input each read carries, in the order the reads are made.
    using Lecture = bool (SerialLine::*)();
    struct Etape
    {
        Lecture lire;
        int entree;
    };
    static constexpr std::array<Etape, 4> avecBreak{{{&SerialLine::readDcd, 1},
                                                     {&SerialLine::readDsr, 3},
                                                     {&SerialLine::readCts, 4},
                                                     {&SerialLine::readRi, 6}}};
    static constexpr std::array<Etape, 4> sansBreak{{{&SerialLine::readDcd, 0},
                                                     {&SerialLine::readDsr, 2},
                                                     {&SerialLine::readCts, 5},
                                                     {&SerialLine::readRi, 7}}};

    unsigned valeur = 0;
    const auto lireGroupe = [&](const std::array<Etape, 4> &groupe) {
        for (const Etape &etape : groupe) {
            const bool actif = (ligne.*etape.lire)();
            montrer(etape.entree, actif);
            if (actif)
                valeur |= 1u << etape.entree;
        }
    };
    ligne.lecturesReussies(); // a record of this cycle's reads alone
    const bool breakPose = ligne.setBreak();
    lireGroupe(avecBreak);
    const bool breakLeve = ligne.clearBreak();
    lireGroupe(sansBreak);
    if (lue)
        *lue = breakPose && breakLeve && ligne.lecturesReussies();
    return static_cast<quint8>(valeur);
}
