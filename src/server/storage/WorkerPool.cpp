#include <server/storage/WorkerPool.h>

#include <server/storage/Database.h>
#include <server/storage/History.h>

#include <QMetaObject>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

WorkerPool::Poste::Poste(const Ouverture &ouvrir)
    : m_ouvrir(ouvrir)
{}

WorkerPool::Poste::~Poste() = default;

History *WorkerPool::Poste::historique()
{
    if (!m_base) {
        m_erreur.clear();
        m_base = m_ouvrir(m_erreur);
        if (m_base)
            m_historique = std::make_unique<History>(*m_base);
    }
    return m_historique.get();
}

void WorkerPool::Poste::oublier()
{
    if (m_base)
        m_erreur = m_base->derniereErreur();
    m_historique.reset();
    m_base.reset();
}

WorkerPool::WorkerPool(Ouverture ouvrir, int fils, QObject *parent)
    : QObject(parent)
    , m_ouvrir(std::move(ouvrir))
{
    for (int &max : m_max)
        max = std::max(1, fils);
    for (int i = 0; i < std::max(1, fils); ++i)
        m_fils.emplace_back([this] { tourner(); });
}

void WorkerPool::limiter(Voie voie, int fils)
{
    const std::lock_guard verrou(m_mutex);
    m_max[static_cast<int>(voie)] = std::max(1, fils);
}

WorkerPool::~WorkerPool()
{
    {
        const std::lock_guard verrou(m_mutex);
        m_arret = true;
        for (std::deque<Travail> &file : m_files)
            file.clear();
    }
    m_reveil.notify_all();
    for (std::thread &f : m_fils)
        f.join();
}

void WorkerPool::empiler(Voie voie, Abandon abandon, std::function<std::any(Poste &)> faire,
                         std::function<void(std::any &)> suite)
{
    const quint64 id = ++m_dernier;
    m_suites.insert(id, std::move(suite));
    {
        const std::lock_guard verrou(m_mutex);
        m_files[static_cast<int>(voie)].push_back(
            Travail{id, static_cast<int>(voie), std::move(abandon), std::move(faire)});
    }
    m_reveil.notify_one();
}

void WorkerPool::tourner()
{
#ifdef Q_OS_LINUX
    // A little behind the loop that takes the reports, when both want the
    // processor: a burst of readers' password checks (a slow hash each)
    // then does not slow a report down. Linux sets a nice value per thread.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
#endif
    // Made, used and closed on this thread alone.
    Poste poste(m_ouvrir);
    for (;;) {
        Travail t;
        {
            std::unique_lock verrou(m_mutex);
            // The next line after the one served last that has work.
            const auto prochaine = [this]() -> std::deque<Travail> * {
                for (int i = 1; i <= voies; ++i) {
                    const int voie = (m_derniereVoie + i) % voies;
                    if (!m_files[voie].empty() && m_enCours[voie] < m_max[voie]) {
                        m_derniereVoie = voie;
                        return &m_files[voie];
                    }
                }
                return nullptr;
            };
            std::deque<Travail> *file = nullptr;
            m_reveil.wait(verrou, [&] { return m_arret || (file = prochaine()) != nullptr; });
            if (m_arret)
                break;
            t = std::move(file->front());
            file->pop_front();
            ++m_enCours[t.voie];
        }
        std::any resultat;
        if (!t.abandon || !*t.abandon)
            resultat = t.faire(poste);
        {
            const std::lock_guard verrou(m_mutex);
            --m_enCours[t.voie];
        }
        // A line held at its bound may go on.
        m_reveil.notify_one();
        // The work's own copies (the request, its state) go here, on this
        // thread, before the result leaves.
        const quint64 id = t.id;
        t = Travail();
        QMetaObject::invokeMethod(
            this, [this, id, r = std::move(resultat)]() mutable { terminer(id, r); },
            Qt::QueuedConnection);
    }
}

void WorkerPool::terminer(quint64 id, std::any &resultat)
{
    const auto suite = m_suites.take(id);
    if (suite)
        suite(resultat);
}
