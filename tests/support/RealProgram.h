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
struct RealProgram
{
    QTemporaryDir folder;
    QProcess process;

    QString path(const char *name) const { return folder.filePath(QString::fromLatin1(name)); }

    bool start(const QByteArray &beside, const QStringList &arguments = {})
    {
        QFile::copy(QStringLiteral(TESSIVO_PROGRAMME), path("tessivo"));
        QFile f(path("Parametrage.ini"));
        if (!f.open(QIODevice::WriteOnly))
            return false;
        f.write(beside);
        f.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process.setProcessEnvironment(env);
        process.start(path("tessivo"), arguments);
        return process.waitForStarted(10000);
    }

    // SIGTERM, and the program ended by itself, cleanly.
    bool stop()
    {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        return process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }

    // Whether the program handles SIGTERM, SIGINT and SIGHUP yet (their
    // bits in its caught-signals mask): a signal sent before would end it
    // as the system's default does, which is not what is tested here.
    bool handlesSignals() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return false;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (!line.startsWith("SigCgt:"))
                continue;
            const quint64 mask = line.mid(7).trimmed().toULongLong(nullptr, 16);
            const quint64 expectations =
                (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
            return (mask & expectations) == expectations;
        }
        return false;
    }
};
