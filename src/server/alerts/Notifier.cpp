#include <server/alerts/Notifier.h>

#include <common/Journal.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProcess>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

namespace {

// "=?UTF-8?B?...?=": a subject in French is not ASCII.
QByteArray enteteEncode(const QString &texte)
{
    return "=?UTF-8?B?" + texte.toUtf8().toBase64() + "?=";
}

QString secondes(qint64 ms)
{
    return QString::number((ms + 999) / 1000);
}

// What a hook answers or sendmail prints is kept to its start for the log
// and the page; the rest is dropped as it comes.
constexpr qsizetype LongueurExtrait = 300;

void garderDebut(QByteArray &extrait, const QByteArray &lu)
{
    if (extrait.size() < LongueurExtrait)
        extrait.append(lu.left(LongueurExtrait - extrait.size()));
}

} // namespace

Notifier::Notifier(Store &base, std::optional<AlertRules> regles, Options options, QObject *parent)
    : QObject(parent)
    , m_base(base)
    , m_regles(std::move(regles))
    , m_options(std::move(options))
    , m_demarrage(QDateTime::currentMSecsSinceEpoch())
{
    if (m_regles) {
        m_base.alerter([this](const EvenementServeur &e) { return m_regles->envois(e); },
                       [this] { reveiller(); });
    }
    // Each second: the boards past their deadline, the notifications due.
    m_tour.setInterval(1000);
    connect(&m_tour, &QTimer::timeout, this, &Notifier::tour);
    m_tour.start();
    QTimer::singleShot(0, this, &Notifier::tour);
}

Notifier::~Notifier()
{
    arreter();
    m_base.alerter({}, {});
}

void Notifier::arreter()
{
    m_arret = true;
    m_tour.stop();
    const auto enCours = m_enCours;
    m_enCours.clear();
    for (QObject *o : enCours) {
        if (auto *reponse = qobject_cast<QNetworkReply *>(o)) {
            reponse->disconnect(this);
            reponse->abort();
            reponse->deleteLater();
        } else if (auto *p = qobject_cast<QProcess *>(o)) {
            p->disconnect(this);
            p->kill();
            p->waitForFinished(1000);
            delete p;
        }
    }
}

void Notifier::reveiller()
{
    if (m_reveil || m_arret)
        return;
    m_reveil = true;
    // A few ms later: the events of a burst of reports get their
    // notifications in one transaction.
    QTimer::singleShot(20, this, [this] {
        m_reveil = false;
        notifier();
        envoyer();
    });
}

void Notifier::notifier()
{
    // Bounded: a backlog (after a restart) is taken a few batches a turn.
    for (int tour = 0; tour < 20; ++tour) {
        const std::optional<int> faits = m_base.envois().notifierEvenements(200);
        if (!faits) {
            Journal::erreur(u"notifications non préparées : " + m_base.base().derniereErreur());
            return;
        }
        if (*faits < 200)
            return;
    }
}

void Notifier::tour()
{
    if (m_arret)
        return;
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    const auto muettes =
        m_base.evenements().marquerMuettes(maintenant, m_options.marge, m_demarrage);
    if (!muettes) {
        Journal::erreur(u"cartes muettes non vérifiées : " + m_base.base().derniereErreur());
    } else {
        for (const EvenementServeur &e : *muettes)
            Journal::avertissement(
                QStringLiteral("carte « %1 » muette : aucun rapport depuis le %2")
                    .arg(e.login, dateFrancaise(e.dernierRecu)));
    }
    if (m_regles) {
        notifier();
        envoyer();
    }
}

void Notifier::envoyer()
{
    if (m_arret || !m_regles)
        return;
    const int place = m_options.enParallele - static_cast<int>(m_enCours.size());
    if (place <= 0)
        return;
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    const auto dues = m_base.envois().prendreDues(maintenant, m_options.delai + 5000, place);
    if (!dues) {
        Journal::erreur(u"notifications non lues : " + m_base.base().derniereErreur());
        return;
    }
    for (const Notification &n : *dues) {
        // Quiet hours: it waits for their end, whatever it is.
        if (const std::optional<qint64> fin = m_regles->finCalme(n.regle, maintenant)) {
            m_base.envois().reportee(n.id, *fin);
            continue;
        }
        // A hold: sent only if the input stayed as it was.
        if (n.bit >= 0 && n.essais == 0) {
            const std::optional<bool> changee = m_base.evenements().changeeDepuis(n);
            if (!changee)
                continue; // taken: tried again once its time has passed
            if (*changee) {
                m_base.envois().annulee(n.id, maintenant);
                continue;
            }
        }
        // Its texts, from its event.
        const std::optional<EvenementServeur> e = m_base.evenements().evenement(n.evenement);
        if (!e) {
            Journal::erreur(QStringLiteral("notification %1 non lue : %2")
                                .arg(n.id)
                                .arg(m_base.base().derniereErreur()));
            continue;
        }
        Notification redigee = n;
        AlertRules::rediger(*e, redigee);
        if (n.canal == u"webhook")
            envoyerWebhook(redigee);
        else
            envoyerCourriel(redigee);
    }
}

