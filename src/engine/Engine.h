#pragma once

#include "ReportDelivery.h"
#include "ReportQueue.h"
#include "ReportSender.h"
#include "SendSchedule.h"

#include <acquisition/PortSwitch.h>
#include <settings/Settings.h>

#include <QObject>

#include <memory>

// The whole program without its window: the settings, the port switch with
// its line and acquisition, the report and the send schedule. The one owner
// of the program's state; whoever runs the program (the window, or a program
// without a screen) creates one and drives it.
class Engine final : public QObject
{
    Q_OBJECT

public:
    explicit Engine(QObject *parent = nullptr);
    ~Engine() override;

    // The settings in force. Whoever edits them changes them here; the port
    // devices take effect through appliquerPeripheriques().
    Settings &parametres() { return m_parametres; }
    const Settings &parametres() const { return m_parametres; }
    // Reads the settings file (see SettingsFile::charger, which may raise
    // Erreur half-way) and hands the port devices to the port switch, even
    // when the load stopped half-way.
    void chargerParametres(const QString &chemin);
    void appliquerPeripheriques();

    // EditVALDEC's text: the last byte read in decimal, empty before the first cycle.
    QString valdec() const;

    // What closing the program does to the engine: the timer stops, a report
    // under way is dropped, RTS and DTR fall and the line is released.
    void arreter();

    // Reports are kept on disk in the folder given and sent again until a
    // server takes them (see ReportDelivery); the schedule never stops for a
    // failure. False, with the reason in erreurReprise(), when the queue
    // cannot be opened; sending then stays as it was.
    bool activerReprise(const QString &dossier, qint64 capacite = ReportQueue::CapaciteParDefaut);
    const QString &erreurReprise() const { return m_erreurReprise; }
    // The delivery loop and its client, once activerReprise() succeeded.
    ReportDelivery *livraison() const { return m_livraison.get(); }
    ReportClient *clientReprise() const { return m_clientReprise.get(); }
    ReportQueue *file() const { return m_file.get(); }

    PortSwitch &commutateur() { return m_commutateur; }
    const PortSwitch &commutateur() const { return m_commutateur; }
    ReportSender &envoi() { return m_envoi; }
    SendSchedule &calendrier() { return m_calendrier; }

private:
    Settings m_parametres;
    ReportSender m_envoi;
    SendSchedule m_calendrier;
    std::unique_ptr<ReportQueue> m_file;
    std::unique_ptr<ReportClient> m_clientReprise;
    std::unique_ptr<ReportDelivery> m_livraison;
    QString m_erreurReprise;
    // Declared last, destroyed first: no cycle runs once the rest is going.
    PortSwitch m_commutateur;
};
