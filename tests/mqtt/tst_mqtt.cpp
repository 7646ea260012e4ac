// The inputs on MQTT as a home-automation hub meets them: Debian's mosquitto
// started here with a password file and a TLS listener from a CA of the
// test's own, mosquitto_sub as the hub, and the real tessivo-service (or, to
// unplug the simulated board, the engine in this process) as the sender.
#include "BrokerMqtt.h"
#include "ServiceReel.h"

#include <Recepteur.h>
#include <acquisition/SimulatedBoard.h>
#include <engine/Engine.h>
#include <mqtt/MqttPublisher.h>
#include <mqtt/MqttTopics.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

constexpr int DelaiArret = 15'000;
const QString Base = QStringLiteral("tessivo/cave_a_vin");

QString sujet(const char *fin)
{
    return Base + u'/' + QString::fromLatin1(fin);
}

bool ecrireScript(const QString &chemin, const QByteArray &texte)
{
    QSaveFile f(chemin);
    return f.open(QIODevice::WriteOnly) && f.write(texte) == texte.size() && f.commit();
}

// The [MQTT] section of a board named "Cave à vin" on the broker's plain port.
QByteArray sectionMqtt(const BrokerMqtt &broker, const QByteArray &motDePasse = "secret")
{
    return "[MQTT]\nADRESSE=mqtt://127.0.0.1:" + QByteArray::number(broker.port()) +
           "\nLOGIN=jean\nPASS=" + motDePasse + "\nNOM=Cave à vin\n";
}

// A board on COM3 that follows the folder's script file ("entrees"), its HTTP
// reports to an address, and the section given.
QString ecrireParametres(const QTemporaryDir &dossier, const QByteArray &adresseHttp,
                         const QByteArray &periode, const QByteArray &section)
{
    const QString chemin = dossier.filePath(QStringLiteral("Parametrage.ini"));
    QFile f(chemin);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write("[COM]\nCOM=COM3\nCOM3=script:" + dossier.filePath(QStringLiteral("entrees")).toUtf8() +
            "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nPERIODE=" + periode +
            "\nADRESSE=" + adresseHttp + "\n" + section);
    return chemin;
}

QStringList argumentsService(const QString &parametres, const QTemporaryDir &dossier)
{
    return {QStringLiteral("--parametres"), parametres, QStringLiteral("--etat"),
            dossier.filePath(QStringLiteral("etat"))};
}

// When the broker logged a line with that text, in seconds.
QList<qint64> instants(BrokerMqtt &broker, QByteArrayView texte)
{
    QList<qint64> t;
    for (const QByteArray &ligne : broker.journal().split('\n'))
        if (ligne.contains(texte))
            t << ligne.left(ligne.indexOf(':')).toLongLong();
    return t;
}

// When the broker refused a login.
QList<qint64> refus(BrokerMqtt &broker)
{
    return instants(broker, ": Sending CONNACK to 127.0.0.1 (0, 5)");
}

// The first four attempts back off: 1 s, 2 s and 4 s apart. The broker's
// clock counts whole seconds, and a loaded machine only ever lengthens a
// delay (an early one may well come out longer than the next), so the
// delays are not compared one by one: the third is at least 3 s and the
// three together at least 6 s. A client retrying every second, or every
// two, fails both unless the machine stalls it for seconds at the right
// moment.
bool delaisCroissants(const QList<qint64> &t)
{
    return t.size() >= 4 && t[3] - t[2] >= 3 && t[3] - t[0] >= 6;
}

} // namespace