void Notifier::envoyerWebhook(const Notification &n)
{
    QNetworkRequest requete{QUrl(n.cible)};
    requete.setHeader(QNetworkRequest::ContentTypeHeader, n.type);
    requete.setHeader(
        QNetworkRequest::UserAgentHeader,
        QStringLiteral("tessivo-recepteur/%1").arg(QCoreApplication::applicationVersion()));
    requete.setRawHeader("X-Tessivo-Evenement", QByteArray::number(n.evenement));
    // A redirected POST would be sent again as a GET without its body: a
    // redirection is the hook's mistake, told as such, never followed.
    requete.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reponse = m_reseau.post(requete, n.corps.toUtf8());
    // The answer's body is read as it comes and dropped: its status
    // decides, and a hook that streams megabytes must not fill our memory.
    reponse->setReadBufferSize(16 * 1024);
    m_enCours.insert(n.id, reponse);
    const auto extrait = std::make_shared<QByteArray>();
    const auto conclure = [this, n, reponse](const QString &erreur) {
        if (!m_enCours.remove(n.id))
            return;
        reponse->disconnect(this);
        reponse->abort();
        reponse->deleteLater();
        terminer(n, erreur);
    };
    const auto statut = [reponse] {
        return reponse->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    };
    const auto echec = [statut, extrait](QNetworkReply *r) -> QString {
        const int code = statut();
        if (code >= 300 && code < 400) {
            const QString vers = QString::fromUtf8(r->rawHeader("Location")).left(LongueurExtrait);
            return QStringLiteral("réponse HTTP %1 vers « %2 » : les redirections ne sont pas "
                                  "suivies")
                .arg(code)
                .arg(Outbox::cibleAffichee(vers));
        }
        const QString texte = QString::fromUtf8(*extrait).simplified().left(LongueurExtrait);
        return QStringLiteral("réponse HTTP %1").arg(code) +
               (texte.isEmpty() ? QString() : QStringLiteral(" : ") + texte);
    };
    // Once the status line is in, it decides: a 2xx is delivered, whatever
    // the body does after; anything else is a failure, with the start of
    // the body for the log.
    connect(reponse, &QNetworkReply::metaDataChanged, this, [reponse, statut, echec, conclure] {
        const int code = statut();
        if (code >= 200 && code < 300)
            conclure({});
        else if (code >= 300 && code < 400)
            conclure(echec(reponse));
    });
    connect(reponse, &QNetworkReply::readyRead, this, [reponse, extrait, statut, echec, conclure] {
        garderDebut(*extrait, reponse->readAll());
        if (extrait->size() >= LongueurExtrait && statut() > 0)
            conclure(echec(reponse));
    });
    // A whole time limit, not one between bytes: a hook that trickles its
    // status line is cut all the same.
    auto *limite = new QTimer(reponse);
    limite->setSingleShot(true);
    connect(limite, &QTimer::timeout, this, [this, reponse, statut, echec, conclure] {
        if (statut() > 0)
            conclure(echec(reponse));
        else
            conclure(QStringLiteral("pas de réponse en %1 s").arg(secondes(m_options.delai)));
    });
    limite->start(static_cast<int>(std::min<qint64>(m_options.delai, INT_MAX)));
    connect(reponse, &QNetworkReply::finished, this, [reponse, statut, echec, conclure] {
        const int code = statut();
        if (code >= 200 && code < 300)
            conclure({});
        else if (code > 0)
            conclure(echec(reponse));
        else
            conclure(QStringLiteral("envoi impossible (%1)").arg(reponse->errorString()));
    });
}

