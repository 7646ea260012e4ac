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

// Returns a file's whole content, or a fixed marker when the file cannot be opened, so a missing
// file never compares equal to an expected empty content.
QByteArray content(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<illisible>");
}

// Succeeds only when the file opened and every byte was written; a short write counts as a
// failure.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

#ifdef Q_OS_UNIX
// Returns the permission bits, masked with 07777, or -1 when stat fails; the rows use -1 to mean
// that no file is there.
int mode(const QString &path)
{
    struct stat s
    {};
    return ::stat(QFile::encodeName(path).constData(), &s) == 0 ? int(s.st_mode & 07777) : -1;
}
#endif

} // namespace

// Two Qt Test groups for IniFile: per-line decoding of mixed encodings, and saving under folder
// and file permissions that forbid one route or another.
class TstIniFaults final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each line is decoded on its own: a file mostly in UTF-8 with one line
    // typed in a Windows-1252 editor keeps its UTF-8 values intact.
    void encodingPerLine_data()
    {
        // The file column holds raw bytes; login and pass are the strings each line must decode
        // to, whatever encoding the other lines are in.
        QTest::addColumn<QByteArray>("file");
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
        // A BOM at the start does not commit the whole file to UTF-8: a later single-byte line
        // still decodes as Windows-1252.
        QTest::newRow("BOM puis Windows-1252")
            << QByteArray("\xef\xbb\xbf[HTTP]\nLOGIN=\xc3\xa0\nPASS=\xe0\n") << u"à"_qs << u"à"_qs;
        // The last line has no newline in this row and the next, so an unterminated final line is
        // still read.
        QTest::newRow("tout UTF-8")
            << QByteArray("[HTTP]\nLOGIN=\xc3\xa9\nPASS=\xc3\xa8") << u"é"_qs << u"è"_qs;
        QTest::newRow("tout Windows-1252")
            << QByteArray("[HTTP]\nLOGIN=\xe9\nPASS=\xe8") << u"é"_qs << u"è"_qs;
    }
    void encodingPerLine()
    {
        QFETCH(QByteArray, file);
        // readString's third argument is the fallback for a missing key, so an empty result here
        // would also show a key that was lost.
        const IniFile wasRead = IniFile::fromBytes(file);
        QTEST(wasRead.readString(u"HTTP", u"LOGIN", QString()), "login");
        QTEST(wasRead.readString(u"HTTP", u"PASS", QString()), "pass");

        // Saved back in UTF-8, every value reads the same.
        IniFile written = wasRead;
        // Adding a key means the check covers a file that was changed, not only one passed back
        // through unchanged.
        written.write(QStringLiteral("HTTP"), QStringLiteral("ENVOI"), QStringLiteral("1"));
        const QByteArray bytes = written.toBytes();
        // The whole output must pass fromValidUtf8, so no line is written back in its old
        // single-byte form.
        QVERIFY(fromValidUtf8(bytes).has_value());
        // Re-encoding may change the bytes but not the values: the second read must give the same
        // strings as the first.
        const IniFile reread = IniFile::fromBytes(bytes);
        QTEST(reread.readString(u"HTTP", u"LOGIN", QString()), "login");
        QTEST(reread.readString(u"HTTP", u"PASS", QString()), "pass");
    }

    // Saving where the atomic replace is not possible, as a user without
    // privileges meets it. The modes are the row's; "dossier" is the folder.
    void enregistrementSelonLesDroits_data()
    {
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<int>("fileMode"); // -1: no file; -2: a folder named like the file
        QTest::addColumn<bool>("succeeded");
        // The file's permission bits after the save, or -1 when no file is there.
        QTest::addColumn<int>("modeAfter");
        // A new file gets 0600, readable and writable by its owner only.
        QTest::newRow("nouveau fichier") << 0755 << -1 << true << 0600;
        QTest::newRow("fichier 644 garde son mode") << 0755 << 0644 << true << 0644;
        QTest::newRow("fichier 660 garde son mode") << 0755 << 0660 << true << 0660;
        // The folder refuses new entries, yet a writable file is still saved and keeps 0644; the
        // leftovers check below shows that nothing else was created beside it.
        QTest::newRow("dossier fige, fichier inscriptible") << 0555 << 0644 << true << 0644;
        // A read-only file is not replaced, even though the folder would allow a new entry: the
        // save fails and the old content and mode stay.
        QTest::newRow("fichier en lecture seule") << 0755 << 0444 << false << 0444;
        QTest::newRow("dossier fige, fichier en lecture seule") << 0555 << 0444 << false << 0444;
        // Nothing can be created at all, so the save fails and no file appears.
        QTest::newRow("dossier fige, pas de fichier") << 0555 << -1 << false << -1;
        QTest::newRow("Parametrage.ini est un dossier") << 0755 << -2 << false << -1;
    }
    void enregistrementSelonLesDroits()
    {
#ifdef Q_OS_UNIX
        // Root ignores permission bits, so every row would succeed. Under root the row is handed
        // to an unprivileged child process, and this process checks nothing itself.
        if (::geteuid() == 0) {
            rerunWithoutPrivileges();
            return;
        }
        QFETCH(int, folderMode);
        QFETCH(int, fileMode);
        QFETCH(bool, succeeded);
        QFETCH(int, modeAfter);

        QTemporaryDir root;
        QVERIFY(root.isValid());
        // A subfolder inside the temporary root, so that its mode can be changed without touching
        // the root that QTemporaryDir must remove.
        const QString folder = root.filePath(QStringLiteral("dossier"));
        QVERIFY(QDir().mkdir(folder));
        const QString path = folder + QStringLiteral("/Parametrage.ini");
        const QByteArray before = "[HTTP]\nLOGIN=ancien\nPASS=secret\n";
        // The file or directory is created before the folder's mode is applied, because a 0555
        // folder would refuse to create it.
        if (fileMode == -2) {
            QVERIFY(QDir().mkdir(path));
        } else if (fileMode >= 0) {
            QVERIFY(writeFile(path, before));
            // The mode is set explicitly, because the mode a new file gets from writeFile depends
            // on the umask.
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(fileMode)), 0);
        }
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)), 0);
        // Writable again at the end, so that the scratch folder can be removed.
        const auto release =
            qScopeGuard([&] { ::chmod(QFile::encodeName(folder).constData(), 0755); });

        IniFile ini = IniFile::fromBytes(before);
        ini.write(QStringLiteral("HTTP"), QStringLiteral("LOGIN"), QStringLiteral("nouveau"));
        // record returns whether the save worked. The in-memory settings come from the same bytes
        // as the file, with LOGIN changed.
        QCOMPARE(ini.record(path), succeeded);

        if (fileMode == -2) {
            QVERIFY(QFileInfo(path).isDir());
        } else {
            // A successful save holds exactly what toBytes gives. A failed save leaves an existing
            // file byte for byte as it was. When there was no file, there is no content to
            // compare.
            if (succeeded)
                QCOMPARE(content(path), ini.toBytes());
            else if (fileMode >= 0)
                QCOMPARE(content(path), before);
            // Failure rows are checked too: the mode stays as it was, or stays -1 when no file
            // exists.
            QCOMPARE(mode(path), modeAfter);
        }
        // No temporary file is left behind, whatever happened.
        const QStringList leftovers = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden |
                                                             QDir::System | QDir::NoDotAndDotDot);
        // The blocking directory also exists under the file's name, so the -2 row expects that
        // single entry as well.
        QCOMPARE(leftovers, QFileInfo::exists(path) ? QStringList{QStringLiteral("Parametrage.ini")}
                                                    : QStringList{});
