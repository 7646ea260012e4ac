// The settings file without a window: what a file's bytes give the six
// settings and the port devices, what a save writes and keeps, and a save
// that cannot write.

#include <common/Error.h>
#include <settings/IniFile.h>
#include <settings/Settings.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What a load starts from, different from every default, so that a key the
// load never reached is seen to keep it.
Settings settingsBeforeLoad()
{
    Settings s;
    s.com = QStringLiteral("avant");
    s.login = QStringLiteral("avant");
    s.pass = QStringLiteral("avant");
    s.sending = false;
    s.period = 42;
    s.address = QStringLiteral("http://avant/");
    // One device on port 7, so that loading() can see that a load replaces the map.
    s.devices = {{7, QStringLiteral("/dev/avant")}};
    return s;
}

// A scratch folder holding the settings file name. The file exists only once write has run, and
// QTemporaryDir deletes everything when the struct is destroyed.
struct TempSettingsFile
{
    QTemporaryDir folder;

    QString path() const { return folder.filePath(SettingsFile::FileName); }

    // If the open fails, QVERIFY returns from this helper only. The failure is still recorded, but
    // the calling test goes on.
    void write(const QByteArray &content) const
    {
        QFile f(path());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    // A missing or unreadable file gives an empty array, so contains checks on it find nothing.
    QByteArray read() const
    {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
};

// Loads, returning the error's text, empty when there was none.
QString load(Settings &s, const QString &path)
{
    // SettingsFile::load reports errors by throwing Error. The settings keep whatever the load had
    // set before the throw, which is what the rows check afterwards.
    try {
        SettingsFile::load(s, path);
    } catch (const Error &e) {
        return e.message();
    }
    return {};
}

// Same pattern for a save; keepAddress is passed through unchanged.
QString record(const Settings &s, const QString &path, bool keepAddress)
{
    try {
        SettingsFile::record(s, path, keepAddress);
    } catch (const Error &e) {
        return e.message();
    }
    return {};
}

} // namespace

class TstSettings final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // One table: a file's bytes to the six settings, and the error.
    void loading_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("com");
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("pass");
        QTest::addColumn<bool>("sending");
        QTest::addColumn<int>("period");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("error");

        // With no file, every setting takes its default rather than the value from before: COM2,
        // pavure twice, sending on, 60 and DefaultAddress.
        const QString fallback = Settings::DefaultAddress;
        const QByteArray base = "[COM]\nCOM=COM5\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\n"
                                "PERIODE=120\nADRESSE=http://h/p.php\n";
        QTest::newRow("pas de fichier") << QByteArray() << "COM2"
                                        << "pavure"
                                        << "pavure" << true << 60 << fallback << "";
        QTest::newRow("complet") << base << "COM5"
                                 << "jean"
                                 << "secret" << true << 120 << "http://h/p.php"
                                 << "";
        // A missing key takes its default even when other keys of the same section are present.
        QTest::newRow("cles absentes") << QByteArray("[HTTP]\nLOGIN=jean\n") << "COM2"
                                       << "jean"
                                       << "pavure" << true << 60 << fallback << "";
        // Empty values stay empty rather than fall back to defaults; an empty ENVOI means off.
        // PERIODE is absent, so it is 60.
        QTest::newRow("valeurs vides") << QByteArray("[COM]\nCOM=\n[HTTP]\nLOGIN=\nPASS=\nENVOI=\n"
                                                     "ADRESSE=\n")
                                       << ""
                                       << ""
                                       << "" << false << 60 << ""
                                       << "";
        // Only "1" switches the sending on.
        QTest::newRow("ENVOI 0") << QByteArray("[HTTP]\nENVOI=0\n") << "COM2"
                                 << "pavure"
                                 << "pavure" << false << 60 << fallback << "";
        QTest::newRow("ENVOI 01") << QByteArray("[HTTP]\nENVOI=01\n") << "COM2"
                                  << "pavure"
                                  << "pavure" << false << 60 << fallback << "";
        QTest::newRow("ENVOI oui") << QByteArray("[HTTP]\nENVOI=oui\n") << "COM2"
                                   << "pavure"
                                   << "pavure" << false << 60 << fallback << "";
        // Adds a row whose file holds only PERIODE, so every other expected value is a default.
        const auto period = [&](const char *name, const QByteArray &value, int readValue) {
            QTest::newRow(name) << QByteArray("[HTTP]\nPERIODE=" + value + "\n") << "COM2"
                                << "pavure"
                                << "pavure" << true << readValue << fallback << "";
        };
        // The period is clamped to the range 1 to 100000000: 0 and -5 give 1, and 100000001 gives
        // 100000000.
        period("PERIODE 0", "0", 1);
        period("PERIODE -5", "-5", 1);
        period("PERIODE 120", "120", 120);
        period("PERIODE 100000001", "100000001", 100000000);
        // Both hexadecimal prefixes are accepted: "$3C" and "0x3c" each read as 60.
        period("PERIODE $3C", "$3C", 60);
        period("PERIODE 0x3c", "0x3c", 60);
        // The keys before PERIODE are read; PERIODE and ADRESSE keep what they were.
        const auto badPeriod =
            [&](const char *name, const QByteArray &value) {
                QTest::newRow(name)
                    << QByteArray("[COM]\nCOM=COM4\n[HTTP]\nLOGIN=jean\nENVOI=0\nPERIODE=" + value +
                                  "\nADRESSE=http://h/p.php\n")
                    << "COM4"
                    << "jean"
                    << "pavure" << false << settingsBeforeLoad().period
                    << settingsBeforeLoad().address
                    << u"'" + QString::fromUtf8(value) + u"' n'est pas une valeur entière correcte";
            };
        badPeriod("PERIODE abc", "abc");
        badPeriod("PERIODE 60s", "60s");
        badPeriod("PERIODE vide", "");
        // One past the largest int: it fails to convert, rather than being clamped like 100000001.
        badPeriod("PERIODE 2147483648", "2147483648");

