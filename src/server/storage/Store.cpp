#include <server/storage/Store.h>

#include <server/storage/Migrations.h>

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
    return std::unique_ptr<Store>(new Store(std::move(base)));
}

void Store::alerter(Alerteur alerteur, std::function<void()> reveil)
{
    m_evenements.marquer(bool(alerteur), std::move(reveil));
    m_envois.alerter(std::move(alerteur));
}
