#pragma once

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>
#include <sys/types.h>

#ifndef TESSIVO_PROGRAMME
#error "Name the program: PROGRAMS TESSIVO_PROGRAMME=tessivo in the suite's tessivo_test()"
#endif

// The real program, offscreen, in a folder of its own with its own
// Parametrage.ini beside it. The process is killed with the object if the
// test did not stop it.
struct Programme
{
    QTemporaryDir dossier;
    QProcess processus;

    QString chemin(const char *nom) const { return dossier.filePath(QString::fromLatin1(nom)); }

    bool demarrer(const QByteArray &aCote, const QStringList &arguments = {})
    {
        QFile::copy(QStringLiteral(TESSIVO_PROGRAMME), chemin("tessivo"));
        QFile f(chemin("Parametrage.ini"));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(aCote);
        f.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        processus.setProcessEnvironment(env);
        processus.start(chemin("tessivo"), arguments);
        return processus.waitForStarted(10000);
    }

    // SIGTERM, and the program ended by itself, cleanly.
    bool arreter()
    {
        ::kill(static_cast<pid_t>(processus.processId()), SIGTERM);
        return processus.waitForFinished(15000) && processus.exitStatus() == QProcess::NormalExit &&
               processus.exitCode() == 0;
    }

    // Whether the program handles SIGTERM, SIGINT and SIGHUP yet (their
    // bits in its caught-signals mask): a signal sent before would end it
    // as the system's default does, which is not what is tested here.
    bool ecouteLesSignaux() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(processus.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &ligne : status.readAll().split('\n')) {
            if (!ligne.startsWith("SigCgt:"))
                continue;
            const quint64 masque = ligne.mid(7).trimmed().toULongLong(nullptr, 16);
            const quint64 attendus =
                (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
            return (masque & attendus) == attendus;
        }
        return false;
    }
};
