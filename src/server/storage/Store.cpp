#include <server/storage/Store.h>

#include <server/storage/Migrations.h>
#include <server/storage/MonthPartitions.h>

#include <QDateTime>

Store::Store(std::unique_ptr<Database> base)
    : m_base(std::move(base))
    , m_evenements(*m_base)
    , m_rapports(*m_base, m_evenements)
    , m_historique(*m_base)
    , m_envois(*m_base)
{}

std::unique_ptr<Store> Store::ouvrir(const QString &adresse, QString &erreur)
{
    std::unique_ptr<Database> base = Database::ouvrir(adresse, erreur);
    if (!base)
        return nullptr;
    if (!Migrations::migrer(*base) || !Migrations::verifier(*base)) {
        erreur = base->derniereErreur();
        return nullptr;
    }
    std::unique_ptr<Store> store(new Store(std::move(base)));
    // The months this one and the next ones are for: before any report.
    if (!store->entretenir(QDateTime::currentMSecsSinceEpoch(), std::nullopt)) {
        erreur = store->base().derniereErreur();
        return nullptr;
    }
    return store;
}

std::optional<QStringList> Store::entretenir(qint64 maintenant, std::optional<int> conserver)
{
    if (!m_base->postgresql())
        return QStringList();
    QStringList supprimes;
    QSqlError e;
    if (!MonthPartitions::entretenir(m_base->connexion(), maintenant, 2, conserver, supprimes, e)) {
        m_base->noterErreur(e);
        m_base->rouvrirSiPerdue();
        return std::nullopt;
    }
    if (!supprimes.isEmpty())
        m_rapports.oublierMois();
    return supprimes;
}

void Store::alerter(Alerteur alerteur, std::function<void()> reveil)
{
    m_evenements.marquer(bool(alerteur), std::move(reveil));
    m_envois.alerter(std::move(alerteur));
}