        // Section and key names match in any case, and blanks around names and values are trimmed.
        // One pair of double or single quotes is removed, and the blanks inside the quotes are
        // kept.
        QTest::newRow("casse et blancs")
            << QByteArray("[com]\n  com  =  COM3  \n[Http]\nLogin = \"jean \"\npass='x y'\n")
            << "COM3"
            << "jean "
            << "x y" << true << 60 << fallback << "";
        // Lines starting with ';' are skipped. When a key appears twice, the first value wins.
        // CRLF endings read like LF.
        QTest::newRow("CRLF et commentaires")
            << QByteArray("; reglages\r\n[HTTP]\r\n;LOGIN=non\r\nLOGIN=oui\r\nLOGIN=second\r\n")
            << "COM2"
            << "oui"
            << "pavure" << true << 60 << fallback << "";
        QTest::newRow("Windows-1252")
            << QByteArray("[HTTP]\nLOGIN=Andr\xe9\nPASS=\x80uro\n") << "COM2"
            << "André"
            << "€uro" << true << 60 << fallback << "";
        QTest::newRow("UTF-8") << QByteArray("[HTTP]\nLOGIN=Andr\xc3\xa9\n") << "COM2"
                               << "André"
                               << "pavure" << true << 60 << fallback << "";
        // A value longer than IniFile::MaxLength is cut to that many characters: 3000 bytes of 'a'
        // give MaxLength characters.
        QTest::newRow("3000 caracteres")
            << QByteArray("[HTTP]\nADRESSE=" + QByteArray(3000, 'a') + "\n") << "COM2"
            << "pavure"
            << "pavure" << true << 60 << QString(IniFile::MaxLength, u'a') << "";
        QTest::newRow("login de 25")
            << QByteArray("[HTTP]\nLOGIN=" + QByteArray(25, 'l') + "\n") << "COM2"
            << QString(25, u'l') << "pavure" << true << 60 << fallback << "";
    }
    void loading()
    {
        QFETCH(QByteArray, file);
        TempSettingsFile f;
        // A null array means the row has no file at all.
        if (!file.isNull())
            f.write(file);

        Settings s = settingsBeforeLoad();
        // The error is checked first, and every field is still checked after a failed load.
        QTEST(load(s, f.path()), "error");
        QTEST(s.com, "com");
        QTEST(s.login, "login");
        QTEST(s.pass, "pass");
        QTEST(s.sending, "sending");
        QTEST(s.period, "period");
        // None of these files names a device: the ones from before are gone.
        QVERIFY(s.devices.isEmpty());
        QTEST(s.address, "address");
    }

    // The change reports' three keys: read last, brought into their range,
    // and a number that does not convert stops the load with every other
    // key read.
    void changes_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("change");
        QTest::addColumn<int>("debounce");
        QTest::addColumn<int>("maxChanges");
        QTest::addColumn<QString>("error");

        // When the keys are absent: change off, debounce 0, maxChanges 10.
        QTest::newRow("absents") << QByteArray("[HTTP]\nLOGIN=jean\n") << false << 0 << 10 << "";
        QTest::newRow("choisis") << QByteArray("[HTTP]\nCHANGEMENT=1\nANTIREBOND=20\n"
                                               "MAXCHANGEMENTS=50\n")
                                 << true << 20 << 50 << "";
        QTest::newRow("CHANGEMENT oui")
            << QByteArray("[HTTP]\nCHANGEMENT=oui\n") << false << 0 << 10 << "";
        // Values below the range are clamped: -3 gives a debounce of 0, and 0 gives 1 change.
        QTest::newRow("bornes basses")
            << QByteArray("[HTTP]\nANTIREBOND=-3\nMAXCHANGEMENTS=0\n") << false << 0 << 1 << "";
        QTest::newRow("bornes hautes")
            << QByteArray("[HTTP]\nANTIREBOND=99999999\nMAXCHANGEMENTS=5000\n") << false
            << Settings::MaxDebounce << Settings::MaxChangesLimit << "";
        // Numbers beyond the int range are clamped, not rejected, unlike PERIODE=2147483648 above.
        QTest::newRow("au-dela de tout entier")
            << QByteArray("[HTTP]\nANTIREBOND=99999999999\nMAXCHANGEMENTS=-99999999999\n") << false
            << Settings::MaxDebounce << 1 << "";
        // An empty or blank value counts as absent: defaults, and no error.
        QTest::newRow("vides") << QByteArray("[HTTP]\nANTIREBOND=\nMAXCHANGEMENTS= \n") << false
                               << 0 << 10 << "";
        // The key is named; the next key and the broker are still read.
        QTest::newRow("ANTIREBOND faux")
            << QByteArray("[HTTP]\nCHANGEMENT=1\nANTIREBOND=5ms\nMAXCHANGEMENTS=3\n") << true << 0
            << 3 << "[HTTP] ANTIREBOND=5ms : nombre entier attendu, de 0 à 60000 millisecondes";
        // A number in exponent form is not accepted as an integer.
        QTest::newRow("MAXCHANGEMENTS faux")
            << QByteArray("[HTTP]\nMAXCHANGEMENTS=1e3\n") << false << 0 << 10
            << "[HTTP] MAXCHANGEMENTS=1e3 : nombre entier attendu, de 1 à 1000 rapports par "
               "seconde";
    }
    void changes()
    {
        QFETCH(QByteArray, file);
        TempSettingsFile f;
        // The rows end inside [HTTP], so PERIODE and ADRESSE land in that section. The [MQTT]
        // section after them must still be read whatever the row's error.
        f.write(file + "PERIODE=7\nADRESSE=http://h/p.php\n[MQTT]\nADRESSE=mqtt://h\n");
        // A default-constructed Settings, so the expected defaults are Settings' own.
        Settings s;
        QTEST(load(s, f.path()), "error");
        QCOMPARE(s.mqtt.address, QStringLiteral("mqtt://h"));
        QTEST(s.change, "change");
        QTEST(s.debounce, "debounce");
        QTEST(s.maxChanges, "maxChanges");
        // Read before them: never lost to a wrong number.
        QCOMPARE(s.period, 7);
        QCOMPARE(s.address, QStringLiteral("http://h/p.php"));
    }

    // A save never writes the three keys, and keeps them as the file holds them.
    void changesKeptOnSaving()
    {
        TempSettingsFile f;
        const QByteArray before = "[HTTP]\nCHANGEMENT=1\nANTIREBOND=15\nMAXCHANGEMENTS=3\n";
        f.write(before);
        Settings s;
        QCOMPARE(load(s, f.path()), QString());
        // These in-memory changes must not reach the file.
        s.change = false;
        s.debounce = 0;
        QCOMPARE(record(s, f.path(), false), QString());
        // The original lines stay first and unchanged; the saved keys come after them.
        QVERIFY(f.read().startsWith(before));

        TempSettingsFile without;
        // A file saved from default settings holds neither key.
        QCOMPARE(record(Settings(), without.path(), false), QString());
        QVERIFY(!without.read().contains("CHANGEMENT"));
        QVERIFY(!without.read().contains("ANTIREBOND"));
    }

    // [MQTT]: off without an address; the address gives host, port and TLS;
    // a wrong one stops the load with a French message, every other key read,
    // and leaves the broker off.
    void mqtt_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("error");
        // Appended to every ADRESSE error message.
        const QString expected =
            QStringLiteral(" (attendu : mqtt://hôte:1883 ou mqtts://hôte:8883)");

        // Without the section, the host is empty, the port 0 and TLS off, and the prefix is
        // "tessivo".
        QTest::newRow("absente") << QByteArray() << "" << 0 << false << "tessivo"
                                 << "";
        // An empty address keeps the broker off with no error, even when other keys are present.
        QTest::newRow("adresse vide")
            << QByteArray("[MQTT]\nADRESSE=\nLOGIN=x\n") << "" << 0 << false << "tessivo"
            << "";
        QTest::newRow("mqtt, port par defaut") << QByteArray("[MQTT]\nADRESSE=mqtt://broker.lan\n")
                                               << "broker.lan" << 1883 << false << "tessivo"
                                               << "";
        // The scheme matches in any case and a trailing slash is accepted; mqtts defaults to port
        // 8883 with TLS.
        QTest::newRow("mqtts, port par defaut")
            << QByteArray("[MQTT]\nADRESSE=MQTTS://broker.lan/\n") << "broker.lan" << 8883 << true
            << "tessivo"
            << "";
        // Slashes at both ends of the prefix are removed.
        QTest::newRow("port donne et prefixe entre barres")
            << QByteArray("[MQTT]\nADRESSE=mqtt://127.0.0.1:1999\nPREFIXE=/maison/carte/\n")
            << "127.0.0.1" << 1999 << false << "maison/carte"
            << "";
        // Only the mqtt and mqtts schemes are accepted. After any error, host, port and TLS stay
        // at their off values.
        QTest::newRow("http") << QByteArray("[MQTT]\nADRESSE=http://broker.lan\n") << "" << 0
                              << false << "tessivo"
                              << u"[MQTT] ADRESSE=http://broker.lan : adresse non reconnue" +
                                     expected;
        QTest::newRow("sans hote")
            << QByteArray("[MQTT]\nADRESSE=mqtt://:1883\n") << "" << 0 << false << "tessivo"
            << u"[MQTT] ADRESSE=mqtt://:1883 : l'hôte manque" + expected;
        QTest::newRow("chemin") << QByteArray("[MQTT]\nADRESSE=mqtt://h/capteurs\n") << "" << 0
                                << false << "tessivo"
                                << u"[MQTT] ADRESSE=mqtt://h/capteurs : un broker MQTT n'a pas de "
                                   u"chemin" +
                                       expected;
        QTest::newRow("login dans l'adresse")
            << QByteArray("[MQTT]\nADRESSE=mqtt://jean:secret@h\n") << "" << 0 << false << "tessivo"
            << u"[MQTT] ADRESSE=mqtt://jean:secret@h : le login et le mot de passe vont dans LOGIN "
               u"et PASS" +
                   expected;
        // A port above 65535 gets the general "not recognised" message, not one of its own.
        QTest::newRow("port hors bornes")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h:70000\n") << "" << 0 << false << "tessivo"
            << u"[MQTT] ADRESSE=mqtt://h:70000 : adresse non reconnue" + expected;
        // A rejected prefix still keeps the raw value read, while the host stays empty.
        QTest::newRow("prefixe joker")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nPREFIXE=maison/#\n") << "" << 0 << false
            << "maison/#"
            << "[MQTT] PREFIXE=maison/# : les caractères + et # sont réservés aux abonnements";
        const QString emptyLevel =
            QStringLiteral(" : niveau vide (deux / de suite, ou un / au début ou à la fin)");
        QTest::newRow("prefixe plus")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nPREFIXE=a+b\n") << "" << 0 << false << "a+b"
            << "[MQTT] PREFIXE=a+b : les caractères + et # sont réservés aux abonnements";
        QTest::newRow("prefixe dollar")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nPREFIXE=$SYS/x\n") << "" << 0 << false
            << "$SYS/x"
            << "[MQTT] PREFIXE=$SYS/x : les sujets commençant par $ sont réservés au broker";
        QTest::newRow("prefixe niveau vide")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nPREFIXE=maison//carte\n") << "" << 0 << false
            << "maison//carte" << u"[MQTT] PREFIXE=maison//carte" + emptyLevel;
        QTest::newRow("prefixe tabulation")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nPREFIXE=mai\tson\n") << "" << 0 << false
            << "mai\tson"
            << "[MQTT] PREFIXE=mai\tson : les caractères de contrôle sont interdits dans un sujet";
        // DECOUVERTE goes through the same topic checks as the prefix. Its errors leave the prefix
        // at "tessivo".
        QTest::newRow("decouverte niveau vide")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nDECOUVERTE=ha//x\n") << "" << 0 << false
            << "tessivo" << u"[MQTT] DECOUVERTE=ha//x" + emptyLevel;
        QTest::newRow("decouverte barre finale")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nDECOUVERTE=homeassistant/\n") << "" << 0
            << false << "tessivo" << u"[MQTT] DECOUVERTE=homeassistant/" + emptyLevel;
        QTest::newRow("decouverte joker")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nDECOUVERTE=ha/#\n") << "" << 0 << false
            << "tessivo"
            << "[MQTT] DECOUVERTE=ha/# : les caractères + et # sont réservés aux abonnements";
        QTest::newRow("decouverte dollar")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nDECOUVERTE=$ha\n") << "" << 0 << false
            << "tessivo"
            << "[MQTT] DECOUVERTE=$ha : les sujets commençant par $ sont réservés au broker";
        QTest::newRow("decouverte autre, acceptee")
            << QByteArray("[MQTT]\nADRESSE=mqtt://h\nDECOUVERTE=maison/ha\n") << "h" << 1883
            << false << "tessivo"
            << "";
    }
    void mqtt()
    {
        QFETCH(QByteArray, section);
        TempSettingsFile f;
        // The [HTTP] keys come before the row's section, so their values show how far the load
        // got.
        f.write("[HTTP]\nPERIODE=7\nADRESSE=http://h/p.php\nCHANGEMENT=1\n" + section);
        Settings s;
        QTEST(load(s, f.path()), "error");
        QTEST(s.mqtt.host, "host");
        QTEST(int(s.mqtt.port), "port");
        QTEST(s.mqtt.tls, "tls");
        QTEST(s.mqtt.prefix, "prefix");
        // active() must be true exactly when a host was set, in every row.
        QCOMPARE(s.mqtt.active(), !s.mqtt.host.isEmpty());
        // Read before it: never lost to a wrong broker.
        QCOMPARE(s.period, 7);
        QCOMPARE(s.address, QStringLiteral("http://h/p.php"));
        QVERIFY(s.change);
    }

    // A save never writes [MQTT], and keeps it as the file holds it; a file
    // without it gets none.
    void mqttKeptOnSaving()
    {
        TempSettingsFile f;
        const QByteArray mqtt = "[MQTT]\nADRESSE=mqtts://h\nLOGIN=jean\nPASS=secret\nNOM=Cave\n";
        f.write("[HTTP]\nLOGIN=a\n" + mqtt);
        Settings s;
        QCOMPARE(load(s, f.path()), QString());
        // NOM is read into name.
        QCOMPARE(s.mqtt.name, QStringLiteral("Cave"));
        s.login = QStringLiteral("b");
        QCOMPARE(record(s, f.path(), false), QString());
        // The whole [MQTT] block, byte for byte, must still be in the file after the save.
        QVERIFY2(f.read().contains(mqtt), f.read().constData());

        TempSettingsFile without;
        QCOMPARE(record(Settings(), without.path(), false), QString());
        QVERIFY(!without.read().contains("MQTT"));
    }

    // [COMPTEURS]: one line an input, sorted by input; a factor and unit may
    // follow; a wrong line is named in French, the other lines and the rest
    // of the file read. Each row: the section, the counters as
    // "D<n> <kind> <factor> <unit>" and the error.
    void counters_data()
    {
        QTest::addColumn<QByteArray>("section");
        QTest::addColumn<QString>("counters");
        QTest::addColumn<QString>("error");

        QTest::newRow("absente") << QByteArray() << ""
                                 << "";
        QTest::newRow("vide") << QByteArray("[COMPTEURS]\n") << ""
                              << "";
        // The input key and the kind both match in any case, and the counters come out sorted by
        // input number. With no factor the factor is 1; with no unit the unit is empty, which
        // leaves a trailing space.
        QTest::newRow("deux, triés par entrée")
            << QByteArray("[COMPTEURS]\nD5=marche\nd3 = Impulsions\n")
            << "D3 impulsions 1 |D5 marche 1 "
            << "";
        // A comma is accepted as the decimal separator: "0,01" reads as 0.01. A unit of UTF-8
        // bytes is kept as written.
        QTest::newRow("facteur et unité")
            << QByteArray("[COMPTEURS]\nD3=impulsions 0.5 L\nD4=impulsions 0,01 m\xc2\xb3\n"
                          "D6=marche 0.000277778 h\nD7=impulsions 2\n")
            << "D3 impulsions 0.5 L|D4 impulsions 0.01 m³|D6 marche 0.000277778 h|D7 impulsions 2 "
            << "";
        // When an input appears twice, the first line wins and no error is raised.
        QTest::newRow("entrée doublée : la première")
            << QByteArray("[COMPTEURS]\nD3=impulsions\nD3=marche\n") << "D3 impulsions 1 "
            << "";
        // Only D0 to D7 exist. The bad line is dropped and named in the error, and the line after
        // it is still read.
        QTest::newRow("entrée inconnue")
            << QByteArray("[COMPTEURS]\nD8=impulsions\nD1=marche\n") << "D1 marche 1 "
            << "[COMPTEURS] D8=impulsions : entrée inconnue (D0 à D7)";
        QTest::newRow("genre inconnu")
            << QByteArray("[COMPTEURS]\nD2=tours\nD1=impulsions\n") << "D1 impulsions 1 "
            << "[COMPTEURS] D2=tours : « impulsions » ou « marche » attendu";
        QTest::newRow("genre vide") << QByteArray("[COMPTEURS]\nD2=\n") << ""
                                    << "[COMPTEURS] D2= : « impulsions » ou « marche » attendu";
        // A factor must be a positive number after the kind. A wrong one, or 0, drops the whole
        // counter.
        QTest::newRow("facteur faux")
            << QByteArray("[COMPTEURS]\nD3=impulsions L\n") << ""
            << "[COMPTEURS] D3=impulsions L : facteur attendu après le genre, un nombre positif "
               "(impulsions 0.5 L)";
        QTest::newRow("facteur nul")
            << QByteArray("[COMPTEURS]\nD3=impulsions 0 L\n") << ""
            << "[COMPTEURS] D3=impulsions 0 L : facteur attendu après le genre, un nombre "
               "positif (impulsions 0.5 L)";
    }
    void counters()
    {
        QFETCH(QByteArray, section);
        TempSettingsFile f;
        // [MQTT] comes after the counters, so the load must get past a bad counter line to reach
        // it.
        f.write("[HTTP]\nPERIODE=7\n" + section + "[MQTT]\nADRESSE=mqtt://h\n");
        Settings s;
        QTEST(load(s, f.path()), "error");
        QStringList fetched;
        // Each counter is rendered as "D<n> kind factor unit". An empty unit leaves a trailing
        // space, which the expected strings keep.
        for (const Settings::Counter &c : s.counters)
            fetched << QStringLiteral("D%1 %2 %3 %4")
                           .arg(c.input)
                           .arg(c.kind == Settings::Counter::Kind::Pulses ? u"impulsions"
                                                                          : u"marche")
                           .arg(c.factor)
                           .arg(c.unit);
        QTEST(fetched.join(u'|'), "counters");
        QCOMPARE(s.period, 7);
        QCOMPARE(s.mqtt.address, QStringLiteral("mqtt://h"));
    }

    // Whether a file gives the report address itself; its section and key
    // are found as every other setting's.
    void addressGiven_data()
    {
        QTest::addColumn<QByteArray>("file"); // null: no file
        QTest::addColumn<bool>("donnee");
        const QByteArray address = "ADRESSE=http://example.org/t.php\n";
        // hasAddress takes only a path and reads the file itself.
        QTest::newRow("given") << QByteArray("[HTTP]\n" + address) << true;
        QTest::newRow("section and key in any case")
            << QByteArray("[http]\nadresse=http://x/\n") << true;
        // Blanks inside the brackets and quotes around the value are accepted.
        QTest::newRow("blanks and quotes")
            << QByteArray("[ HTTP ]\n ADRESSE = \"http://x/\"\n") << true;
        QTest::newRow("no file") << QByteArray() << false;
        // Empty but not null: the file exists and has no bytes.
        QTest::newRow("empty file") << QByteArray("") << false;
        QTest::newRow("no [HTTP] section") << QByteArray("[COM]\nCOM=COM3\n" + address) << false;
        QTest::newRow("misspelt section") << QByteArray("[HTPP]\n" + address) << false;
        QTest::newRow("commented out") << QByteArray("[HTTP]\n;" + address) << false;
        QTest::newRow("empty value") << QByteArray("[HTTP]\nADRESSE=\n") << false;
        // The explicit length of 11 keeps the NUL byte and everything after it in the array.
        QTest::newRow("random bytes") << QByteArray("\x8f\x00\xff[\x01]=\xc3(\n\x7f", 11) << false;
    }
    void addressGiven()
    {
        QFETCH(QByteArray, file);
        TempSettingsFile f;
        if (!file.isNull())
            f.write(file);
        QTEST(SettingsFile::hasAddress(f.path()), "donnee");
    }

    // COM1..COM9 name the ports' devices, read before everything else, even
    // when the load stops at a bad PERIODE; the save never writes them.
    void portDevices()
    {
        TempSettingsFile f;
        // COM2 and com5 name devices. The empty COM9 is dropped, and COM10 is outside COM1 to
        // COM9, so it is ignored.
        const QByteArray content = "[COM]\nCOM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n"
                                   "COM10=/dev/dix\n[HTTP]\nPERIODE=abc\n";
        f.write(content);
        Settings s = settingsBeforeLoad();
        // The bad PERIODE must raise an error, yet the devices were read before it.
        QVERIFY(!load(s, f.path()).isEmpty());
        const QMap<int, QString> expected{{2, QStringLiteral("/dev/ttyUSB0")},
                                          {5, QStringLiteral("Simulation")}};
        // The device on port 7 from before is gone: the map is replaced, not merged.
        QCOMPARE(s.devices, expected);

        // Saving a valid period replaces PERIODE=abc, so the reread below loads with no error.
        s.period = 60;
        QCOMPARE(record(s, f.path(), true), QString());
        // The device lines stay exactly as written, COM9 and COM10 included. COM=COM2 is added at
        // the end of the [COM] section, after them.
        QVERIFY(f.read().startsWith("[COM]\nCOM2=/dev/ttyUSB0\ncom5=Simulation\nCOM9=\n"
                                    "COM10=/dev/dix\nCOM=COM2\n"));
        Settings reread;
        QCOMPARE(load(reread, f.path()), QString());
        QCOMPARE(reread.devices, expected);
    }

    void firstSave()
    {
        TempSettingsFile f;
        Settings s;
        // A period different from the default, so the round trip below proves it was saved.
        s.period = 1;
        QCOMPARE(record(s, f.path(), false), QString());
        // A new file gets [COM] and then [HTTP] with its five keys in this order, with LF line
        // endings.
        QCOMPARE(
            f.read(),
            "[COM]\nCOM=COM2\n[HTTP]\nLOGIN=pavure\nPASS=pavure\nENVOI=1\nPERIODE=1\nADRESSE=" +
                Settings::DefaultAddress.toUtf8() + "\n");
        // Readable by its owner only: it holds a password in clear.
        const auto others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                            QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        // No group or other permission bit may be set.
        QCOMPARE(QFile::permissions(f.path()) & others, QFileDevice::Permissions());

        // What was saved loads back as it was.
        Settings reread;
        // Set to 99 so that the reloaded period must come from the file.
        reread.period = 99;
        QCOMPARE(load(reread, f.path()), QString());
        QCOMPARE(reread, s);
    }

    // A save changes the six keys' lines only: comments, other sections,
    // unknown keys, the letter case of names and the line endings stay.
    void savingKeepsTheRest()
    {
        TempSettingsFile f;
        // CRLF endings, a lowercase [http] header and login key, and [COM] after the other
        // sections.
        f.write("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nlogin=jean\r\n"
                "Inconnue = garde\r\n\r\n[COM]\r\nCOM=COM3\r\n");
        Settings s;
        QCOMPARE(load(s, f.path()), QString());
        s.pass = QStringLiteral("nouveau");
        s.sending = false;
        // A line break would split the value into two lines: it is dropped.
        s.address = QStringLiteral("http://serveur/\nrapport.php");
        QCOMPARE(record(s, f.path(), false), QString());
        // The existing login line is rewritten with the key in capitals, while the [http] header
        // keeps its case. The keys that were absent go after the section's last line and before
        // its blank line, with CRLF like the rest, and [COM] stays as it was.
        QCOMPARE(f.read(),
                 QByteArray("; mes reglages\r\n[Autre]\r\nX=1\r\n\r\n[http]\r\nLOGIN=jean\r\n"
                            "Inconnue = garde\r\nPASS=nouveau\r\nENVOI=0\r\nPERIODE=60\r\n"
                            "ADRESSE=http://serveur/rapport.php\r\n\r\n[COM]\r\nCOM=COM3\r\n"));
    }

    // Values that reading would trim or unquote come back whole.
    void valuesComeBackWhole()
    {
        // Values with outer blanks, outer or inner quotes, or no characters at all must come back
        // unchanged after a write and a read.
        for (const QString &value :
             {QStringLiteral(" jean "), QStringLiteral("\"x\""), QStringLiteral("'y'"),
              QStringLiteral("a\"b"), QStringLiteral("")}) {
            IniFile ini;
            ini.write(QStringLiteral("HTTP"), QStringLiteral("LOGIN"), value);
            QCOMPARE(IniFile::fromBytes(ini.toBytes()).value(u"HTTP", u"LOGIN"), value);
        }
        IniFile ini;
        ini.write(QStringLiteral("HTTP"), QStringLiteral("LOGIN"), QStringLiteral("jean"));
        // A plain value is written bare, with no quotes.
        QCOMPARE(ini.toBytes(), QByteArray("[HTTP]\nLOGIN=jean\n"));
    }

    // A load that stopped before the address: the next save leaves the stored
    // address alone rather than write the one in force over it.
    void badPeriodKeepsTheAddress()
    {
        TempSettingsFile f;
        f.write("[HTTP]\nPERIODE=abc\nADRESSE=http://garde/moi.php\n");
        Settings s;
        // Cleared so the checks can show that the load never reached ADRESSE.
        s.address.clear();
        QCOMPARE(load(s, f.path()), QStringLiteral("'abc' n'est pas une valeur entière correcte"));
        QCOMPARE(s.address, QString());
        // With keepAddress set, the address stored in the file survives, and PERIODE is written as
        // the default 60.
        QCOMPARE(record(s, f.path(), true), QString());
        QVERIFY(f.read().contains("ADRESSE=http://garde/moi.php\n"));
        QVERIFY(f.read().contains("PERIODE=60\n"));

        s.address = QStringLiteral("http://nouvelle/a.php");
        // Without keepAddress, the address in memory replaces the stored one.
        QCOMPARE(record(s, f.path(), false), QString());
        QVERIFY(f.read().contains("ADRESSE=http://nouvelle/a.php\n"));
        QVERIFY(!f.read().contains("garde"));
    }

    void cannotSave()
    {
        TempSettingsFile f;
        // A folder where the file should be: no write can replace it.
        QVERIFY(QDir().mkpath(f.path()));
        QDir(f.path()).mkpath(QStringLiteral("dedans"));
        // The message gives the path with native separators.
        QCOMPARE(record(Settings(), f.path(), false),
                 u"Impossible d'écrire dans " + QDir::toNativeSeparators(f.path()));
        // Nothing was lost: the folder is as it was, and no stray file is left.
        QVERIFY(QFileInfo(f.path()).isDir());
        QCOMPARE(QDir(f.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("dedans")});
        // Only the blocking directory sits beside it: no temporary file is left behind.
        QCOMPARE(QDir(f.folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{SettingsFile::FileName});
        // Once the way is clear, the same save succeeds.
        QVERIFY(QDir(f.path()).removeRecursively());
        QCOMPARE(record(Settings(), f.path(), false), QString());
        QVERIFY(QFileInfo(f.path()).isFile());
    }
};

// Builds a main with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TstSettings)
#include "tst_settings.moc"
