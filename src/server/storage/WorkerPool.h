#pragma once

#include <QHash>
#include <QObject>
#include <QString>

#include <any>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Database;
class History;

// A few threads that do the work a reader asks for (the history's data,
// an export's pieces, a reader's password), so that the event loop only
// takes reports. Each thread opens its own connection to the base when it
// first needs one: Qt SQL connections are used only by the thread that
// made them. Work runs in the order it was asked for; its result is handed
// back on the thread that owns the pool.
class WorkerPool final : public QObject
{
    Q_OBJECT

public:
    using Ouverture = std::function<std::unique_ptr<Database>(QString &erreur)>;
    // Set once the work is no longer wanted (its client gone): work not
    // begun is dropped, long work stops between its pieces.
    using Abandon = std::shared_ptr<const std::atomic_bool>;

    // One thread's own things, handed to each piece of work it runs.
    class Poste final
    {
    public:
        // The history on its connection, opened now if need be; null (and
        // erreur()) when the base cannot be reached.
        History *historique();
        QString erreur() const { return m_erreur; }
        // After a failure: the next call to base() opens a new connection
        // (a PostgreSQL server that restarted dropped this one).
        void oublier();

    private:
        friend class WorkerPool;
        explicit Poste(const Ouverture &ouvrir);
        ~Poste();
        Poste(const Poste &) = delete;
        Poste &operator=(const Poste &) = delete;
        const Ouverture &m_ouvrir;
        std::unique_ptr<Database> m_base;
        std::unique_ptr<History> m_historique;
        QString m_erreur;
    };

    WorkerPool(Ouverture ouvrir, int fils, QObject *parent = nullptr);
    // Drops the work not begun and waits for the work under way.
    ~WorkerPool() override;
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Each kind of work waits in a line of its own, and the threads take
    // from the lines in turn: a long read does not make a fast export's
    // next piece, or a reader's password, wait behind every other long
    // read. Work is kept short (a long read goes in pieces, each asked for
    // again), so that taking turns is fair.
    enum class Voie
    {
        Donnees,
        Morceaux,
        MotsDePasse
    };
    static constexpr int voies = 3;

    // travail(poste) on one of the threads, then suite(its result) on this
    // pool's thread; when abandon was set before it began, neither, but
    // abandonnee() on this pool's thread.
    template<typename T>
    void lancer(Voie voie, Abandon abandon, std::function<T(Poste &)> travail,
                std::function<void(T)> suite, std::function<void()> abandonnee = {})
    {
        empiler(
            voie, std::move(abandon),
            [travail = std::move(travail)](Poste &p) { return std::any(travail(p)); },
            [suite = std::move(suite), abandonnee = std::move(abandonnee)](std::any &r) {
                if (r.has_value())
                    suite(std::any_cast<T>(std::move(r)));
                else if (abandonnee)
                    abandonnee();
            });
    }

    // At most that many threads at once on that line's work (all of them
    // by default): a burst of slow hashes leaves a thread, and a processor,
    // to the rest.
    void limiter(Voie voie, int fils);

private:
    struct Travail
    {
        quint64 id = 0;
        int voie = 0;
        Abandon abandon;
        std::function<std::any(Poste &)> faire;
    };

    void empiler(Voie voie, Abandon abandon, std::function<std::any(Poste &)> faire,
                 std::function<void(std::any &)> suite);
    void tourner();
    void terminer(quint64 id, std::any &resultat);

    Ouverture m_ouvrir;
    std::mutex m_mutex;
    std::condition_variable m_reveil;
    std::deque<Travail> m_files[voies];
    int m_derniereVoie = 0; // the line served last
    int m_enCours[voies] = {};
    int m_max[voies] = {};
    bool m_arret = false;
    std::vector<std::thread> m_fils;
    // Only on the pool's thread: what to do with each result.
    QHash<quint64, std::function<void(std::any &)>> m_suites;
    quint64 m_dernier = 0;
};
