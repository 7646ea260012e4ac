// The settings file against what users' machines do to it: lines written by
// different editors in different encodings, and folders or files whose
// permissions do not allow the atomic replace.

#include <common/Windows1252.h>
#include <settings/IniFile.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

QByteArray contenu(const QString &chemin)
{
    QFile f(chemin);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<illisible>");
}

bool ecrireFichier(const QString &chemin, const QByteArray &octets)
{
    QFile f(chemin);
    return f.open(QIODevice::WriteOnly) && f.write(octets) == octets.size();
}

#ifdef Q_OS_UNIX
int mode(const QString &chemin)
{
    struct stat s
    {};
    return ::stat(QFile::encodeName(chemin).constData(), &s) == 0 ? int(s.st_mode & 07777) : -1;
}
#endif

} // namespace

class TstIniFaults final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each line is decoded on its own: a file mostly in UTF-8 with one line
    // typed in a Windows-1252 editor keeps its UTF-8 values intact.
    void encodageParLigne_data()
    {
        QTest::addColumn<QByteArray>("fichier");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::newRow("UTF-8, une ligne Windows-1252")
            << QByteArray("[HTTP]\nLOGIN=Fran\xc3\xa7ois\nPASS=caf\xe9\n") << u"François"_qs
            << u"café"_qs;
        QTest::newRow("Windows-1252, une ligne UTF-8")
            << QByteArray("[HTTP]\r\nLOGIN=Fran\xe7ois \x80\r\nPASS=No\xc3\xabl\r\n")
            << u"François €"_qs << u"Noël"_qs;
        QTest::newRow("commentaire Windows-1252")
            << QByteArray("; \xe9t\xe9 2004\n[HTTP]\nLOGIN=Jos\xc3\xa9\nPASS=\xe2\x82\xac\n")
            << u"José"_qs << u"€"_qs;
        QTest::newRow("BOM puis Windows-1252")
            << QByteArray("\xef\xbb\xbf[HTTP]\nLOGIN=\xc3\xa0\nPASS=\xe0\n") << u"à"_qs << u"à"_qs;
        QTest::newRow("tout UTF-8")
            << QByteArray("[HTTP]\nLOGIN=\xc3\xa9\nPASS=\xc3\xa8") << u"é"_qs << u"è"_qs;
        QTest::newRow("tout Windows-1252")
            << QByteArray("[HTTP]\nLOGIN=\xe9\nPASS=\xe8") << u"é"_qs << u"è"_qs;
    }
    void encodageParLigne()
    {
        QFETCH(QByteArray, fichier);
        const IniFile lu = IniFile::depuisOctets(fichier);
        QTEST(lu.lireChaine(u"HTTP", u"LOGIN", QString()), "login");
        QTEST(lu.lireChaine(u"HTTP", u"PASS", QString()), "pass");

        // Saved back in UTF-8, every value reads the same.
        IniFile ecrit = lu;
        ecrit.ecrire(QStringLiteral("HTTP"), QStringLiteral("ENVOI"), QStringLiteral("1"));
        const QByteArray octets = ecrit.enOctets();
        QVERIFY(depuisUtf8(octets).has_value());
        const IniFile relu = IniFile::depuisOctets(octets);
        QTEST(relu.lireChaine(u"HTTP", u"LOGIN", QString()), "login");
        QTEST(relu.lireChaine(u"HTTP", u"PASS", QString()), "pass");
    }

    // Saving where the atomic replace is not possible, as a user without
    // privileges meets it. The modes are the row's; "dossier" is the folder.
    void enregistrementSelonLesDroits_data()
    {
        QTest::addColumn<int>("modeDossier");
        QTest::addColumn<int>("modeFichier"); // -1: no file; -2: a folder named like the file
        QTest::addColumn<bool>("reussi");
        QTest::addColumn<int>("modeApres");
        QTest::newRow("nouveau fichier") << 0755 << -1 << true << 0600;
        QTest::newRow("fichier 644 garde son mode") << 0755 << 0644 << true << 0644;
        QTest::newRow("fichier 660 garde son mode") << 0755 << 0660 << true << 0660;
        QTest::newRow("dossier fige, fichier inscriptible") << 0555 << 0644 << true << 0644;
        QTest::newRow("fichier en lecture seule") << 0755 << 0444 << false << 0444;
        QTest::newRow("dossier fige, fichier en lecture seule") << 0555 << 0444 << false << 0444;
        QTest::newRow("dossier fige, pas de fichier") << 0555 << -1 << false << -1;
        QTest::newRow("Parametrage.ini est un dossier") << 0755 << -2 << false << -1;
    }
    void enregistrementSelonLesDroits()
    {
#ifdef Q_OS_UNIX
        if (::geteuid() == 0) {
            relancerSansPrivileges();
            return;
        }
        QFETCH(int, modeDossier);
        QFETCH(int, modeFichier);
        QFETCH(bool, reussi);
        QFETCH(int, modeApres);

        QTemporaryDir racine;
        QVERIFY(racine.isValid());
        const QString dossier = racine.filePath(QStringLiteral("dossier"));
        QVERIFY(QDir().mkdir(dossier));
        const QString chemin = dossier + QStringLiteral("/Parametrage.ini");
        const QByteArray avant = "[HTTP]\nLOGIN=ancien\nPASS=secret\n";
        if (modeFichier == -2) {
            QVERIFY(QDir().mkdir(chemin));
        } else if (modeFichier >= 0) {
            QVERIFY(ecrireFichier(chemin, avant));
            QCOMPARE(::chmod(QFile::encodeName(chemin).constData(), mode_t(modeFichier)), 0);
        }
        QCOMPARE(::chmod(QFile::encodeName(dossier).constData(), mode_t(modeDossier)), 0);
        // Writable again at the end, so that the scratch folder can be removed.
        const auto rendre =
            qScopeGuard([&] { ::chmod(QFile::encodeName(dossier).constData(), 0755); });

        IniFile ini = IniFile::depuisOctets(avant);
        ini.ecrire(QStringLiteral("HTTP"), QStringLiteral("LOGIN"), QStringLiteral("nouveau"));
        QCOMPARE(ini.enregistrer(chemin), reussi);

        if (modeFichier == -2) {
            QVERIFY(QFileInfo(chemin).isDir());
        } else {
            if (reussi)
                QCOMPARE(contenu(chemin), ini.enOctets());
            else if (modeFichier >= 0)
                QCOMPARE(contenu(chemin), avant);
            QCOMPARE(mode(chemin), modeApres);
        }
        // No temporary file is left behind, whatever happened.
        const QStringList restes = QDir(dossier).entryList(QDir::AllEntries | QDir::Hidden |
                                                           QDir::System | QDir::NoDotAndDotDot);
        QCOMPARE(restes, QFileInfo::exists(chemin) ? QStringList{QStringLiteral("Parametrage.ini")}
                                                   : QStringList{});
#else
        QSKIP("needs POSIX permissions");
#endif
    }

