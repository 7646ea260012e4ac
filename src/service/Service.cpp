#include "Service.h"

#include <common/Erreur.h>
#include <common/Journal.h>
#include <common/StrToInt.h>

#include <QFile>
#include <QFileInfo>

namespace {

Engine::Options optionsMoteur(const Service::Options &options)
{
    Engine::Options o;
    o.delais = options.delais;
    o.cadence = options.cadence;
    o.dossierEtat = options.dossierEtat;
    o.capacite = options.capacite;
    o.sansEcran = true;
    return o;
}

} // namespace

Service::Service(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_moteur(optionsMoteur(m_options))
{
    m_reessai.setSingleShot(true);
    m_reessai.setInterval(m_options.reessaiPortMs);
    connect(&m_reessai, &QTimer::timeout, this, &Service::ouvrirPort);

    connect(&m_moteur, &Engine::lectureValideChange, this, &Service::lectureChange);
    connect(&m_moteur, &Engine::entreesLues, this, &Service::premiereLecture);
    connect(&m_moteur, &Engine::identifiantsManquants, this, [] {
        Journal::avertissement(
            QStringLiteral("Pas de rapport : le login ou le mot de passe est vide"));
    });
    connect(&m_moteur, &Engine::erreurCalendrier, this,
            [](const QString &message) { Journal::erreur(u"Rapport impossible : " + message); });
    connect(&m_moteur, &Engine::enAttenteChange, this, &Service::publierEtat);
    // One line when the broker is reached, one for each outage: its retries
    // stay quiet, and the HTTP reports go their own way meanwhile.
    connect(&m_moteur, &Engine::mqttConnecte, this,
            [](const QString &message) { Journal::notice(message); });
    connect(&m_moteur, &Engine::mqttEchec, this,
            [](const QString &message) { Journal::avertissement(message); });
    connect(&m_moteur, &Engine::rapportTermine, this,
            [](const ReportReply &reponse) { Journal::info(reponse.message); });
    // Refused and dropped reports are logged by the queue, which says where
    // they went.
}

Service::~Service() = default;

bool Service::demarrer()
{
    // The window starts on defaults without a settings file; a service would
    // then report every minute to the default server under the default login,
    // and a mistyped path would go unnoticed.
    if (QFile fichier(m_options.parametres); !fichier.open(QIODevice::ReadOnly)) {
        const QFileInfo info(m_options.parametres);
        const QString raison = !info.exists() ? QStringLiteral("le fichier n'existe pas")
                               : info.isDir() ? QStringLiteral("c'est un dossier")
                                              : QStringLiteral("il ne peut pas être lu");
        Journal::erreur(u"Paramètres introuvables : " + m_options.parametres + u" (" + raison +
                        u')');
        return false;
    }
    try {
        m_moteur.chargerParametres(m_options.parametres);
    } catch (const Erreur &e) {
        Journal::erreur(u"Paramètres illisibles dans " + m_options.parametres + u" : " +
                        e.message());
        return false;
    }
    if (!SettingsFile::donneAdresse(m_options.parametres)) {
        Journal::erreur(u"Paramètres incomplets dans " + m_options.parametres +
                        u" : la section [HTTP] doit donner l'ADRESSE des rapports ; le service "
                        u"n'envoie rien à l'adresse par défaut");
        return false;
    }
    // A selector text that names no port can never open: retrying it every
    // 5 s for ever would hide a typing error. A device that does not exist
    // yet (an adapter not plugged in) is tried again.
    if (!m_moteur.nommeUnPort(m_moteur.settings().com)) {
        Journal::erreur(u"Port inutilisable : COM=" + m_moteur.settings().com +
                        u" dans [COM] ne désigne aucun port (son quatrième caractère doit être un "
                        u"chiffre de 1 à 9, comme dans COM3)");
        return false;
    }
    // The queue says itself, in the log, why it cannot be opened.
    if (!m_moteur.repriseActive())
        return false;
    const Settings &s = m_moteur.settings();

    Journal::notice(QStringLiteral("Démarrage : %1, un rapport toutes les %2 s%3 vers %4 ; "
                                   "%5 rapport(s) en attente dans %6")
                        .arg(nomPort())
                        .arg(s.periode)
                        .arg(s.envoi ? QString() : QStringLiteral(" (envois périodiques coupés)"))
                        .arg(s.adresse)
                        .arg(m_moteur.enAttente())
                        .arg(m_moteur.cheminFile()));
    // The schedule already runs, and never stops: while the board cannot be
    // read, each period still gives the kept reports their attempt.
    ouvrirPort();
    return true;
}

void Service::arreter()
{
    Systemd::arret();
    m_reessai.stop();
    // The release reads the line once more, all off: no news of the board.
    m_premierCycleAttendu = false;
    // Counted once stopped: reports held in memory are then on disk, or said lost.
    m_moteur.arreter();
    Journal::notice(QStringLiteral("Arrêt ; %1 rapport(s) en attente").arg(m_moteur.enAttente()));
}

QString Service::nomPort() const
{
    const Settings &s = m_moteur.settings();
    // For the log only: a selector text that names no port is said as is.
    const std::optional<qint32> numero = lireEntier(QStringView(s.com).mid(3, 1));
    const QString peripherique = numero ? m_moteur.peripherique(*numero) : QString();
    return peripherique.isEmpty() ? s.com : s.com + u" (" + peripherique + u')';
}

void Service::ouvrirPort()
{
    if (m_moteur.etatPort() == Engine::EtatPort::Ouvert && m_carteLue)
        return;
    m_premierCycleAttendu = false;
    Engine::EtatPort etat = Engine::EtatPort::Echec;
    try {
        etat = m_moteur.reouvrir(m_moteur.settings().com);
    } catch (const Erreur &e) {
        Journal::erreur(u"Port inutilisable : " + e.message());
    }
    etatDuPort(etat);
}

void Service::etatDuPort(Engine::EtatPort etat)
{
    if (etat == Engine::EtatPort::Ouvert) {
        if (!m_pretAnnonce || m_absenceSignalee)
            Journal::notice(u"Port ouvert : " + nomPort());
        m_absenceSignalee = false;
        m_premierCycleAttendu = true;
        // A port that opens on a board that does not answer is tried again.
        m_reessai.start();
    } else {
        if (!m_absenceSignalee)
            Journal::avertissement(QStringLiteral("Impossible d'ouvrir %1 ; nouvel essai toutes "
                                                  "les %2 s")
                                       .arg(nomPort())
                                       .arg(m_options.reessaiPortMs / 1000.0));
        m_absenceSignalee = true;
        m_reessai.start();
    }
    if (!m_pretAnnonce) {
        m_pretAnnonce = true;
        Systemd::pret();
    }
    publierEtat();
}

void Service::lectureChange(bool valide)
{
    if (valide) {
        if (!m_carteLue)
            Journal::notice(u"La carte répond sur " + nomPort());
        m_carteLue = true;
        m_illisibleSignale = false;
        publierEtat();
        return;
    }
    // Either the port was released (closing, reopening) or its device went
    // away while open: only the latter is news.
    if (m_moteur.etatPort() != Engine::EtatPort::Ouvert || !m_carteLue)
        return;
    m_carteLue = false;
    Journal::avertissement(
        QStringLiteral("La carte ne répond plus sur %1 : aucun rapport tant qu'elle n'est pas "
                       "lue ; nouvel essai toutes les %2 s")
            .arg(nomPort())
            .arg(m_options.reessaiPortMs / 1000.0));
    m_absenceSignalee = true;
    m_illisibleSignale = true;
    // From the event loop: the cycle that noticed is still running.
    QTimer::singleShot(0, this, &Service::ouvrirPort);
    publierEtat();
}

void Service::premiereLecture()
{
    if (!m_premierCycleAttendu)
        return;
    m_premierCycleAttendu = false;
    if (m_moteur.lectureValide() || m_illisibleSignale)
        return;
    // The port opened, but its status lines cannot be read (a device with
    // no modem lines): every input would read off, as a board that is there
    // with its inputs off. Nothing is reported, and the port is opened again
    // as for a board gone away.
    m_illisibleSignale = true;
    Journal::avertissement(
        QStringLiteral("La carte ne peut pas être lue sur %1 : ses lignes d'état ne répondent "
                       "pas ; aucun rapport tant qu'elle n'est pas lue ; nouvel essai toutes "
                       "les %2 s")
            .arg(nomPort())
            .arg(m_options.reessaiPortMs / 1000.0));
}

void Service::publierEtat()
{
    const qint64 enAttente = m_moteur.enAttente();
    const QString port =
        (m_carteLue ? QStringLiteral("carte lue sur ") : QStringLiteral("carte non lue sur ")) +
        nomPort();
    Systemd::etat(QStringLiteral("%1 ; %2 rapport(s) en attente").arg(port).arg(enAttente));
}
