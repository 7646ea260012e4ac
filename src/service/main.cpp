// tessivo-service: Tessivo with nobody at the screen (see Service).

#include "Service.h"

#include <common/CommandLine.h>
#include <common/Error.h>
#include <common/Journal.h>
#include <common/StateDirectory.h>
#include <common/StopSignals.h>
#include <engine/CounterFile.h>
#include <settings/Settings.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <algorithm>

#include <climits>
#include <cstdio>
#include <optional>

namespace {

// A whole number of the option, at least minimum; nothing when it is not one.
std::optional<qint64> integer(const QCommandLineParser &p, const QCommandLineOption &o,
                              qint64 minimum)
{
    bool ok = false;
    // toLongLong() clears ok for text that is not a whole number or that overflows qint64, so both
    // cases give nothing, as does a value under minimum: with minimum 1, "0" and "-5" are
    // rejected.
    const qint64 v = p.value(o).toLongLong(&ok);
    if (!ok || v < minimum)
        return std::nullopt;
    return v;
}

// --compteur Dn=value: the counter of input n set to a meter's reading,
// logged with the value it had. The settings say which counter Dn is.
int setCounter(const QString &text, const QString &settingsPath, const QString &folder)
{
    // The anchors make the whole trimmed text match, not a part of it: "d3=123456" gives input 3
    // and value 123456, while "D8=1" or "D3=12x" fail. Fifteen digits at most stay below the
    // qint64 limit, so the conversion further down cannot overflow.
    static const QRegularExpression pattern(QStringLiteral("\\A[Dd]([0-7])=([0-9]{1,15})\\z"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    if (!m.hasMatch())
        rejectCommandLine(u"--compteur " + text +
                          u" : attendu Dn=valeur, n de 0 à 7 et la valeur un entier positif "
                          u"(--compteur D3=123456)");
    // The settings are read here, apart from any Service, only to find which counter line the
    // input belongs to.
    Settings s;
    try {
        SettingsFile::load(s, settingsPath);
    } catch (const Error &e) {
        Journal::error(u"Paramètres illisibles dans " + settingsPath + u" : " + e.message());
        return 1;
    }
    const int input = m.captured(1).toInt();
    // When several lines of [COMPTEURS] name the same input, the first one is the one set.
    const auto c = std::find_if(s.counters.cbegin(), s.counters.cend(),
                                [&](const Settings::Counter &k) { return k.input == input; });
    if (c == s.counters.cend()) {
        Journal::error(QStringLiteral("Compteurs : D%1 n'a pas de ligne dans [COMPTEURS] de %2")
                           .arg(input)
                           .arg(settingsPath));
        return 1;
    }
    QString error;
    const qint64 value = m.captured(2).toLongLong();
    // An empty result means failure, with error filled in. Otherwise it holds the counter's value
    // before the change, which the log line reports.
    const auto before = CounterFile::setOnWire(folder, *c, value, &error);
    if (!before) {
        Journal::error(u"Compteurs : " + error);
        return 1;
    }
    Journal::notice(QStringLiteral("Compteurs : %1 mis à %2 (il valait %3)")
                        .arg(c->name())
                        .arg(value)
                        .arg(*before));
    // Returned by main as the process's exit status: 0 when set, 1 when the settings, the counter
    // line or the write failed.
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessivo-service"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSIVO_VERSION));
    Journal::installQtHandler();

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Tessivo sans écran : lit la carte sur son port série et envoie sa valeur au serveur "
        "toutes les PERIODE secondes ; les rapports non livrés sont gardés et renvoyés."));
    const QCommandLineOption settings(
        QStringLiteral("parametres"),
        QStringLiteral("Le fichier de paramètres (lu, jamais écrit). Par défaut : "
                       "$CONFIGURATION_DIRECTORY/Parametrage.ini sous systemd, sinon celui de "
                       "la fenêtre."),
        QStringLiteral("fichier"));
    const QCommandLineOption state(
        QStringLiteral("etat"),
        QStringLiteral("Le dossier de la file des rapports. Par défaut : $STATE_DIRECTORY sous "
                       "systemd, sinon ~/.local/state/tessivo."),
        QStringLiteral("dossier"));
    const QCommandLineOption cadence(QStringLiteral("cadence"),
                                     QStringLiteral("Lectures de la carte par seconde (100)."),
                                     QStringLiteral("n"), QStringLiteral("100"));
    const QCommandLineOption capacity(
        QStringLiteral("capacite"),
        QStringLiteral("Rapports gardés au plus ; au-delà, le plus ancien est écarté (100000)."),
        QStringLiteral("n"), QString::number(Engine::DefaultCapacity));
    const QCommandLineOption totalTimeout(
        QStringLiteral("delai-total"),
        QStringLiteral("Durée maximale d'un rapport, en millisecondes (120000)."),
        QStringLiteral("ms"), QStringLiteral("120000"));
    const QCommandLineOption replyTimeout(
        QStringLiteral("delai-reponse"),
        QStringLiteral("Silence maximal du serveur, en millisecondes (60000)."),
        QStringLiteral("ms"), QStringLiteral("60000"));
    const QCommandLineOption counter(
        QStringLiteral("compteur"),
        QStringLiteral("Met un compteur de [COMPTEURS] à la valeur d'un compteur posé (son "
                       "index, en impulsions ou en secondes de marche), puis s'arrête ; le "
                       "service doit être arrêté. Exemple : --compteur D3=123456."),
        QStringLiteral("Dn=valeur"));
    p.addOptions({settings, state, cadence, capacity, totalTimeout, replyTimeout, counter});
    parseCommandLine(p, app);

    Service::Options options;
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The settings file comes from --parametres, then from CONFIGURATION_DIRECTORY, then from the
    // window's own path. Only the entry before the first colon is used, so
    // "/etc/tessivo:/etc/other" gives "/etc/tessivo/Parametrage.ini".
    if (p.isSet(settings))
        options.settingsPath = p.value(settings);
    else if (const QString folder = env.value(QStringLiteral("CONFIGURATION_DIRECTORY"));
             !folder.isEmpty())
        options.settingsPath = folder.section(u':', 0, 0) + u"/Parametrage.ini";
    else
        options.settingsPath = SettingsFile::path();
    options.stateDirectory = p.isSet(state) ? p.value(state) : defaultStateDirectory(env);

    // Every one of these options has a default value, so an absent option parses as that default.
    // A minimum of 1 rejects zero and negative values.
    const auto vCadence = integer(p, cadence, 1);
    const auto vCapacity = integer(p, capacity, 1);
    const auto vTotal = integer(p, totalTimeout, 1);
    const auto vReply = integer(p, replyTimeout, 1);
    // The timeouts must fit in int, because that is their type in TimeLimits. The capacity stays a
    // qint64 and has no upper bound. Exit status 2 keeps a bad option apart from the 1 of a
    // service that cannot start.
    if (!vCadence || *vCadence > 1000 || !vCapacity || !vTotal || *vTotal > INT_MAX || !vReply ||
        *vReply > INT_MAX) {
        std::fprintf(stderr, "%s\n",
                     qPrintable(QStringLiteral("Valeur d'option incorrecte : --cadence va de 1 à "
                                               "1000, --capacite, --delai-total et "
                                               "--delai-reponse sont des entiers positifs.")));
        return 2;
    }
    options.cadence = static_cast<int>(*vCadence);
    options.capacity = *vCapacity;
    options.timeLimits.totalMs = static_cast<int>(*vTotal);
    options.timeLimits.replyMs = static_cast<int>(*vReply);

    // --compteur does its work and ends the program: no Service is built, so neither the port nor
    // the queue of reports is opened.
    if (p.isSet(counter))
        return setCounter(p.value(counter), options.settingsPath, options.stateDirectory);

    Service service(options);
    // The lambda holds service by reference; service lives until main returns, which is after the
    // event loop ends.
    runOnStopSignal(&app, [&service] { service.stop(); });
    // On failure the reason is already in the log, and the event loop is never entered.
    if (!service.start())
        return 1;
    // Runs the event loop; the timers, the engine and the queued results all depend on it until
    // the program stops.
    return app.exec();
}
