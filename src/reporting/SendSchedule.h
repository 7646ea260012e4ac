#pragma once

#include "GaugeRules.h"

#include <QObject>
#include <QTimer>

#include <functional>

class ReportSender;
struct Settings;

// The send schedule: a one-second tick counts up to the period while
// periodic sending is on, then sends a report; "Forcer" sends at once. The
// count and the period are the progress bar's Progress and MaxValue.
class SendSchedule final : public QObject
{
    Q_OBJECT

public:
    // portOuvert tells whether the line is open and read, at the end of a
    // report: after a failed opening it is not, and the timer stays off. Everything given must
    // outlive the schedule.
    SendSchedule(ReportSender &envoi, const Settings &parametres, std::function<bool()> portOuvert,
                 QObject *parent = nullptr);

    // One tick of TimerLecture. Raises Erreur when the report it starts
    // cannot be built; the timer then stays off and the count full.
    void TimerLectureTimer();
    // Empties the count and sends at once, unless a report is under way.
    // Raises Erreur as the tick does.
    void ButtonForcerClick();
    // The period changed: the count's maximum follows.
    void definirPeriode(qint32 periode);

    // Switches the one-second timer on or off; switching on a running timer
    // does not restart its second.
    void activerTimer(bool actif);

    qint32 Progress() const { return m_jauge.progress(); }
    qint32 MaxValue() const { return m_jauge.maxValue(); }
    QTimer &TimerLecture() { return m_timer; }
    bool timerActif() const { return m_timer.isActive(); }

Q_SIGNALS:
    // The count or its maximum changed.
    void compteChange();
    // A tick of the timer raised an error: what a handler's error box shows.
    void erreur(const QString &message);

private:
    void fixerCompte(qint32 valeur);
    void finRapport();
    void echecRapport();

    ReportSender &m_envoi;
    const Settings &m_parametres;
    std::function<bool()> m_portOuvert;
    QTimer m_timer;
    GaugeRules m_jauge;
    // The tick that started the report empties the count at its normal end.
    bool m_viderApresRapport = false;
};
