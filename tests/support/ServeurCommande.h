#pragma once

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTest>

#include <memory>

// serveur_test.py commande: Python's own http.server, a server that is not ours,
// told on its standard input how to answer. Stopped, it refuses connections;
// started again on the same port, it answers.
class ServeurPython final
{
public:
    ~ServeurPython() { arreter(); }

    // False when python3 is missing or the server did not start.
    bool demarrer(quint16 port = 0)
    {
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            return false;
        m_prets = 0;
        m_port = 0;
        m_tampon.clear();
        m_processus = std::make_unique<QProcess>();
        QObject::connect(m_processus.get(), &QProcess::readyReadStandardOutput, m_processus.get(),
                         [this] { lire(); });
        m_processus->start(python, {QStringLiteral(TESSIVO_SERVEUR_TEST),
                                    QStringLiteral("commande"), QString::number(port)});
        return QTest::qWaitFor([this] { return m_port != 0; }, 10'000);
    }

    void arreter()
    {
        if (!m_processus)
            return;
        m_processus->kill();
        m_processus->waitForFinished();
        m_processus.reset();
    }

    // Sends a command and waits until the server has taken it.
    bool commande(const QByteArray &c)
    {
        const int avant = m_prets;
        m_processus->write(c + '\n');
        return QTest::qWaitFor([&] { return m_prets > avant; }, 10'000);
    }

    quint16 port() const { return m_port; }
    QString adresse() const
    {
        return QStringLiteral("http://127.0.0.1:%1/tessivo.php").arg(m_port);
    }
    // "LOGIN body" of each request received, in the order received, across restarts.
    const QList<QByteArray> &recus() const { return m_recus; }
    // The body alone of each request received.
    QList<QByteArray> corps() const
    {
        QList<QByteArray> c;
        for (const QByteArray &r : m_recus)
            c << r.mid(r.indexOf(' ') + 1);
        return c;
    }

private:
    void lire()
    {
        m_tampon += m_processus->readAllStandardOutput();
        qsizetype fin;
        while ((fin = m_tampon.indexOf('\n')) >= 0) {
            const QByteArray l = m_tampon.left(fin);
            m_tampon.remove(0, fin + 1);
            if (l.startsWith("PORT "))
                m_port = quint16(l.mid(5).toUInt());
            else if (l == "PRET")
                ++m_prets;
            else if (l.startsWith("RECU "))
                m_recus << l.mid(5);
        }
    }

    std::unique_ptr<QProcess> m_processus;
    QByteArray m_tampon;
    quint16 m_port = 0;
    int m_prets = 0;
    QList<QByteArray> m_recus;
};
