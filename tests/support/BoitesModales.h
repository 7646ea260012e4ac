#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QTimer>

#include <functional>

// Watches for the program's modal message boxes, records what they say and
// closes them, so that a test can drive handlers that show one.
class BoitesModales final : public QObject
{
public:
    struct Boite
    {
        QString titre;
        QString texte;
        QMessageBox::Icon icone;
    };

    explicit BoitesModales(QObject *parent = nullptr)
        : QObject(parent)
    {
        m_veille.setInterval(5);
        connect(&m_veille, &QTimer::timeout, this, &BoitesModales::verifier);
        m_veille.start();
    }

    // Called with each box while it is open, before it is closed.
    void pendantOuverture(std::function<void(const Boite &)> action)
    {
        m_action = std::move(action);
    }

    // Leaves boxes open for this long before closing them.
    void garderOuvertes(int ms) { m_delaiMs = ms; }

    const QList<Boite> &vues() const { return m_vues; }
    QStringList textes() const
    {
        QStringList t;
        for (const Boite &b : m_vues)
            t << b.texte;
        return t;
    }
    void oublier() { m_vues.clear(); }

private:
    void verifier()
    {
        const auto fenetres = QApplication::topLevelWidgets();
        for (QWidget *w : fenetres) {
            auto *boite = qobject_cast<QMessageBox *>(w);
            if (!boite || !boite->isVisible() || boite->property("vue").toBool())
                continue;
            boite->setProperty("vue", true);
            const Boite b{boite->windowTitle(), boite->text(), boite->icon()};
            m_vues << b;
            if (m_action)
                m_action(b);
            QTimer::singleShot(m_delaiMs, boite,
                               [boite] { boite->button(QMessageBox::Ok)->click(); });
        }
    }

    QTimer m_veille;
    QList<Boite> m_vues;
    std::function<void(const Boite &)> m_action;
    int m_delaiMs = 0;
};
