#pragma once

#include <acquisition/PortSwitch.h>
#include <reporting/ReportSender.h>
#include <reporting/SendSchedule.h>
#include <settings/Settings.h>

#include <optional>

// The report's parts joined as the engine joins them, for the suites that
// drive the schedule and the sender themselves: the settings, the sender of
// the last byte the port switch read, the schedule whose timer runs while
// the line is open.
struct PiecesRapport
{
    PiecesRapport()
    {
        QObject::connect(&commutateur, &PortSwitch::etatChange, &calendrier, [this] {
            if (!commutateur.PortOuvert())
                calendrier.activerTimer(false);
            else if (commutateur.ligneTenue())
                calendrier.activerTimer(true);
        });
    }
    ~PiecesRapport() { envoi.abandonner(); }
    PiecesRapport(const PiecesRapport &) = delete;
    PiecesRapport &operator=(const PiecesRapport &) = delete;

    const Settings &settings() const { return parametres; }
    // The devices, and the period when it changed, as the engine applies them.
    void applySettings(const Settings &s)
    {
        const bool periode = s.periode != parametres.periode;
        parametres = s;
        commutateur.portResolver().definirPeripheriques(parametres.peripheriques);
        if (periode)
            calendrier.definirPeriode(parametres.periode);
    }
    // What closing the program does: the timer stops, the report under way
    // is dropped, the line is released.
    void stop()
    {
        calendrier.activerTimer(false);
        envoi.abandonner();
        commutateur.relacher();
    }
    std::optional<quint8> value() const { return commutateur.valeur(); }

    PortSwitch &portSwitch() { return commutateur; }
    SendSchedule &sendSchedule() { return calendrier; }
    ReportSender &reportSender() { return envoi; }

    Settings parametres;
    ReportSender envoi{
        parametres, [this] {
            return ReportSender::Lecture{commutateur.valeur(), commutateur.lectureValide()};
        }};
    SendSchedule calendrier{
        envoi, parametres, [this] { return commutateur.PortOuvert() && commutateur.ligneTenue(); }};
    // Last: no cycle runs once the rest is going.
    PortSwitch commutateur;
};
