#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

// The real receiver in a process of its own, on a free loopback port.
class Recepteur final
{
public:
    ~Recepteur() { arreter(); }

    // Starts it and waits for its "ecoute sur" line (url() is on 127.0.0.1,
    // whatever address it listens on); false (and the output
    // in sortie()) when it does not get there. With a journal file, its
    // standard output goes there instead of a pipe that the caller would
    // have to keep reading (a benchmark blocked in its own loop does not).
    // A base to migrate may take longer than the default 15 s (delaiMs).
    bool demarrer(const QStringList &arguments, const QString &journal = {}, int delaiMs = 15000)
    {
        if (!journal.isEmpty())
            m_processus.setStandardOutputFile(journal);
        m_processus.setProgram(m_programme);
        m_processus.setArguments(QStringList{QStringLiteral("--port"), QStringLiteral("0")} +
                                 arguments);
        m_processus.start();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < delaiMs) {
            if (!journal.isEmpty()) {
                QFile fichier(journal);
                fichier.open(QIODevice::ReadOnly);
                for (const QByteArray &ligne : fichier.readAll().split('\n')) {
                    if (ligne.startsWith("ecoute sur ")) {
                        m_port =
                            static_cast<quint16>(ligne.mid(ligne.lastIndexOf(':') + 1).toUInt());
                        return true;
                    }
                }
            } else if (m_processus.canReadLine()) {
                const QByteArray ligne = m_processus.readLine().trimmed();
                m_sortie += ligne + '\n';
                if (ligne.startsWith("ecoute sur ")) {
                    m_port = static_cast<quint16>(ligne.mid(ligne.lastIndexOf(':') + 1).toUInt());
                    return true;
                }
                continue;
            }
            if (m_processus.state() == QProcess::NotRunning)
                break;
            if (journal.isEmpty())
                m_processus.waitForReadyRead(100);
            else
                QThread::msleep(20);
        }
        m_processus.waitForFinished(5000);
        m_sortie += m_processus.readAll() + m_processus.readAllStandardError();
        return false;
    }

    // SIGTERM, as a service manager stops it; true when it left cleanly.
    bool arreter()
    {
        if (m_processus.state() == QProcess::NotRunning)
            return m_processus.exitStatus() == QProcess::NormalExit && m_processus.exitCode() == 0;
        m_processus.terminate();
        if (!m_processus.waitForFinished(10000)) {
            m_processus.kill();
            m_processus.waitForFinished();
            return false;
        }
        return m_processus.exitStatus() == QProcess::NormalExit && m_processus.exitCode() == 0;
    }

    // Another build of the receiver (a benchmark's figures before a change).
    void programme(const QString &chemin) { m_programme = chemin; }

    quint16 port() const { return m_port; }
    QString url(const QString &chemin = QStringLiteral("/")) const
    {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(chemin);
    }
    // Everything it wrote so far: kept, since QVERIFY2 reads its message
    // whether the check fails or not.
    QByteArray sortie()
    {
        m_sortie += m_processus.readAll();
        return m_sortie;
    }
    QByteArray erreurs() { return m_processus.readAllStandardError(); }
    QProcess &processus() { return m_processus; }

    // Sends bytes as they are and reads the answer until the receiver closes.
    QByteArray envoyer(const QByteArray &requete, int delaiMs = 15000) const
    {
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        if (!s.waitForConnected(5000))
            return {};
        s.write(requete);
        QByteArray reponse;
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < delaiMs && s.state() == QAbstractSocket::ConnectedState) {
            s.waitForReadyRead(100);
            reponse += s.readAll();
        }
        return reponse + s.readAll();
    }

    QByteArray obtenir(const QString &chemin) const
    {
        const QByteArray r = envoyer("GET " + chemin.toUtf8() + " HTTP/1.0\r\n\r\n");
        return r.mid(r.indexOf("\r\n\r\n") + 4);
    }

private:
    QString m_programme = QStringLiteral(TESSIVO_RECEPTEUR);
    QProcess m_processus;
    QByteArray m_sortie;
    quint16 m_port = 0;
};

// A report exactly as Tessivo posts it.
inline QByteArray requeteRapport(const QByteArray &login, const QByteArray &pass,
                                 const QByteArray &corps, const QByteArray &chemin = "/tessivo.php")
{
    return "POST " + chemin + "?&LOGIN=" + login + "&PASS=" + pass +
           "&ACTION=ECRITURE HTTP/1.0\r\n"
           "Host: 127.0.0.1\r\n"
           "Accept: www/source, text/html, video/mpeg, image/jpeg, image/x-tiff\r\n"
           "Accept: image/x-rgb, image/x-xbm, image/gif, */*, application/postscript\r\n"
           "Content-type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           QByteArray::number(corps.size()) + "\r\n\r\n" + corps;
}

inline QByteArray corpsRapport(int valdec, const QByteArray &date, int numero, int periode = 60)
{
    return "VALDEC=" + QByteArray::number(valdec) + "&DATE=" + date +
           "&UPDATE=" + QByteArray::number(periode) + "&NUMERO=" + QByteArray::number(numero);
}

inline QByteArray statut(const QByteArray &reponse)
{
    return reponse.left(reponse.indexOf("\r\n"));
}

inline QByteArray corpsReponse(const QByteArray &reponse)
{
    return reponse.mid(reponse.indexOf("\r\n\r\n") + 4);
}