void Notifier::envoyerCourriel(const Notification &n)
{
    QByteArray message;
    message += "To: " + n.cible.toUtf8() + "\r\n";
    message += "Subject: " + enteteEncode(n.sujet) + "\r\n";
    message +=
        "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toLatin1() + "\r\n";
    message += "MIME-Version: 1.0\r\n";
    message += "Content-Type: text/plain; charset=utf-8\r\n";
    message += "Content-Transfer-Encoding: 8bit\r\n";
    message += "Auto-Submitted: auto-generated\r\n\r\n";
    message += n.corps.toUtf8().replace("\r\n", "\n").replace("\n", "\r\n");
    QStringList arguments{QStringLiteral("-oi"), QStringLiteral("--")};
    for (const QString &a : n.cible.split(u',', Qt::SkipEmptyParts))
        arguments << a.trimmed();
    auto *p = new QProcess;
    p->setProcessChannelMode(QProcess::MergedChannels);
    m_enCours.insert(n.id, p);
    // What it prints is read as it comes: the start is kept for the log,
    // the rest dropped, however much a broken sendmail writes.
    const auto sortie = std::make_shared<QByteArray>();
    connect(p, &QProcess::readyReadStandardOutput, this,
            [p, sortie] { garderDebut(*sortie, p->readAllStandardOutput()); });
    auto *limite = new QTimer(p);
    limite->setSingleShot(true);
    connect(limite, &QTimer::timeout, p, [p] {
        p->setProperty("tessivoDelai", true);
        p->kill();
    });
    const auto fini = [this, n, p](const QString &erreur) {
        if (!m_enCours.remove(n.id))
            return;
        p->disconnect(this);
        p->deleteLater();
        terminer(n, erreur);
    };
    connect(p, &QProcess::errorOccurred, this, [this, p, fini](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart)
            fini(
                QStringLiteral("%1 ne démarre pas (%2)").arg(m_options.sendmail, p->errorString()));
    });
    connect(p, &QProcess::finished, this,
            [this, p, fini, sortie](int code, QProcess::ExitStatus statut) {
                if (p->property("tessivoDelai").toBool())
                    return fini(QStringLiteral("%1 n'a pas fini en %2 s, arrêté")
                                    .arg(m_options.sendmail, secondes(m_options.delai)));
                if (statut == QProcess::NormalExit && code == 0)
                    return fini({});
                garderDebut(*sortie, p->readAllStandardOutput());
                const QString texte = QString::fromUtf8(*sortie).trimmed().left(LongueurExtrait);
                fini(QStringLiteral("%1 a échoué (code %2)%3")
                         .arg(m_options.sendmail)
                         .arg(statut == QProcess::NormalExit ? code : -1)
                         .arg(texte.isEmpty() ? QString() : QStringLiteral(" : ") + texte));
            });
    limite->start(static_cast<int>(std::min<qint64>(m_options.delai, INT_MAX)));
    p->start(m_options.sendmail, arguments);
    p->write(message);
    p->closeWriteChannel();
}

void Notifier::terminer(const Notification &n, const QString &erreur)
{
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    const QString cible = Outbox::cibleAffichee(n.cible);
    bool ok = false;
    if (erreur.isEmpty()) {
        ok = m_base.envois().livree(n.id, maintenant);
        ++m_livrees;
        Journal::info(
            QStringLiteral("notification %1 livrée (%2 → %3)").arg(n.id).arg(n.regle, cible));
    } else {
        ok = m_base.envois().echouee(n, erreur, maintenant, m_options.abandon);
        const bool morte = maintenant - n.du >= m_options.abandon;
        ++m_echecs;
        m_abandonnees += morte ? 1 : 0;
        // A hook's body or sendmail's words, as they came: one log line.
        const QString raison = Journal::surUneLigne(erreur);
        if (morte)
            Journal::erreur(QStringLiteral("notification %1 abandonnée (%2 → %3) : %4")
                                .arg(n.id)
                                .arg(n.regle, cible, raison));
        else
            Journal::avertissement(
                QStringLiteral("notification %1 non livrée (%2 → %3) : %4 ; nouvel essai dans %5 s")
                    .arg(n.id)
                    .arg(n.regle, cible, raison, secondes(Outbox::delaiReprise(n.essais + 1))));
    }
    if (!ok)
        Journal::erreur(QStringLiteral("notification %1 : état non enregistré : %2")
                            .arg(n.id)
                            .arg(m_base.base().derniereErreur()));
    // A place is free: the next due one goes now.
    QMetaObject::invokeMethod(this, &Notifier::envoyer, Qt::QueuedConnection);
}
