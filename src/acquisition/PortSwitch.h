#pragma once

#include "PortResolver.h"
#include "UnitPortSerieXP.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

class TLectureThread;

// The port switch and what it switches: the line, the open flag and the
// acquisition thread whose cycles read the board. It tells whoever listens
// what each cycle read.
class PortSwitch final : public QObject
{
    Q_OBJECT

public:
    enum class Etat
    {
        Ferme,  // released: the switch offers "Ouvrir"
        Ouvert, // the line is held and powered, cycles read the board
        Echec,  // an opening was asked and failed: the switch offers "Fermer"
    };

    explicit PortSwitch(QObject *parent = nullptr);
    ~PortSwitch() override;

    // One press of the switch. Closed, it opens the port that the selector's
    // text names (its fourth character only: "COM10" is COM1), starts the
    // cycles, sets the break and raises RTS and DTR; open (or failed), it
    // lowers RTS and DTR and releases the line. Returns the state reached.
    // Raises Erreur when the fourth character is not a number; the switch is
    // then in the Echec state, as after a failed opening.
    Etat Button1Click(const QString &texteSelecteur);

    // Releases the line and opens it again, the switch staying on "Fermer":
    // how a program with nobody at the screen gets its board back after the
    // device went away. Closed, it is one press. Raises Erreur as the press.
    Etat reouvrir(const QString &texteSelecteur);

    // The port number the selector's text names: its fourth character only
    // ("COM10" is COM1). Raises Erreur when that is no number.
    static qint32 numeroPort(const QString &texteSelecteur);

    // Lowers RTS and DTR, releases the line and stops the cycles after one
    // last (all off) reading, leaving the switch as it is: what closing the
    // window does, and the closing half of the switch.
    void relacher();

    // The open flag: set from the moment an opening starts until the next
    // press closes, whether or not the opening succeeded.
    bool PortOuvert() const { return m_drapeauOuverture; }
    Etat etat() const;

    // One acquisition cycle on the line; what the acquisition thread runs.
    void LireEntrees();

    // The byte the last cycle read; none before the first cycle.
    std::optional<quint8> valeur() const { return m_valeur; }
    // Whether the last cycle really read the board: false when the line is
    // released, its device went away or refuses the status reads (the inputs
    // then read all off).
    bool lectureValide() const { return m_lectureValide; }

    // How often the cycles run: 0 (the default) hands them to the owner's
    // thread over and over with no pause, as fast as they go, for a display;
    // N runs N cycles a second from a timer, for a program that only reports.
    void definirCadence(int cyclesParSeconde) { m_cadence = cyclesParSeconde; }
    int cadence() const { return m_cadence; }

    PortResolver &portResolver() { return m_resolveur; }
    const PortResolver &portResolver() const { return m_resolveur; }
    UnitPortSerieXP &unitPortSerieXP() { return m_ligne; }
    TLectureThread *lectureThread() const { return m_thread.get(); }

Q_SIGNALS:
    void etatChange(PortSwitch::Etat etat);
    // After each cycle: the byte, D0 the least significant bit.
    void entreesLues(quint8 valeur);
    // The board stopped being read (its device went away) or is read again.
    // A line whose status reads fail from its opening is never read, and
    // this is not emitted.
    void lectureValideChange(bool valide);

private:
    Etat ouvrirLigne(const QString &texteSelecteur);

    PortResolver m_resolveur;
    UnitPortSerieXP m_ligne{m_resolveur};
    bool m_drapeauOuverture = false;
    std::optional<quint8> m_valeur;
    bool m_lectureValide = false;
    int m_cadence = 0;
    QTimer m_minuterie;
    // Declared last: destroyed first, so that no cycle runs on a line being
    // released.
    std::unique_ptr<TLectureThread> m_thread;
};