private:
#ifdef Q_OS_UNIX
    // Root writes through any permission, so the rows run again in a child
    // process under the unprivileged account every Debian system has.
    void relancerSansPrivileges()
    {
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("running as root without setpriv to drop the privileges");
        QProcess enfant;
        enfant.setProcessChannelMode(QProcess::MergedChannels);
        enfant.setWorkingDirectory(QDir::tempPath());
        enfant.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups"), QStringLiteral("--"),
                               QCoreApplication::applicationFilePath(),
                               u"enregistrementSelonLesDroits:"_qs +
                                   QString::fromUtf8(QTest::currentDataTag())});
        QVERIFY(enfant.waitForFinished(60000));
        const QByteArray sortie = enfant.readAll();
        if (!sortie.contains("TstIniFaults::enregistrementSelonLesDroits("))
            QSKIP(qPrintable(u"cannot run as an unprivileged user here: " +
                             QString::fromUtf8(sortie).trimmed()));
        const qsizetype echec = sortie.indexOf("FAIL!");
        QVERIFY2(echec < 0, sortie.mid(echec).constData());
        QVERIFY2(enfant.exitStatus() == QProcess::NormalExit && enfant.exitCode() == 0,
                 sortie.constData());
    }
#endif
};

QTEST_GUILESS_MAIN(TstIniFaults)
#include "tst_ini_faults.moc"
