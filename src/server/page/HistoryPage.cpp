#include <server/page/HistoryPage.h>

#include <server/http/HttpConnection.h>
#include <server/page/Metrics.h>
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
#include <QPointer>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

namespace {

QJsonValue json(std::optional<int> v)
{
    return v ? QJsonValue(*v) : QJsonValue();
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
        {"/compteurs.js",
         {QStringLiteral(":/page/compteurs.js"), "text/javascript; charset=utf-8"}},
        {"/compteurs.css", {QStringLiteral(":/page/compteurs.css"), "text/css; charset=utf-8"}},
        {"/chart.min.js", {QStringLiteral(":/page/chart.min.js"), "text/javascript"}},
    };
    return liste;
}

// What a data request asks: a board (login) and a period [debut, fin) in
// ms, the last hour by default.
class Demande
{
public:
    explicit Demande(const HttpRequest &req)
        : m_query(QString::fromUtf8(req.requete()))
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

using Reponse = HistoryPage::Reponse;

Reponse texte(int code, const QByteArray &corps, const QByteArray &entetes = {})
{
    return {code, HttpConnection::texteUtf8, corps, entetes};
}

Reponse enJson(const QJsonObject &o)
{
    return {200, "application/json", QJsonDocument(o).toJson(QJsonDocument::Compact), {}};
}

Reponse indisponible(const QString &raison)
{
    Journal::erreur(u"base indisponible : " + raison);
    return texte(503, "Base indisponible.");
}

Reponse indisponible(const History &b)
{
    return indisponible(b.derniereErreur());
}

std::optional<Reponse> refuserPeriode(const Demande &d)
{
    if (d.periodeLue())
        return std::nullopt;
    return texte(400, "Période refusée : debut et fin sont des instants en ms, de l'an 1 à l'an "
                      "9999, debut avant fin.");
}

// A board's counts of its last report, those it sends: "impulsions" and
// "marche", each 8 numbers (D0 first), null for an input without one.
void ajouterCompteurs(QJsonObject &carte, const CounterIncreases::Valeurs &impulsions,
                      const CounterIncreases::Valeurs &marche)
{
    const auto present = [](const std::optional<qint64> &v) { return v.has_value(); };
    if (std::none_of(impulsions.cbegin(), impulsions.cend(), present) &&
        std::none_of(marche.cbegin(), marche.cend(), present))
        return;
    for (const auto &[nom, valeurs] : {std::pair{QStringLiteral("impulsions"), &impulsions},
                                       std::pair{QStringLiteral("marche"), &marche}}) {
        QJsonArray a;
        for (const std::optional<qint64> &v : *valeurs)
            a.append(v ? QJsonValue(static_cast<double>(*v)) : QJsonValue());
        carte.insert(nom, a);
    }
}

// Beyond this gap between a board's last report's date and its arrival,
// its dates are off (the page says so): a sender's clock or zone.
constexpr qint64 ecartNotable = 5 * 60 * 1000;

QJsonObject carteJson(const Carte &carte)
{
    QJsonObject o{
        {QStringLiteral("login"), carte.login},
        {QStringLiteral("id"), carte.id},
        {QStringLiteral("valdec"), json(carte.valdec)},
        {QStringLiteral("date"), carte.date},
        {QStringLiteral("instant"), carte.instant},
        {QStringLiteral("recu"), carte.recu},
        {QStringLiteral("numero"), carte.numero},
        {QStringLiteral("decalage"), decalageLocal(carte.instant)},
        {QStringLiteral("decalageRecu"), decalageLocal(carte.recu)},
        {QStringLiteral("arrivee"), carte.arrivee},
        {QStringLiteral("decalageArrivee"), decalageLocal(carte.arrivee)},
        {QStringLiteral("ecart"), carte.ecart},
        {QStringLiteral("muette"), carte.muette ? QJsonValue(*carte.muette) : QJsonValue()},
        {QStringLiteral("rapports"), carte.rapports}};
    ajouterCompteurs(o, carte.impulsions, carte.marche);
    return o;
}

// The boards' state. Without n, every board by login (what scripts
// read). With n, a page of them for a fleet: those whose login holds q,
// in a state (muette, vivante, decalee), silent first then by login, the
// page-th page of n; the counts per state of those q finds, and a figure
// that changes whenever one of them falls silent or answers again.
Reponse etat(WorkerPool::Poste &, History &base, const HttpRequest &req)
{
    const Demande d(req);
    const qint64 maintenant = d.maintenant;
    const auto lesCartes = base.cartes();
    const auto dernier = lesCartes ? base.dernierId() : std::nullopt;
    if (!dernier)
        return indisponible(base);
    const qint64 n = d.nombre("n", 0);
    const QString cherche = d.texte("q").trimmed();
    const QString voulu = d.texte("etat");
    const auto decalee = [](const Carte &c) { return std::abs(c.ecart) >= ecartNotable; };
    QList<const Carte *> trouvees;
    qint64 toutes = 0;
    qint64 muettes = 0;
    qint64 decalees = 0;
    // Changes when a board falls silent or answers again, without a report
    // stored: the page redraws its cards then.
    quint64 silences = 0;
    for (const Carte &c : *lesCartes) {
        if (!cherche.isEmpty() && !c.login.contains(cherche, Qt::CaseInsensitive))
            continue;
        ++toutes;
        muettes += c.muette.has_value();
        decalees += decalee(c);
        if (c.muette)
            silences = silences * 31 + static_cast<quint64>(*c.muette);
        if ((voulu == u"muette" && !c.muette) || (voulu == u"vivante" && c.muette) ||
            (voulu == u"decalee" && !decalee(c)))
            continue;
        trouvees << &c;
    }
    if (n > 0)
        std::stable_sort(trouvees.begin(), trouvees.end(), [](const Carte *a, const Carte *b) {
            return a->muette.has_value() > b->muette.has_value();
        });
    const qint64 trouve = trouvees.size();
    const qint64 parPage = n > 0 ? qMin<qint64>(n, 1000) : qMax<qint64>(1, trouve);
    const qint64 pages = qMax<qint64>(1, (trouve + parPage - 1) / parPage);
    const qint64 page = qBound<qint64>(0, d.nombre("page", 0), pages - 1);
    QJsonArray cartes;
    for (qint64 i = page * parPage; i < qMin(trouve, (page + 1) * parPage); ++i)
        cartes.append(carteJson(*trouvees[i]));
    // The page shows every time in the receiver's zone, where DATE is read.
    constexpr qint64 marge = 400LL * 86400 * 1000;
    QJsonObject o{{QStringLiteral("cartes"), cartes},
                  {QStringLiteral("dernier"), *dernier},
                  {QStringLiteral("maintenant"), maintenant},
                  {QStringLiteral("zone"), zoneLocale(maintenant - marge, maintenant + marge)}};
    if (n > 0) {
        o.insert(QStringLiteral("page"), page);
        o.insert(QStringLiteral("pages"), pages);
        o.insert(QStringLiteral("total"), trouve);
        o.insert(QStringLiteral("silences"), QString::number(silences));
        o.insert(QStringLiteral("compte"),
                 QJsonObject{{QStringLiteral("toutes"), toutes},
                             {QStringLiteral("muettes"), muettes},
                             {QStringLiteral("vivantes"), toutes - muettes},
                             {QStringLiteral("decalees"), decalees}});
    }
    return enJson(o);
}

Reponse serie(WorkerPool::Poste &, History &base, const HttpRequest &req)
{
    const Demande d(req);
    if (const auto refus = refuserPeriode(d))
        return *refus;
    const Serie s = base.serie(d.login, d.debut, d.fin, static_cast<int>(d.nombre("points", 1500)));
    if (!s.ok)
        return indisponible(base);
    // Where the board sent change reports, each report's own time and value
    // (and the one in force at the start), so that the timeline shows the
    // exact edges rather than buckets; only for a period of few reports.
    QJsonArray etats;
    if (s.rapports > 0 && s.rapports <= HistoryPage::maxEtats) {
        const std::optional<bool> changements = base.aDesChangements(d.login, s.debut, s.fin);
        if (!changements)
            return indisponible(base);
        if (*changements) {
            const auto avant = base.derniers(d.login, History::instantMin, s.debut, 1);
            const auto ajouter = [&etats](const ReceivedReport &r) {
                etats.append(QJsonArray{static_cast<double>(r.instant), json(r.valdec),
                                        static_cast<double>(r.periode)});
            };
            if (!avant)
                return indisponible(base);
            for (const ReceivedReport &r : *avant)
                ajouter(r);
            if (!base.parcourir(d.login, s.debut, s.fin, ajouter))
                return indisponible(base);
        }
    }
    QJsonArray parts;
    for (const std::array<double, 8> &p : s.parts) {
        QJsonArray entrees;
        for (const double part : p)
            entrees.append(std::round(part * 1000) / 1000);
        parts.append(entrees);
    }
    return enJson(
        {{QStringLiteral("debut"), s.debut},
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
         {QStringLiteral("zone"), zoneLocale(s.debut - 2 * 86400000LL, s.fin + 2 * 86400000LL)}});
}

Reponse rapports(WorkerPool::Poste &, History &base, const HttpRequest &req)
{
    const Demande d(req);
    if (const auto refus = refuserPeriode(d))
        return *refus;
    const auto derniers =
        base.derniers(d.login, d.debut, d.fin, static_cast<int>(d.nombre("n", 20)));
    if (!derniers)
        return indisponible(base);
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
    return enJson({{QStringLiteral("rapports"), lignes}});
}

Reponse evenements(WorkerPool::Poste &, History &base, const HttpRequest &req)
{
    const Demande d(req);
    if (const auto refus = refuserPeriode(d))
        return *refus;
    const auto liste =
        base.evenements(d.login, d.debut, d.fin, static_cast<int>(d.nombre("n", 50)));
    if (!liste)
        return indisponible(base);
    QJsonArray lignes;
    for (const Evenement &e : *liste) {
        const ReceivedReport &r = e.rapport;
        lignes.append(QJsonObject{{QStringLiteral("numero"), r.numero},
                                  {QStringLiteral("valdec"), json(r.valdec)},
                                  {QStringLiteral("avant"), json(e.avant)},
                                  {QStringLiteral("changement"), r.changement.value_or(1)},
                                  // A change report's time is its own, to the ms;
                                  // a periodic report's is its DATE, whole seconds.
                                  {QStringLiteral("exact"), r.changement.has_value()},
                                  {QStringLiteral("instant"), r.instant},
                                  {QStringLiteral("decalage"), decalageLocal(r.instant)}});
    }
    return enJson({{QStringLiteral("evenements"), lignes}});
}

// How much a board's counters grew per hour ("heure"), day ("jour", the
// default) or month ("mois") of the receiver's zone over a period: per
// bucket (its start in t) the increase of each input's IMPULSIONS_Dn and
// MARCHE_Dn, and which inputs the board sent counts for.
Reponse compteurs(WorkerPool::Poste &, History &base, const HttpRequest &req)
{
    const Demande d(req);
    if (const auto refus = refuserPeriode(d))
        return *refus;
    const QString nomPas = d.texte("pas").isEmpty() ? QStringLiteral("jour") : d.texte("pas");
    const QHash<QString, CounterIncreases::Pas> pas{
        {QStringLiteral("heure"), CounterIncreases::Pas::Heure},
        {QStringLiteral("jour"), CounterIncreases::Pas::Jour},
        {QStringLiteral("mois"), CounterIncreases::Pas::Mois}};
    if (!pas.contains(nomPas))
        return texte(400, "Pas refusé : heure, jour ou mois.");
    std::optional<CounterIncreases> calcul =
        CounterIncreases::couper(d.debut, d.fin, pas.value(nomPas));
    if (!calcul)
        return texte(400, QStringLiteral("Période trop longue pour ce pas (%1 barres au plus) : "
                                         "choisissez un pas plus long.")
                              .arg(CounterIncreases::maxSeaux)
                              .toUtf8());
    calcul = base.accroissements(d.login, std::move(*calcul));
    if (!calcul)
        return indisponible(base);
    QJsonArray impulsions, marche, entreesImpulsions, entreesMarche;
    for (const auto &seau : calcul->accroissements()) {
        QJsonArray i, m;
        for (int b = 0; b < 8; ++b) {
            i.append(static_cast<double>(seau[b]));
            m.append(static_cast<double>(seau[8 + b]));
        }
        impulsions.append(i);
        marche.append(m);
    }
    for (int b = 0; b < 8; ++b) {
        if (calcul->presents()[b])
            entreesImpulsions.append(b);
        if (calcul->presents()[8 + b])
            entreesMarche.append(b);
    }
    const qint64 debut = calcul->debuts().isEmpty() ? d.debut : calcul->debuts().constFirst();
    return enJson(
        {{QStringLiteral("pas"), nomPas},
         {QStringLiteral("t"), tableau(calcul->debuts())},
         {QStringLiteral("impulsions"), impulsions},
         {QStringLiteral("marche"), marche},
         {QStringLiteral("entrees"), QJsonObject{{QStringLiteral("impulsions"), entreesImpulsions},
                                                 {QStringLiteral("marche"), entreesMarche}}},
         {QStringLiteral("zone"), zoneLocale(debut, d.fin)}});
}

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

// The server's own events of every board, newest first, each with its
// notifications and their delivery state, and the dead letters.
Reponse alertes(WorkerPool::Poste &, History &base, const HttpRequest &req)
{
    const Demande d(req);
    History::FiltreJournal filtre;
    filtre.login = d.login;
    filtre.genre = d.texte("genre");
    filtre.etat = d.texte("etat");
    filtre.notifiees = d.texte("notifiees") == u"1";
    filtre.avant = d.nombre("avant", filtre.avant);
    filtre.n = static_cast<int>(d.nombre("n", 50));
    const auto journal = base.journal(filtre);
    const auto mortes = journal ? base.mortes(50) : std::nullopt;
    if (!mortes)
        return indisponible(base);
    QJsonArray evenements;
    for (const auto &[e, notifications] : *journal) {
        QJsonArray liste;
        for (const Notification &n : notifications)
            liste.append(notificationJson(n));
        evenements.append(
            QJsonObject{{QStringLiteral("id"), e.id},
                        {QStringLiteral("login"), e.login},
                        {QStringLiteral("genre"), e.genre},
                        {QStringLiteral("instant"), e.instant},
                        {QStringLiteral("exact"), e.exact || e.genre != u"changement"},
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
    return enJson(
        {{QStringLiteral("evenements"), evenements}, {QStringLiteral("mortes"), abandonnees}});
}

// Where an export has got to. Keyset pieces: each query picks up after the
// last row sent, so that a reader that takes an hour holds neither the base
// nor memory meanwhile. Used by one worker at a time, a piece after the
// other.
struct Export
{
    QString login;
    qint64 fin = 0;
    Curseur curseur;
    bool fini = false;
};

// The export's next piece; empty at its end, nullopt when the base fails.
std::optional<QByteArray> morceauExport(WorkerPool::Poste &poste, Export &e)
{
    if (e.fini)
        return QByteArray();
    History *base = poste.historique();
    const auto lignes =
        base ? base->suite(e.login, e.fin, e.curseur, HistoryPage::lignesParMorceau) : std::nullopt;
    if (!lignes) {
        poste.oublier();
        Journal::erreur(u"export interrompu, base indisponible : " + poste.erreur());
        return std::nullopt;
    }
    e.fini = lignes->size() < HistoryPage::lignesParMorceau;
    QByteArray csv;
    for (const ReceivedReport &r : *lignes) {
        csv +=
            r.ligneCsv().toUtf8() + ';' +
            QDateTime::fromMSecsSinceEpoch(r.recu, Qt::UTC).toString(Qt::ISODateWithMs).toUtf8() +
            ';' + r.adresse.toUtf8() + ';' +
            (r.changement ? QByteArray::number(*r.changement) : QByteArray()) + ';' +
            r.instantIso().toUtf8();
        // The counters after the columns of old, so that a reader of those
        // still finds them where they were.
        for (const auto *valeurs : {&r.impulsions, &r.marche}) {
            for (const std::optional<qint64> &v : *valeurs)
                csv += ';' + (v ? QByteArray::number(*v) : QByteArray());
        }
        csv += '\n';
    }
    return csv;
}

QByteArray enteteExport()
{
    QByteArray entete = "NUMERO;VALDEC;DATE;UPDATE;LOGIN;RECU;ADRESSE;CHANGEMENT;INSTANT";
    for (const char *nom : {";IMPULSIONS_D", ";MARCHE_D"}) {
        for (int b = 0; b < 8; ++b)
            entete += nom + QByteArray::number(b);
    }
    return entete + '\n';
}

// The shares of time ON over a long period, a piece of reports at a time,
// each piece a job of its own on the workers: a long history holds a
// worker no longer than another reader's piece.
Reponse echec(WorkerPool::Poste &poste)
{
    poste.oublier();
    return indisponible(poste.erreur());
}

} // namespace

struct PartsEnCours
{
    QString login;
    Serie decoupe;
    TimeShares calcul;
    Curseur curseur;
    qint64 rapports = 0;
    bool debute = false;
};

namespace {

// The next piece: the answer once the period is read, nullopt while some
// of it is left.
Reponse reponseParts(const Serie &s, qint64 rapports,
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
    return enJson({{QStringLiteral("debut"), s.debut},
                   {QStringLiteral("fin"), s.fin},
                   {QStringLiteral("origine"), s.origine},
                   {QStringLiteral("largeur"), s.largeur},
                   {QStringLiteral("rapports"), rapports},
                   {QStringLiteral("t"), temps},
                   {QStringLiteral("part"), parts}});
}

std::optional<Reponse> morceauParts(WorkerPool::Poste &poste, PartsEnCours &p)
{
    History *base = poste.historique();
    if (!base)
        return indisponible(poste.erreur());
    // Buckets of whole hours or days: the shares kept as reports arrive,
    // read in one job whatever the period holds.
    if (p.decoupe.pas >= ShareSummaries::pasParts[0]) {
        qint64 rapports = 0;
        const auto intervalles = base->partsResumees(p.login, p.decoupe, rapports);
        if (!intervalles)
            return echec(poste);
        return reponseParts(p.decoupe, rapports, *intervalles);
    }
    if (!p.debute) {
        // The report in force at the start counts from there.
        const auto avant = base->derniers(p.login, History::instantMin, p.decoupe.debut, 1);
        if (!avant)
            return echec(poste);
        for (const ReceivedReport &r : *avant)
            p.calcul.ajouter(r.instant, r.valdec, r.periode);
        p.debute = true;
    }
    const auto lignes =
        base->suite(p.login, p.decoupe.fin, p.curseur, HistoryPage::rapportsParMorceauParts);
    if (!lignes)
        return echec(poste);
    // Counted as the kept shares count them: the reports that have a value,
    // so that a period says the same whichever way it is read.
    for (const ReceivedReport &r : *lignes) {
        p.calcul.ajouter(r.instant, r.valdec, r.periode);
        p.rapports += r.valdec.has_value();
    }
    if (lignes->size() == HistoryPage::rapportsParMorceauParts)
        return std::nullopt;
    p.calcul.terminer();
    return reponseParts(p.decoupe, p.rapports, p.calcul.intervalles());
}

} // namespace

HistoryPage::HistoryPage(WorkerPool &travail)
    : m_travail(travail)
{}

void HistoryPage::ajouterA(Router &router,
                           const std::function<Router::Handler(Router::Handler)> &garde)
{
    QList<QPair<QByteArray, Router::Handler>> routes;
    const QList<QPair<QByteArray, Lecture>> lectures{
        {"/api/etat", &etat},         {"/api/serie", &serie},
        {"/api/rapports", &rapports}, {"/api/evenements", &evenements},
        {"/api/alertes", &alertes},   {"/api/compteurs", &compteurs},
    };
    for (const auto &[chemin, lecture] : lectures)
        routes.append({chemin, [this, lecture](HttpConnection *c) { lire(c, lecture); }});
    routes.append({"/metrics", [this](HttpConnection *c) { metriques(c); }});
    routes.append({"/api/parts", [this](HttpConnection *c) { parts(c); }});
    routes.append({"/export.csv", [this](HttpConnection *c) { exporter(c); }});
    for (auto it = fichiers().cbegin(); it != fichiers().cend(); ++it)
        routes.append({it.key(), [](HttpConnection *c) { fichier(c); }});
    for (const auto &[chemin, handler] : std::as_const(routes)) {
        const Router::Handler gardee = garde(handler);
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

void HistoryPage::lire(HttpConnection *c, Lecture lecture)
{
    const QPointer<HttpConnection> connexion(c);
    m_travail.lancer<Reponse>(
        WorkerPool::Voie::Donnees, c->partie(),
        [lecture, req = c->lecteur().requete()](WorkerPool::Poste &poste) {
            History *base = poste.historique();
            if (!base)
                return indisponible(poste.erreur());
            Reponse r = lecture(poste, *base, req);
            // A connection that failed is opened again for the next read.
            if (r.code == 503)
                poste.oublier();
            return r;
        },
        [connexion](const Reponse &r) {
            if (connexion)
                connexion->repondre(r.code, r.type, r.corps, r.entetes);
        });
}

void HistoryPage::metriques(HttpConnection *c)
{
    // The tallies as they stand now, taken on the loop that keeps them;
    // the boards are read on a worker.
    const ServerTallies compte = m_releve ? m_releve() : ServerTallies();
    const QPointer<HttpConnection> connexion(c);
    m_travail.lancer<Reponse>(
        WorkerPool::Voie::Donnees, c->partie(),
        [compte](WorkerPool::Poste &poste) {
            History *base = poste.historique();
            const auto cartes = base ? base->cartes() : std::nullopt;
            if (!cartes) {
                const QString raison = base ? base->derniereErreur() : poste.erreur();
                poste.oublier();
                return indisponible(raison);
            }
            return Reponse{200, Metrics::type, Metrics::rendre(*cartes, compte), {}};
        },
        [connexion](const Reponse &r) {
            if (connexion)
                connexion->repondre(r.code, r.type, r.corps, r.entetes);
        });
}

void HistoryPage::parts(HttpConnection *c)
{
    const Demande d(c->lecteur().requete());
    if (const auto refus = refuserPeriode(d))
        return c->repondre(refus->code, refus->type, refus->corps);
    // The buckets of /api/serie for the same period and points, so that the
    // page lays one answer over the other.
    const Serie s = History::decoupage(d.debut, d.fin, static_cast<int>(d.nombre("points", 1500)));
    avancerParts(c, std::make_shared<PartsEnCours>(
                        PartsEnCours{d.login, s, TimeShares(s.debut, s.fin, s.origine, s.largeur),
                                     Curseur{s.debut, -1}}));
}

// One piece on a worker, then the next is asked for again, behind the
// work that came meanwhile.
void HistoryPage::avancerParts(HttpConnection *c, const std::shared_ptr<PartsEnCours> &etat)
{
    const QPointer<HttpConnection> connexion(c);
    m_travail.lancer<std::optional<Reponse>>(
        WorkerPool::Voie::Donnees, c->partie(),
        [etat](WorkerPool::Poste &poste) { return morceauParts(poste, *etat); },
        [this, connexion, etat](const std::optional<Reponse> &r) {
            if (!connexion)
                return;
            if (r)
                connexion->repondre(r->code, r->type, r->corps, r->entetes);
            else
                avancerParts(connexion, etat);
        });
}

void HistoryPage::exporter(HttpConnection *c)
{
    const HttpRequest &req = c->lecteur().requete();
    const Demande d(req);
    if (const auto refus = refuserPeriode(d))
        return c->repondre(refus->code, refus->type, refus->corps);
    // A HEAD sends no rows and takes no place. A refusal is not logged: a
    // client that asks again and again would fill the log.
    if (req.methode != "HEAD") {
        if (*m_exports >= maxExports) {
            c->repondre(429, HttpConnection::texteUtf8,
                        QStringLiteral("Trop d'exports en cours (%1 au plus) : réessayez dans un "
                                       "moment.")
                            .arg(maxExports)
                            .toUtf8(),
                        "Retry-After: 5\r\n");
            return;
        }
        // The place is held until the connection ends, however it ends.
        ++*m_exports;
        QObject::connect(c, &QObject::destroyed, [exports = m_exports] { --*exports; });
    }
    const auto etat = std::make_shared<Export>(Export{d.login, d.fin, {d.debut, -1}});
    const QPointer<HttpConnection> connexion(c);
    // The first piece before the status: a base that fails at once is
    // answered 503, not an empty 200.
    m_travail.lancer<std::optional<QByteArray>>(
        WorkerPool::Voie::Morceaux, c->partie(),
        [etat](WorkerPool::Poste &poste) { return morceauExport(poste, *etat); },
        [this, connexion, etat](const std::optional<QByteArray> &premier) {
            if (!connexion)
                return;
            if (!premier)
                return connexion->repondre(503, HttpConnection::texteUtf8, "Base indisponible.");
            connexion->diffuser(
                "text/csv; charset=utf-8",
                "Content-Disposition: attachment; filename=\"tessivo.csv\"\r\n",
                enteteExport() + *premier, [this, connexion, etat] {
                    // Each next piece is made on a worker too, once the client
                    // has read most of the last: a slow reader holds no
                    // worker while it reads.
                    m_travail.lancer<std::optional<QByteArray>>(
                        WorkerPool::Voie::Morceaux, connexion->partie(),
                        [etat](WorkerPool::Poste &poste) { return morceauExport(poste, *etat); },
                        [connexion](const std::optional<QByteArray> &piece) {
                            if (connexion)
                                connexion->morceau(piece);
                        });
                });
        });
}