#else
        QSKIP("needs POSIX permissions");
#endif
    }

private:
#ifdef Q_OS_UNIX
    // Root writes through any permission, so the rows run again in a child
    // process under the unprivileged account every Debian system has.
    void rerunWithoutPrivileges()
    {
        // setpriv changes the user and group IDs before it runs the given program.
        const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            QSKIP("running as root without setpriv to drop the privileges");
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.setWorkingDirectory(QDir::tempPath());
        // The child runs this same binary with a "function:tag" argument, so only the current row
        // runs. Clearing the supplementary groups means no group membership inherited from root
        // can grant access.
        child.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                              QStringLiteral("--clear-groups"), QStringLiteral("--"),
                              QCoreApplication::applicationFilePath(),
                              u"enregistrementSelonLesDroits:"_qs +
                                  QString::fromUtf8(QTest::currentDataTag())});
        // A child that does not finish within 60 seconds fails the row.
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        // If the output never names the test function, the child never ran the test, for example
        // because setpriv was refused. The row is then skipped, with the child's output as the
        // reason.
        if (!output.contains("TstIniFaults::enregistrementSelonLesDroits("))
            QSKIP(qPrintable(u"cannot run as an unprivileged user here: " +
                             QString::fromUtf8(output).trimmed()));
        // "FAIL!" marks a failed check in Qt Test output; the message is cut to start at the first
        // failure.
        const qsizetype failure = output.indexOf("FAIL!");
        QVERIFY2(failure < 0, output.mid(failure).constData());
        // A crash or a nonzero exit code also fails the row, and the whole output is printed.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
    }
#endif
};

// Builds a main with a QCoreApplication and no GUI. That main also handles the "function:tag"
// argument the child process is given.
QTEST_GUILESS_MAIN(TstIniFaults)
#include "tst_ini_faults.moc"
