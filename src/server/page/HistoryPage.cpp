#include <server/page/HistoryPage.h>

#include <server/http/HttpConnection.h>
#include <server/storage/History.h>
#include <server/storage/Outbox.h>
#include <server/storage/ReceivedReport.h>
#include <server/storage/ShareSummaries.h>
#include <server/storage/TimeShares.h>

#include <common/Journal.h>

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QTimer>
#include <QUrlQuery>

#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

namespace {

QJsonValue json(std::optional<int> v)
{
    return v ? QJsonValue(*v) : QJsonValue();
}

QByteArray enJson(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

template<typename T> QJsonArray tableau(const QList<T> &valeurs)
{
    QJsonArray a;
    for (const T &v : valeurs)
        a.append(static_cast<double>(v));
    return a;
}

// The page's files, built into the program.
const QHash<QByteArray, QPair<QString, QByteArray>> &fichiers()
{
    static const QHash<QByteArray, QPair<QString, QByteArray>> liste{
        {"/", {QStringLiteral(":/page/index.html"), "text/html; charset=utf-8"}},
        {"/index.html", {QStringLiteral(":/page/index.html"), "text/html; charset=utf-8"}},
        {"/page.js", {QStringLiteral(":/page/page.js"), "text/javascript; charset=utf-8"}},
        {"/page.css", {QStringLiteral(":/page/page.css"), "text/css; charset=utf-8"}},
        {"/chart.min.js", {QStringLiteral(":/page/chart.min.js"), "text/javascript"}},
    };
    return liste;
}

// What a data request asks: a board (login) and a period [debut, fin) in
// ms, the last hour by default.
class Demande
{
public:
    explicit Demande(const HttpConnection *c)
        : m_query(QString::fromUtf8(c->lecteur().requete().requete()))
        , maintenant(QDateTime::currentMSecsSinceEpoch())
        , debut(nombre("debut", maintenant - 3600 * 1000))
        , fin(nombre("fin", maintenant + 60 * 1000))
        , login(texte("login"))
    {}

    QString texte(const char *nom) const
    {
        return m_query.queryItemValue(QString::fromLatin1(nom), QUrl::FullyDecoded);
    }

    qint64 nombre(const char *nom, qint64 defaut) const
    {
        bool ok = false;
        const qint64 n = texte(nom).toLongLong(&ok);
        return ok ? n : defaut;
    }

    // Whether debut and fin, when given, are whole numbers that make a
    // period within the instants a report can carry.
    bool periodeLue() const
    {
        for (const char *nom : {"debut", "fin"}) {
            bool ok = true;
            if (m_query.hasQueryItem(QString::fromLatin1(nom)))
                texte(nom).toLongLong(&ok);
            if (!ok)
                return false;
        }
        return debut >= History::instantMin && fin <= History::instantMax && debut <= fin;
    }

private:
    QUrlQuery m_query;

public:
    const qint64 maintenant;
    const qint64 debut;
    const qint64 fin;
    const QString login;
};

bool refuserPeriode(HttpConnection *c, const Demande &d)
{
    if (d.periodeLue())
        return false;
    c->repondre(400, HttpConnection::texteUtf8,
                "Période refusée : debut et fin sont des instants en ms, de l'an 1 à l'an "
                "9999, debut avant fin.");
    return true;
}

} // namespace

HistoryPage::HistoryPage(History &base, std::function<qsizetype()> exportsEnCours)
    : m_base(base)
    , m_exportsEnCours(std::move(exportsEnCours))
{}

void HistoryPage::ajouterA(Router &router,
                           const std::function<Router::Handler(Router::Handler)> &garde)
{
    using Methode = void (HistoryPage::*)(HttpConnection *);
    QList<QPair<QByteArray, Methode>> routes{
        {"/api/etat", &HistoryPage::etat},         {"/api/serie", &HistoryPage::serie},
        {"/api/rapports", &HistoryPage::rapports}, {"/api/evenements", &HistoryPage::evenements},
        {"/api/parts", &HistoryPage::parts},       {"/api/alertes", &HistoryPage::alertes},
        {"/export.csv", &HistoryPage::exporter},
    };
    for (auto it = fichiers().cbegin(); it != fichiers().cend(); ++it)
        routes.append({it.key(), &HistoryPage::fichier});
    for (const auto &[chemin, methode] : std::as_const(routes)) {
        const Router::Handler gardee =
            garde([this, methode](HttpConnection *c) { (this->*methode)(c); });
        router.ajouter("GET", chemin, gardee);
        router.ajouter("HEAD", chemin, gardee);
    }
}

void HistoryPage::fichier(HttpConnection *c)
{
    const auto &[nom, type] = fichiers().value(c->lecteur().requete().chemin());
    QFile f(nom);
    f.open(QIODevice::ReadOnly);
    // The page loads nothing from elsewhere, and says so to the browser.
    c->repondre(200, type, f.readAll(),
                "Content-Security-Policy: default-src 'self'; img-src 'self' data:\r\n"
                "X-Content-Type-Options: nosniff\r\n");
}

void HistoryPage::indisponible(HttpConnection *c)
{
    Journal::erreur(u"base indisponible : " + m_base.derniereErreur());
    c->repondre(503, HttpConnection::texteUtf8, "Base indisponible.");
}

void HistoryPage::etat(HttpConnection *c)
{
    const qint64 maintenant = QDateTime::currentMSecsSinceEpoch();
    const auto lesCartes = m_base.cartes();
    const auto dernier = lesCartes ? m_base.dernierId() : std::nullopt;
    if (!dernier)
        return indisponible(c);
    QJsonArray cartes;
    for (const Carte &carte : *lesCartes) {
        cartes.append(QJsonObject{
            {QStringLiteral("login"), carte.login},
            {QStringLiteral("id"), carte.id},
            {QStringLiteral("valdec"), json(carte.valdec)},
            {QStringLiteral("date"), carte.date},
            {QStringLiteral("instant"), carte.instant},
            {QStringLiteral("recu"), carte.recu},
            {QStringLiteral("numero"), carte.numero},
            {QStringLiteral("decalage"), decalageLocal(carte.instant)},
            {QStringLiteral("decalageRecu"), decalageLocal(carte.recu)},
            {QStringLiteral("muette"), carte.muette ? QJsonValue(*carte.muette) : QJsonValue()}});
    }
    // The page shows every time in the receiver's zone, where DATE is read.
    constexpr qint64 marge = 400LL * 86400 * 1000;
    c->repondre(
        200, "application/json",
        enJson({{QStringLiteral("cartes"), cartes},
                {QStringLiteral("dernier"), *dernier},
                {QStringLiteral("maintenant"), maintenant},
                {QStringLiteral("zone"), zoneLocale(maintenant - marge, maintenant + marge)}}));
}

void HistoryPage::serie(HttpConnection *c)
{
    const Demande d(c);
    if (refuserPeriode(c, d))
        return;
    const Serie s =
        m_base.serie(d.login, d.debut, d.fin, static_cast<int>(d.nombre("points", 1500)));
    if (!s.ok)
        return indisponible(c);
    // Where the board sent change reports, each report's own time and value
    // (and the one in force at the start), so that the timeline shows the
    // exact edges rather than buckets; only for a period of few reports.
    QJsonArray etats;
    if (s.rapports > 0 && s.rapports <= maxEtats) {
        const std::optional<bool> changements = m_base.aDesChangements(d.login, s.debut, s.fin);
        if (!changements)
            return indisponible(c);
        if (*changements) {
            const auto avant = m_base.derniers(d.login, History::instantMin, s.debut, 1);
            const auto ajouter = [&etats](const ReceivedReport &r) {
                etats.append(QJsonArray{static_cast<double>(r.instant), json(r.valdec),
                                        static_cast<double>(r.periode)});
            };
            if (!avant)
                return indisponible(c);
            for (const ReceivedReport &r : *avant)
                ajouter(r);
            if (!m_base.parcourir(d.login, s.debut, s.fin, ajouter))
                return indisponible(c);
        }
    }
    QJsonArray parts;
    for (const std::array<double, 8> &p : s.parts) {
        QJsonArray entrees;
        for (const double part : p)
            entrees.append(std::round(part * 1000) / 1000);
        parts.append(entrees);
    }
    c->repondre(200, "application/json",
                enJson({{QStringLiteral("debut"), s.debut},
                        {QStringLiteral("etats"), etats},
                        {QStringLiteral("fin"), s.fin},
                        {QStringLiteral("largeur"), s.largeur},
                        {QStringLiteral("rapports"), s.rapports},
                        {QStringLiteral("t"), tableau(s.temps)},
                        {QStringLiteral("min"), tableau(s.min)},
                        {QStringLiteral("max"), tableau(s.max)},
                        {QStringLiteral("on"), tableau(s.allumees)},
                        {QStringLiteral("part"), parts},
                        // Two days around: the page reads typed times near the ends.
                        {QStringLiteral("zone"),
                         zoneLocale(s.debut - 2 * 86400000LL, s.fin + 2 * 86400000LL)}}));
}

void HistoryPage::rapports(HttpConnection *c)
{
    const Demande d(c);
    if (refuserPeriode(c, d))
        return;
    const auto derniers =
        m_base.derniers(d.login, d.debut, d.fin, static_cast<int>(d.nombre("n", 20)));
    if (!derniers)
        return indisponible(c);
    QJsonArray lignes;
    for (const ReceivedReport &r : *derniers) {
        QJsonObject ligne{{QStringLiteral("numero"), r.numero},
                          {QStringLiteral("valdec"), json(r.valdec)},
                          {QStringLiteral("date"), r.date},
                          {QStringLiteral("periode"), r.periode},
                          {QStringLiteral("recu"), r.recu},
                          {QStringLiteral("adresse"), r.adresse},
                          {QStringLiteral("instant"), r.instant},
                          {QStringLiteral("decalage"), decalageLocal(r.instant)},
                          {QStringLiteral("decalageRecu"), decalageLocal(r.recu)}};
        // A change report: its count, and the offset its INSTANT was sent with.
        if (r.changement) {
            ligne.insert(QStringLiteral("changement"), *r.changement);
            ligne.insert(QStringLiteral("decalageInstant"), json(r.decalageInstant));
        }
        lignes.append(ligne);
    }
    c->repondre(200, "application/json", enJson({{QStringLiteral("rapports"), lignes}}));
}

void HistoryPage::evenements(HttpConnection *c)
{
    const Demande d(c);
    if (refuserPeriode(c, d))
        return;
    const auto liste =
        m_base.evenements(d.login, d.debut, d.fin, static_cast<int>(d.nombre("n", 50)));
    if (!liste)
        return indisponible(c);
    QJsonArray lignes;
    for (const Evenement &e : *liste) {
        const ReceivedReport &r = e.rapport;
        lignes.append(QJsonObject{{QStringLiteral("numero"), r.numero},
                                  {QStringLiteral("valdec"), json(r.valdec)},
                                  {QStringLiteral("avant"), json(e.avant)},
                                  {QStringLiteral("changement"), r.changement.value_or(1)},
                                  {QStringLiteral("instant"), r.instant},
                                  {QStringLiteral("decalage"), decalageLocal(r.instant)}});
    }
    c->repondre(200, "application/json", enJson({{QStringLiteral("evenements"), lignes}}));
}

// A long period's shares of time ON being computed, piece by piece.
struct PartsEnCours
{
    Serie decoupe;
    QString login;
    TimeShares parts;
    Curseur curseur;
    qint64 rapports = 0;
};

void HistoryPage::parts(HttpConnection *c)
{
    const Demande d(c);
    if (refuserPeriode(c, d))
        return;
    // The buckets of /api/serie for the same period and points, so that the
    // page lays one answer over the other.
    const Serie decoupe =
        History::decoupage(d.debut, d.fin, static_cast<int>(d.nombre("points", 1500)));
    // Buckets of whole hours or days: the shares kept as reports arrive,
    // whatever the period holds.
    if (decoupe.pas >= ShareSummaries::pasParts[0]) {
        qint64 rapports = 0;
        const auto intervalles = m_base.partsResumees(d.login, decoupe, rapports);
        if (!intervalles)
            return indisponible(c);
        return repondreParts(c, decoupe, rapports, *intervalles);
    }
    auto calcul = std::make_shared<PartsEnCours>(PartsEnCours{
        decoupe, d.login, TimeShares(decoupe.debut, decoupe.fin, decoupe.origine, decoupe.largeur),
        Curseur{decoupe.debut, -1}});
    // The report in force at the start counts from there.
    const auto avant = m_base.derniers(d.login, History::instantMin, decoupe.debut, 1);
    if (!avant)
        return indisponible(c);
    for (const ReceivedReport &r : *avant)
        calcul->parts.ajouter(r.instant, r.valdec, r.periode);
    avancerParts(c, calcul);
}

void HistoryPage::avancerParts(HttpConnection *c, const std::shared_ptr<PartsEnCours> &calcul)
{
    const auto lignes =
        m_base.suite(calcul->login, calcul->decoupe.fin, calcul->curseur, rapportsParMorceauParts);
    if (!lignes)
        return indisponible(c);
    for (const ReceivedReport &r : *lignes)
        calcul->parts.ajouter(r.instant, r.valdec, r.periode);
    calcul->rapports += lignes->size();
    if (lignes->size() == rapportsParMorceauParts) {
        // The timer is the connection's: a client gone stops the work.
        QTimer::singleShot(0, c, [this, c, calcul] { avancerParts(c, calcul); });
        return;
    }
    calcul->parts.terminer();
    repondreParts(c, calcul->decoupe, calcul->rapports, calcul->parts.intervalles());
}

void HistoryPage::repondreParts(HttpConnection *c, const Serie &s, qint64 rapports,
                                const QList<TimeShares::Intervalle> &intervalles)
{
    QJsonArray temps;
    QJsonArray parts;
    for (const TimeShares::Intervalle &i : intervalles) {
        temps.append(static_cast<double>(i.debut));
        QJsonArray entrees;
        for (const double part : i.parts)
            entrees.append(std::round(part * 1000) / 1000);
        parts.append(entrees);
    }
    c->repondre(200, "application/json",
                enJson({{QStringLiteral("debut"), s.debut},
                        {QStringLiteral("fin"), s.fin},
                        {QStringLiteral("origine"), s.origine},
                        {QStringLiteral("largeur"), s.largeur},
                        {QStringLiteral("rapports"), rapports},
                        {QStringLiteral("t"), temps},
                        {QStringLiteral("part"), parts}}));
}

void HistoryPage::exporter(HttpConnection *c)
{
    const Demande d(c);
    if (refuserPeriode(c, d))
        return;
    const QString login = d.login;
    const qint64 fin = d.fin;
    const qsizetype enCours = m_exportsEnCours();
    // A HEAD sends no rows and takes no place. A refusal is not logged: a
    // client that asks again and again would fill the log.
    if (enCours >= maxExports && c->lecteur().requete().methode != "HEAD") {
        c->repondre(429, HttpConnection::texteUtf8,
                    QStringLiteral("Trop d'exports en cours (%1 au plus) : réessayez dans un "
                                   "moment.")
                        .arg(maxExports)
                        .toUtf8(),
                    "Retry-After: 5\r\n");
        return;
    }
    // Keyset pieces: each query picks up after the last row sent, so that a
    // reader that takes an hour holds neither the base nor memory meanwhile.
    struct Etat
    {
        Curseur curseur;
        bool fini = false;
    };
    auto etat = std::make_shared<Etat>(Etat{{d.debut, -1}});
    HttpConnection::Suite suite = [this, login, fin, etat]() -> std::optional<QByteArray> {
        if (etat->fini)
            return QByteArray();
        const auto lignes = m_base.suite(login, fin, etat->curseur, lignesParMorceau);
        if (!lignes) {
            Journal::erreur(u"export interrompu, base indisponible : " + m_base.derniereErreur());
            return std::nullopt;
        }
        etat->fini = lignes->size() < lignesParMorceau;
        QByteArray csv;
        for (const ReceivedReport &r : *lignes) {
            csv += r.ligneCsv().toUtf8() + ';' +
                   QDateTime::fromMSecsSinceEpoch(r.recu, Qt::UTC)
                       .toString(Qt::ISODateWithMs)
                       .toUtf8() +
                   ';' + r.adresse.toUtf8() + ';' +
                   (r.changement ? QByteArray::number(*r.changement) : QByteArray()) + ';' +
                   r.instantIso().toUtf8() + '\n';
        }
        return csv;
    };
    // The first piece before the status: a base that fails at once is
    // answered 503, not an empty 200.
    const std::optional<QByteArray> premier = suite();
    if (!premier) {
        c->repondre(503, HttpConnection::texteUtf8, "Base indisponible.");
        return;
    }
    c->diffuser("text/csv; charset=utf-8",
                "Content-Disposition: attachment; filename=\"tessivo.csv\"\r\n",
                "NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;INSTANT\n" + *premier,
                std::move(suite));
}

namespace {

QJsonObject notificationJson(const Notification &n)
{
    return {{QStringLiteral("id"), n.id},
            {QStringLiteral("evenement"), n.evenement},
            {QStringLiteral("login"), n.login},
            {QStringLiteral("regle"), n.regle},
            {QStringLiteral("canal"), n.canal},
            {QStringLiteral("cible"), Outbox::cibleAffichee(n.cible)},
            {QStringLiteral("masque"), n.masque},
            {QStringLiteral("bit"), n.bit},
            {QStringLiteral("etat"), n.etat},
            {QStringLiteral("essais"), n.essais},
            {QStringLiteral("du"), n.du},
            {QStringLiteral("prochain"), n.prochain},
            {QStringLiteral("fin"), n.fin},
            {QStringLiteral("erreur"), n.erreur}};
}

} // namespace

// The server's own events of every board, newest first, each with its
// notifications and their delivery state, and the dead letters.
void HistoryPage::alertes(HttpConnection *c)
{
    const Demande d(c);
    const auto journal = m_base.journal(static_cast<int>(d.nombre("n", 50)));
    const auto mortes = journal ? m_base.mortes(50) : std::nullopt;
    if (!mortes)
        return indisponible(c);
    QJsonArray evenements;
    for (const auto &[e, notifications] : *journal) {
        QJsonArray liste;
        for (const Notification &n : notifications)
            liste.append(notificationJson(n));
        evenements.append(QJsonObject{{QStringLiteral("id"), e.id},
                                      {QStringLiteral("login"), e.login},
                                      {QStringLiteral("genre"), e.genre},
                                      {QStringLiteral("instant"), e.instant},
                                      {QStringLiteral("enregistre"), e.enregistre},
                                      {QStringLiteral("valeur"), json(e.valeur)},
                                      {QStringLiteral("avant"), json(e.avant)},
                                      {QStringLiteral("dernierRecu"), e.dernierRecu},
                                      {QStringLiteral("adresse"), e.adresse},
                                      {QStringLiteral("notifications"), liste}});
    }
    QJsonArray abandonnees;
    for (const Notification &n : *mortes)
        abandonnees.append(notificationJson(n));
    c->repondre(200, "application/json",
                enJson({{QStringLiteral("evenements"), evenements},
                        {QStringLiteral("mortes"), abandonnees}}));
}