class TstMqtt final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        qunsetenv("NOTIFY_SOCKET");
        qunsetenv("WATCHDOG_USEC");
    }

    void identifiants_data()
    {
        QTest::addColumn<QString>("nom");
        QTest::addColumn<QString>("identifiant");
        QTest::newRow("accents et espaces") << "Cave à vin"
                                            << "cave_a_vin";
        QTest::newRow("signes en suite") << "Chaufferie n°2 -- Est!"
                                         << "chaufferie_n_2_est";
        QTest::newRow("majuscules et chiffres") << "TESSIVO42"
                                                << "tessivo42";
        // Nothing of the name left: distinct names keep distinct ids, the
        // same from version to version (a new id is a new device for a hub).
        QTest::newRow("rien d'utilisable") << "°°° / ###"
                                           << "062eec38";
        QTest::newRow("chinois") << "中文"
                                 << "72726d88";
        QTest::newRow("japonais") << "日本"
                                  << "cf2abf0c";
        QTest::newRow("grec") << "Ωμέγα"
                              << "59b35e54";
        // Letters lost, others left: what is left would make "2" of both, one
        // device for two boards.
        QTest::newRow("chinois et chiffre") << "中文 2"
                                            << "2_d513f4b5";
        QTest::newRow("japonais et chiffre") << "日本 2"
                                             << "2_367cd00e";
        QTest::newRow("lettre latine sans décomposition") << "Straße 1"
                                                          << "stra_e_1_4ed1be7d";
        // Beyond the first plane, a letter is two UTF-16 units.
        QTest::newRow("lettre hors du premier plan") << "Cuve 𠀀"
                                                     << "cuve_b62f8acf";
        QTest::newRow("autre lettre hors du premier plan") << "Cuve 𠀁"
                                                           << "cuve_bcc5ab75";
        // The same name saved with its accents apart: the same device.
        QTest::newRow("grec décomposé") << "Ω\u03bc\u03b5\u0301\u03b3\u03b1"
                                        << "59b35e54";
        QTest::newRow("vide") << ""
                              << "tessivo";
    }
    void identifiants()
    {
        QFETCH(QString, nom);
        QTEST(MqttTopics::identifiant(nom), "identifiant");
    }

    // The device's unique id: a name that is its own id but for letter case
    // keeps the id it always had (no duplicate entities in a hub); any other
    // is told from every other name, where the folded id alone made one
    // device of "Pompe A" and "pompe-a", and a short hash could too.
    void identifiantsUniques_data()
    {
        QTest::addColumn<QString>("nom");
        QTest::addColumn<QString>("identifiant");
        QTest::newRow("déjà un identifiant") << "chaufferie_2"
                                             << "chaufferie_2";
        QTest::newRow("majuscules seules") << "Tessivo"
                                           << "tessivo";
        QTest::newRow("espace") << "Pompe A"
                                << "pompe_a-kbxw24dfebaq";
        QTest::newRow("tiret") << "pompe-a"
                               << "pompe_a-obxw24dffvqq";
        QTest::newRow("accents") << "Cave à vin"
                                 << "cave_a_vin-inqxmzjayoqca5tjny";
        QTest::newRow("rien de latin") << "中文"
                                       << "72726d88-4s4k3zuwq4";
    }
    void identifiantsUniques()
    {
        QFETCH(QString, nom);
        QTEST(MqttTopics::identifiantUnique(nom), "identifiant");
    }

    // The broker's address as the log says it, from the settings' address.
    void adresses_data()
    {
        QTest::addColumn<QByteArray>("adresse");
        QTest::addColumn<QString>("affichee");
        QTest::newRow("ipv4") << QByteArray("mqtt://127.0.0.1") << "mqtt://127.0.0.1:1883";
        QTest::newRow("nom, tls") << QByteArray("mqtts://broker.lan:8884")
                                  << "mqtts://broker.lan:8884";
        QTest::newRow("ipv6") << QByteArray("mqtt://[::1]:1999") << "mqtt://[::1]:1999";
    }
    void adresses()
    {
        QFETCH(QByteArray, adresse);
        QTemporaryDir dossier;
        const QString chemin = dossier.filePath(QStringLiteral("Parametrage.ini"));
        QVERIFY(ecrireScript(chemin, "[MQTT]\nADRESSE=" + adresse + "\n"));
        Settings reglages;
        SettingsFile::charger(reglages, chemin);
        QTEST(MqttPublisher(reglages.mqtt).adresse(), "affichee");
    }

    // The longest period the settings allow is past what a Qt timer counts
    // in milliseconds: the state is then published again at that timer's
    // longest instead.
    void periodeLaPlusLongue()
    {
        Settings::Mqtt reglages;
        reglages.hote = QStringLiteral("127.0.0.1");
        reglages.port = 1;
        MqttPublisher publicateur(reglages);
        const QTimer *periode = publicateur.findChild<QTimer *>();
        QVERIFY(periode);
        publicateur.definirPeriode(60);
        QCOMPARE(periode->interval(), 60'000);
        publicateur.definirPeriode(Settings::PeriodeMax);
        QVERIFY(periode->isActive());
        QCOMPARE(periode->interval(), std::numeric_limits<int>::max());
    }

    // What a hub finds on the broker: the state as retained messages and one
    // device of nine entities; a change goes out at once, with only the
    // inputs that changed.
    void etatsRetenusEtDecouverte()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "5"));
        Abonne temoin;
        QVERIFY(temoin.demarrer(broker));
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, "http://127.0.0.1:9/r", "3600", sectionMqtt(broker)),
            dossier)));
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "online"),
                 qPrintable(temoin.texte() + QString::fromUtf8(service.journal())));
        const QByteArray connecte =
            "<5>MQTT : connecté à mqtt://127.0.0.1:" + QByteArray::number(broker.port()) +
            ", publication sous tessivo/cave_a_vin";
        QVERIFY2(service.attendreLigne(connecte), service.journal().constData());

        // A hub that comes later gets everything as retained messages.
        Abonne hub;
        QVERIFY(hub.demarrer(broker));
        QVERIFY2(hub.attendre(sujet("disponibilite"), "online"), qPrintable(hub.texte()));
        QTRY_COMPARE_WITH_TIMEOUT(hub.messages().size(), 19, 10'000);
        QMap<QString, QByteArray> retenus;
        for (const MessageRecu &m : hub.messages()) {
            QVERIFY2(m.retenu, qPrintable(m.sujet));
            retenus.insert(m.sujet, m.contenu);
        }
        QCOMPARE(retenus.value(sujet("octet")), QByteArray("5"));
        const char *entrees[] = {"ON", "OFF", "ON", "OFF", "OFF", "OFF", "OFF", "OFF"};
        for (int bit = 0; bit < 8; ++bit)
            QCOMPARE(retenus.value(Base + u"/D" + QString::number(bit)), QByteArray(entrees[bit]));

        QSet<QString> uniques;
        const auto config = [&](const QString &topic) {
            const QJsonObject o = QJsonDocument::fromJson(retenus.value(topic)).object();
            uniques.insert(o.value(QStringLiteral("unique_id")).toString());
            const QJsonObject device = o.value(QStringLiteral("device")).toObject();
            [&] {
                QCOMPARE(o.value(QStringLiteral("availability_topic")).toString(),
                         sujet("disponibilite"));
                QCOMPARE(o.value(QStringLiteral("payload_available")).toString(), u"online");
                QCOMPARE(o.value(QStringLiteral("payload_not_available")).toString(), u"offline");
                QCOMPARE(device.value(QStringLiteral("identifiers")).toVariant().toStringList(),
                         QStringList{QStringLiteral("tessivo_cave_a_vin-inqxmzjayoqca5tjny")});
                QCOMPARE(device.value(QStringLiteral("name")).toString(), u"Cave à vin");
            }();
            return o;
        };
        for (int bit = 0; bit < 8; ++bit) {
            const QString d = QString::number(bit);
            const QJsonObject o =
                config(u"homeassistant/binary_sensor/tessivo_cave_a_vin-inqxmzjayoqca5tjny/d" + d +
                       u"/config");
            QCOMPARE(o.value(QStringLiteral("name")).toString(), u"D" + d);
            QCOMPARE(o.value(QStringLiteral("unique_id")).toString(),
                     u"tessivo_cave_a_vin-inqxmzjayoqca5tjny_d" + d);
            QCOMPARE(o.value(QStringLiteral("state_topic")).toString(), Base + u"/D" + d);
            QCOMPARE(o.value(QStringLiteral("payload_on")).toString(), u"ON");
            QCOMPARE(o.value(QStringLiteral("payload_off")).toString(), u"OFF");
        }
        const QJsonObject octet = config(QStringLiteral(
            "homeassistant/sensor/tessivo_cave_a_vin-inqxmzjayoqca5tjny/octet/config"));
        QCOMPARE(octet.value(QStringLiteral("state_topic")).toString(), sujet("octet"));
        QCOMPARE(uniques.size(), 9);

        // 5 -> 6: D0 falls, D1 rises, D2 stays and is not sent again.
        const qsizetype avant = temoin.messages().size();
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "6"));
        QVERIFY2(temoin.attendre(sujet("D1"), "ON"), qPrintable(temoin.texte()));
        const QList<MessageRecu> apres = temoin.messages().mid(avant);
        QStringList sujets;
        for (const MessageRecu &m : apres)
            sujets << m.sujet;
        QCOMPARE(sujets, (QStringList{sujet("octet"), sujet("D0"), sujet("D1")}));
        QCOMPARE(apres[0].contenu, QByteArray("6"));
        QCOMPARE(apres[1].contenu, QByteArray("OFF"));
        QVERIFY(!apres[0].retenu); // live, to a subscriber already there

        // A clean stop says offline, and leaves nothing behind (a sanitizer
        // build's leak check runs at the exit).
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
        QCOMPARE(service.processus().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.processus().exitCode(), 0);
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "offline"), qPrintable(temoin.texte()));
    }

    // Counters on the broker: each a sensor of the device, retained, whose
    // discovery says a total that never goes down (a duration in seconds for
    // time ON, the factor and unit for Home Assistant to show), and whose
    // state follows the count.
    void compteurs()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "0"));
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, "http://127.0.0.1:9/r", "3600",
                             sectionMqtt(broker) + "[COMPTEURS]\nD0=impulsions 0.5 L\nD1=marche\n"),
            dossier)));
        Abonne hub;
        QVERIFY(hub.demarrer(broker));
        const QString racine = QStringLiteral("homeassistant/sensor/tessivo_cave_a_vin-"
                                              "inqxmzjayoqca5tjny/");
        QVERIFY2(hub.attendre(sujet("impulsions_d0"), "0"),
                 qPrintable(hub.texte() + QString::fromUtf8(service.journal())));
        // Ten pulses on D0, D1 on for each.
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "alterne 0 3 20"));
        QVERIFY2(hub.attendre(sujet("impulsions_d0"), "10"), qPrintable(hub.texte()));

        const auto config = [&](const char *objet) {
            const auto m = hub.dernier(racine + QString::fromLatin1(objet) + u"/config");
            return m ? QJsonDocument::fromJson(m->contenu).object() : QJsonObject();
        };
        const QJsonObject impulsions = config("impulsions_d0");
        QCOMPARE(impulsions.value(QStringLiteral("state_class")).toString(), u"total_increasing");
        QCOMPARE(impulsions.value(QStringLiteral("state_topic")).toString(),
                 sujet("impulsions_d0"));
        QCOMPARE(impulsions.value(QStringLiteral("unit_of_measurement")).toString(), u"L");
        QCOMPARE(impulsions.value(QStringLiteral("value_template")).toString(),
                 u"{{ value | int * 0.5 }}");
        QCOMPARE(impulsions.value(QStringLiteral("unique_id")).toString(),
                 u"tessivo_cave_a_vin-inqxmzjayoqca5tjny_impulsions_d0");
        const QJsonObject marche = config("marche_d1");
        QCOMPARE(marche.value(QStringLiteral("state_class")).toString(), u"total_increasing");
        QCOMPARE(marche.value(QStringLiteral("device_class")).toString(), u"duration");
        QCOMPARE(marche.value(QStringLiteral("unit_of_measurement")).toString(), u"s");
        QCOMPARE(marche.value(QStringLiteral("state_topic")).toString(), sujet("marche_d1"));
        QVERIFY(!marche.contains(QStringLiteral("value_template")));

        // A hub that comes later finds the count retained.
        Abonne tard;
        QVERIFY(tard.demarrer(broker));
        QVERIFY2(tard.attendre(sujet("impulsions_d0"), "10"), qPrintable(tard.texte()));
        QVERIFY(tard.dernier(sujet("impulsions_d0"))->retenu);
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    // With nothing changing, the state and the availability go out again at
    // each period.
    void publicationALaPeriode()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "129"));
        Abonne temoin;
        QVERIFY(temoin.demarrer(broker, Base + u"/+"));
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, "http://127.0.0.1:9/r", "1", sectionMqtt(broker)), dossier)));
        // The byte and the availability each time (the availability is
        // "offline" until the board's first reading).
        const auto compter = [&](const char *fin, const QByteArray &contenu) {
            qsizetype n = 0;
            for (const MessageRecu &m : temoin.messages())
                n += m.sujet == sujet(fin) && m.contenu == contenu;
            return n;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(compter("octet", "129") >= 3 &&
                                      compter("disponibilite", "online") >= 3,
                                  qPrintable(temoin.texte()), 20'000);
        for (const MessageRecu &m : temoin.messages())
            if (m.sujet == sujet("octet"))
                QCOMPARE(m.contenu, QByteArray("129"));
    }

private:
    // Where the availability tests start: a broker, a board reading 1, a
    // witness of the availability topic, and the service online.
    struct EnLigne
    {
        BrokerMqtt broker;
        QTemporaryDir dossier;
        Abonne temoin;
        ServiceReel service;
    };
    void demarrerEnLigne(EnLigne &e)
    {
        QVERIFY2(e.broker.demarrer(), e.broker.erreur().constData());
        QVERIFY(ecrireScript(e.dossier.filePath(QStringLiteral("entrees")), "1"));
        QVERIFY(e.temoin.demarrer(e.broker, sujet("disponibilite")));
        QVERIFY(e.service.demarrer(argumentsService(
            ecrireParametres(e.dossier, "http://127.0.0.1:9/r", "3600", sectionMqtt(e.broker)),
            e.dossier)));
        QVERIFY2(e.temoin.attendre(sujet("disponibilite"), "online"), qPrintable(e.temoin.texte()));
    }

private Q_SLOTS:
    // The broker says offline for a sender killed outright (its last will),
    // and keeps it for a hub that comes later.
    void horsLigneApresKill9()
    {
        EnLigne e;
        demarrerEnLigne(e);
        if (QTest::currentTestFailed())
            return;
        auto &[broker, dossier, temoin, service] = e;
        ::kill(pid_t(service.pid()), SIGKILL);
        QVERIFY(service.processus().waitForFinished(DelaiArret));
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "offline"), qPrintable(temoin.texte()));

        Abonne hub;
        QVERIFY(hub.demarrer(broker, sujet("disponibilite")));
        QVERIFY(hub.attendre(sujet("disponibilite"), "offline"));
        QVERIFY(hub.messages().first().retenu);
    }

    // An earlier run that died with the power keeps its connection on the
    // broker until the keepalive runs out; its last will, "offline", then
    // lands after our "online" (a client publishing it stands for it here).
    // It must not stand while we run with the board read.
    void horsLignePerimeRemplace()
    {
        EnLigne e;
        demarrerEnLigne(e);
        if (QTest::currentTestFailed())
            return;
        auto &[broker, dossier, temoin, service] = e;

        const qsizetype avant = temoin.messages().size();
        QByteArray sortie;
        QVERIFY2(lancer(programmeMosquitto(QStringLiteral("mosquitto_pub")),
                        {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(broker.port()), QStringLiteral("-u"), BrokerMqtt::Login,
                         QStringLiteral("-P"), BrokerMqtt::MotDePasse, QStringLiteral("-q"),
                         QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("-t"),
                         sujet("disponibilite"), QStringLiteral("-m"), QStringLiteral("offline")},
                        &sortie),
                 sortie.constData());
        // The stale "offline", then an "online" of ours after it (the one
        // each period brings may come before it too).
        const auto enLigneApres = [&] {
            const QList<MessageRecu> l = temoin.messages();
            qsizetype horsLigne = -1;
            for (qsizetype i = avant; i < l.size(); ++i) {
                if (l[i].sujet != sujet("disponibilite"))
                    continue;
                if (l[i].contenu == "offline" && horsLigne < 0)
                    horsLigne = i;
                else if (l[i].contenu == "online" && horsLigne >= 0)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(enLigneApres(), qPrintable(temoin.texte()), 20'000);
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "online"), qPrintable(temoin.texte()));

        // What a hub that comes later reads.
        Abonne hub;
        QVERIFY(hub.demarrer(broker, sujet("disponibilite")));
        QVERIFY2(hub.attendre(sujet("disponibilite"), "online"), qPrintable(hub.texte()));
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    // The broker goes away and comes back empty (it keeps nothing on disk):
    // the loss is said once, and everything is published again.
    void reconnexionApresRedemarrage()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "3"));
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, "http://127.0.0.1:9/r", "3600", sectionMqtt(broker)),
            dossier)));
        QVERIFY2(service.attendreLigne("MQTT : connecté"), service.journal().constData());

        broker.arreter();
        QVERIFY2(service.attendreLigne("<4>MQTT : connexion perdue avec mqtt://127.0.0.1:"),
                 service.journal().constData());
        // The board changes while the broker is away.
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "12"));
        QVERIFY2(broker.relancer(), broker.erreur().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(service.compter("MQTT : connecté") == 2,
                                  service.journal().constData(), 30'000);

        Abonne hub;
        QVERIFY(hub.demarrer(broker));
        QVERIFY2(hub.attendre(sujet("disponibilite"), "online"),
                 qPrintable(hub.texte() + QString::fromUtf8(service.journal() + broker.journal())));
        QVERIFY2(hub.attendre(sujet("octet"), "12"), qPrintable(hub.texte()));
        QVERIFY2(hub.attendre(sujet("D3"), "ON"), qPrintable(hub.texte()));
        QVERIFY(hub.dernier(QStringLiteral(
            "homeassistant/sensor/tessivo_cave_a_vin-inqxmzjayoqca5tjny/octet/config")));
        QCOMPARE(service.compter("MQTT : connexion perdue"), 1);
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    // A refused login is said once, in French, and tried again with growing
    // delays; the HTTP reports to the real receiver go on meanwhile.
    void motDePasseRefuse()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "7"));
        Recepteur recepteur;
        QVERIFY2(recepteur.demarrer(
                     {QStringLiteral("--base"), dossier.filePath(QStringLiteral("recus.sqlite"))},
                     dossier.filePath(QStringLiteral("recepteur.txt"))),
                 recepteur.sortie().constData());
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, recepteur.url(QStringLiteral("/t.php")).toUtf8(), "1",
                             sectionMqtt(broker, "faux")),
            dossier)));

        // Four attempts, backing off (see delaisCroissants).
        QTRY_VERIFY2_WITH_TIMEOUT(refus(broker).size() >= 4, broker.journal().constData(), 40'000);
        QVERIFY2(delaisCroissants(refus(broker)), broker.journal().constData());

        QCOMPARE(service.compter("MQTT : "), 1);
        QVERIFY2(service.journal().contains(QByteArray(
                     "<4>MQTT : connexion impossible à mqtt://127.0.0.1:" +
                     QByteArray::number(broker.port()) +
                     " : login ou mot de passe refusé par le broker ; nouvel essai dans 1 s, puis "
                     "de plus en plus espacé (jusqu'à 60 s)")),
                 service.journal().constData());
        // A report a second, as without the broker: as many as seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            rapportsRecus(dossier.filePath(QStringLiteral("recus.sqlite"))).size() >= 5, 15'000);
        const QList<RapportRecu> recus =
            rapportsRecus(dossier.filePath(QStringLiteral("recus.sqlite")));
        const qint64 duree = recus.last().recu - recus.first().recu;
        QVERIFY2(duree <= (recus.size() + 2) * 1'000, qPrintable(QString::number(duree)));
        for (const RapportRecu &r : recus)
            QCOMPARE(r.valdec.toInt(), 7);
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    // A broker that takes the login and drops the client at once (here: the
    // discovery messages are past the largest packet it takes): the same
    // outage as a refused login, the delays growing and the log said once.
    void connexionCoupeeAussitot()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer("max_packet_size 200\n"), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "7"));
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, "http://127.0.0.1:9/r", "3600", sectionMqtt(broker)),
            dossier)));
        const QByteArray accepte = "Sending CONNACK to tessivo-cave_a_vin-" +
                                   QByteArray::number(service.pid()) + " (0, 0)";
        QTRY_VERIFY2_WITH_TIMEOUT(instants(broker, accepte).size() >= 4,
                                  broker.journal().constData(), 40'000);
        QVERIFY2(delaisCroissants(instants(broker, accepte)), broker.journal().constData());
        // Connected, lost, connected again; then the drops stay quiet.
        const QList<QByteArray> lignes = service.lignes();
        QStringList mqtt;
        for (const QByteArray &l : lignes)
            if (l.contains("MQTT : "))
                mqtt << QString::fromUtf8(l.left(l.indexOf(" mqtt://")));
        QCOMPARE(mqtt, (QStringList{QStringLiteral("<5>MQTT : connecté à"),
                                    QStringLiteral("<4>MQTT : connexion perdue avec"),
                                    QStringLiteral("<5>MQTT : connecté à")}));
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    // Topics libmosquitto refuses (settings made here, past the settings'
    // checks): said once, in French; a last will it refuses publishes
    // nothing at all, since nobody would learn of our death.
    void refusLocaux_data()
    {
        QTest::addColumn<QString>("prefixe");
        QTest::addColumn<QString>("decouverte");
        QTest::addColumn<QString>("message");
        QTest::newRow("decouverte joker")
            << "tessivo"
            << "ha/+"
            << "MQTT : publication refusée sur "
               "ha/+/binary_sensor/tessivo_cave_a_vin-inqxmzjayoqca5tjny/d0/config : "
               "sujet ou paramètre invalide";
        QTest::newRow("prefixe joker")
            << "maison/+"
            << "homeassistant"
            << "MQTT : dernière volonté refusée sur maison/+/cave_a_vin/disponibilite : sujet ou "
               "paramètre invalide ; rien n'est publié sur mqtt://127.0.0.1:%1";
    }
    void refusLocaux()
    {
        QFETCH(QString, prefixe);
        QFETCH(QString, decouverte);
        QFETCH(QString, message);
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        Abonne temoin;
        QVERIFY(temoin.demarrer(broker, sujet("disponibilite")));
        Settings::Mqtt reglages;
        reglages.hote = QStringLiteral("127.0.0.1");
        reglages.port = broker.port();
        reglages.login = BrokerMqtt::Login;
        reglages.pass = BrokerMqtt::MotDePasse;
        reglages.nom = QStringLiteral("Cave à vin");
        reglages.prefixe = prefixe;
        reglages.decouverte = decouverte;
        MqttPublisher publicateur(reglages);
        QSignalSpy etablie(&publicateur, &MqttPublisher::connexionEtablie);
        QSignalSpy echec(&publicateur, &MqttPublisher::connexionEchouee);
        publicateur.definirLisible(true);
        publicateur.lecture(5);
        publicateur.demarrer();
        QTRY_COMPARE_WITH_TIMEOUT(echec.size(), 1, 20'000);
        QCOMPARE(echec.first().first().toString(),
                 message.replace(QStringLiteral("%1"), QString::number(broker.port())));
        if (prefixe == u"tessivo") {
            // The rest goes out, and the refusals that follow stay quiet.
            QVERIFY2(temoin.attendre(sujet("disponibilite"), "online"), qPrintable(temoin.texte()));
            QCOMPARE(etablie.size(), 1);
            QCOMPARE(echec.size(), 1);
        } else {
            QVERIFY(!publicateur.estConnecte());
            QVERIFY(etablie.isEmpty());
        }
        publicateur.arreter();
    }

    // TLS: the broker's certificate is verified against the CA given; without
    // it, against the system's, which do not know the test's CA.
    void tls_data()
    {
        QTest::addColumn<bool>("avecCa");
        QTest::addColumn<QString>("hote");
        QTest::addColumn<QByteArray>("ligne");
        QTest::newRow("CA donnee")
            << true << "127.0.0.1" << QByteArray("<5>MQTT : connecté à mqtts://127.0.0.1:");
        QTest::newRow("CA donnee, nom")
            << true << "localhost" << QByteArray("<5>MQTT : connecté à mqtts://localhost:");
        QTest::newRow("CA du systeme")
            << false << "127.0.0.1"
            << QByteArray("<4>MQTT : connexion impossible à mqtts://127.0.0.1:%1 : échec TLS");
    }
    void tls()
    {
        QFETCH(bool, avecCa);
        QFETCH(QString, hote);
        QFETCH(QByteArray, ligne);
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "2"));
        Abonne temoin;
        QVERIFY(temoin.demarrer(broker, sujet("disponibilite")));
        const QByteArray section = "[MQTT]\nADRESSE=mqtts://" + hote.toUtf8() + ':' +
                                   QByteArray::number(broker.portTls()) +
                                   "\nLOGIN=jean\nPASS=secret\nNOM=Cave à vin\n" +
                                   (avecCa ? "CA=" + broker.ca().toUtf8() + "\n" : QByteArray());
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, "http://127.0.0.1:9/r", "3600", section), dossier)));
        ligne.replace("%1", QByteArray::number(broker.portTls()));
        QVERIFY2(service.attendreLigne(ligne), service.journal().constData());
        if (avecCa)
            QVERIFY2(temoin.attendre(sujet("disponibilite"), "online"), qPrintable(temoin.texte()));
        else
            QVERIFY(temoin.messages().isEmpty());
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    // A CA file that cannot be used is said as such, naming it, and nothing
    // is published, rather than a TLS failure at each attempt.
    void caInutilisable_data()
    {
        QTest::addColumn<QByteArray>("contenu"); // empty: a directory
        QTest::addColumn<QString>("message");
        QTest::newRow("dossier") << QByteArray() << "inutilisable : %1 (ce n'est pas un fichier)";
        QTest::newRow("pas PEM") << QByteArray("pas un certificat\n")
                                 << "inutilisable : %1 (aucun certificat PEM dedans)";
    }
    void caInutilisable()
    {
        QFETCH(QByteArray, contenu);
        QFETCH(QString, message);
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        QVERIFY(ecrireScript(dossier.filePath(QStringLiteral("entrees")), "2"));
        const QString ca = dossier.filePath(QStringLiteral("ca"));
        if (contenu.isEmpty())
            QVERIFY(QDir().mkdir(ca));
        else
            QVERIFY(ecrireScript(ca, contenu));
        const QByteArray section =
            "[MQTT]\nADRESSE=mqtts://127.0.0.1:" + QByteArray::number(broker.portTls()) +
            "\nLOGIN=jean\nPASS=secret\nNOM=Cave à vin\nCA=" + ca.toUtf8() + "\n";
        ServiceReel service;
        QVERIFY(service.demarrer(argumentsService(
            ecrireParametres(dossier, "http://127.0.0.1:9/r", "3600", section), dossier)));
        const QByteArray ligne =
            "<4>MQTT : certificat d'autorité " + message.arg(ca).toUtf8() +
            " ; rien n'est publié sur mqtts://127.0.0.1:" + QByteArray::number(broker.portTls()) +
            '\n';
        QVERIFY2(service.attendreLigne(ligne), service.journal().constData());
        QCOMPARE(service.compter("MQTT : "), 1);
        QVERIFY(service.signaler(SIGTERM, DelaiArret));
    }

    // The engine as the window runs it (readings flat out): the board
    // unplugged is offline, plugged back online with its inputs; the stop
    // says offline; without [MQTT] there is no client at all.
    void moteurCarteDebranchee()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.demarrer(), broker.erreur().constData());
        QTemporaryDir dossier;
        const auto carte = SimulatedBoard::partagee();
        carte->fixerEntrees(0x81);
        const auto remettre = qScopeGuard([carte] {
            carte->brancher(true);
            carte->compterChaqueSeconde();
        });
        Abonne temoin;
        QVERIFY(temoin.demarrer(broker));
        const QString chemin = dossier.filePath(QStringLiteral("Parametrage.ini"));
        {
            QFile f(chemin);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nENVOI=0\n" + sectionMqtt(broker));
        }
        Engine::Options options;
        options.stateDirectory = dossier.filePath(QStringLiteral("etat"));
        Engine moteur(options);
        QSignalSpy connecte(&moteur, &Engine::brokerConnected);
        moteur.loadSettings(chemin);
        QVERIFY(moteur.publishesToBroker());
        QCOMPARE(moteur.pressPortSwitch(QStringLiteral("COM3")),
                 std::optional(Engine::PortState::Open));
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "online"), qPrintable(temoin.texte()));
        QVERIFY(temoin.attendre(sujet("octet"), "129"));
        QCOMPARE(connecte.size(), 1);

        carte->brancher(false);
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "offline"), qPrintable(temoin.texte()));
        carte->fixerEntrees(0x80);
        carte->brancher(true);
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "online"), qPrintable(temoin.texte()));
        QVERIFY(temoin.attendre(sujet("D0"), "OFF"));
        QCOMPARE(temoin.dernier(sujet("octet"))->contenu, QByteArray("128"));

        moteur.stop();
        QVERIFY2(temoin.attendre(sujet("disponibilite"), "offline"), qPrintable(temoin.texte()));

        // The same engine given settings without [MQTT]: no client left.
        Settings sans = moteur.settings();
        sans.mqtt = {};
        moteur.applySettings(sans);
        QVERIFY(!moteur.publishesToBroker());
    }
};

QTEST_GUILESS_MAIN(TstMqtt)
#include "tst_mqtt.moc"
