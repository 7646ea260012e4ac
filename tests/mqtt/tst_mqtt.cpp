// The inputs on MQTT as a home-automation hub meets them: Debian's mosquitto
// started here with a password file and a TLS listener from a CA of the
// test's own, mosquitto_sub as the hub, and the real tessivo-service (or, to
// unplug the simulated board, the engine in this process) as the sender.
#include "BrokerMqtt.h"
#include "RealService.h"

#include <ReceiverProcess.h>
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

constexpr int StopTimeout = 15'000;
const QString Base = QStringLiteral("tessivo/cave_a_vin");

QString subject(const char *end)
{
    return Base + u'/' + QString::fromLatin1(end);
}

bool writeScript(const QString &path, const QByteArray &text)
{
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size() && f.commit();
}

// The [MQTT] section of a board named "Cave à vin" on the broker's plain port.
QByteArray sectionMqtt(const BrokerMqtt &broker, const QByteArray &password = "secret")
{
    return "[MQTT]\nADRESSE=mqtt://127.0.0.1:" + QByteArray::number(broker.port()) +
           "\nLOGIN=jean\nPASS=" + password + "\nNOM=Cave à vin\n";
}

// A board on COM3 that follows the folder's script file ("entrees"), its HTTP
// reports to an address, and the section given.
QString writeSettings(const QTemporaryDir &folder, const QByteArray &httpAddress,
                      const QByteArray &period, const QByteArray &section)
{
    const QString path = folder.filePath(QStringLiteral("Parametrage.ini"));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return {};
    f.write("[COM]\nCOM=COM3\nCOM3=script:" + folder.filePath(QStringLiteral("entrees")).toUtf8() +
            "\n[HTTP]\nLOGIN=jean\nPASS=secret\nENVOI=1\nPERIODE=" + period +
            "\nADRESSE=" + httpAddress + "\n" + section);
    return path;
}

QStringList argumentsService(const QString &settings, const QTemporaryDir &folder)
{
    return {QStringLiteral("--parametres"), settings, QStringLiteral("--etat"),
            folder.filePath(QStringLiteral("etat"))};
}

// When the broker logged a line with that text, in seconds.
QList<qint64> instants(BrokerMqtt &broker, QByteArrayView text)
{
    QList<qint64> t;
    for (const QByteArray &line : broker.journal().split('\n'))
        if (line.contains(text))
            t << line.left(line.indexOf(':')).toLongLong();
    return t;
}

// When the broker refused a login.
QList<qint64> refusal(BrokerMqtt &broker)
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
bool growingDelays(const QList<qint64> &t)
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

    void identifiers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("slug");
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
    void identifiers()
    {
        QFETCH(QString, name);
        QTEST(MqttTopics::slug(name), "slug");
    }

    // The device's unique id: a name that is its own id but for letter case
    // keeps the id it always had (no duplicate entities in a hub); any other
    // is told from every other name, where the folded id alone made one
    // device of "Pompe A" and "pompe-a", and a short hash could too.
    void uniqueIdentifiers_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("slug");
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
    void uniqueIdentifiers()
    {
        QFETCH(QString, name);
        QTEST(MqttTopics::uniqueSlug(name), "slug");
    }

    // The broker's address as the log says it, from the settings' address.
    void addresses_data()
    {
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QString>("affichee");
        QTest::newRow("ipv4") << QByteArray("mqtt://127.0.0.1") << "mqtt://127.0.0.1:1883";
        QTest::newRow("nom, tls") << QByteArray("mqtts://broker.lan:8884")
                                  << "mqtts://broker.lan:8884";
        QTest::newRow("ipv6") << QByteArray("mqtt://[::1]:1999") << "mqtt://[::1]:1999";
    }
    void addresses()
    {
        QFETCH(QByteArray, address);
        QTemporaryDir folder;
        const QString path = folder.filePath(QStringLiteral("Parametrage.ini"));
        QVERIFY(writeScript(path, "[MQTT]\nADRESSE=" + address + "\n"));
        Settings settings;
        SettingsFile::load(settings, path);
        QTEST(MqttPublisher(settings.mqtt).address(), "affichee");
    }

    // The longest period the settings allow is past what a Qt timer counts
    // in milliseconds: the state is then published again at that timer's
    // longest instead.
    void longestPeriod()
    {
        Settings::Mqtt settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = 1;
        MqttPublisher publisher(settings);
        const QTimer *period = publisher.findChild<QTimer *>();
        QVERIFY(period);
        publisher.setPeriod(60);
        QCOMPARE(period->interval(), 60'000);
        publisher.setPeriod(Settings::MaxPeriod);
        QVERIFY(period->isActive());
        QCOMPARE(period->interval(), std::numeric_limits<int>::max());
    }

    // What a hub finds on the broker: the state as retained messages and one
    // device of nine entities; a change goes out at once, with only the
    // inputs that changed.
    void retainedStatesAndDiscovery()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "5"));
        Subscriber control;
        QVERIFY(control.start(broker));
        RealService service;
        QVERIFY(service.start(argumentsService(
            writeSettings(folder, "http://127.0.0.1:9/r", "3600", sectionMqtt(broker)), folder)));
        QVERIFY2(control.waitFor(subject("disponibilite"), "online"),
                 qPrintable(control.text() + QString::fromUtf8(service.journal())));
        const QByteArray connected =
            "<5>MQTT : connecté à mqtt://127.0.0.1:" + QByteArray::number(broker.port()) +
            ", publication sous tessivo/cave_a_vin";
        QVERIFY2(service.waitForLine(connected), service.journal().constData());

        // A hub that comes later gets everything as retained messages.
        Subscriber hub;
        QVERIFY(hub.start(broker));
        QVERIFY2(hub.waitFor(subject("disponibilite"), "online"), qPrintable(hub.text()));
        QTRY_COMPARE_WITH_TIMEOUT(hub.messages().size(), 19, 10'000);
        QMap<QString, QByteArray> retainedByTopic;
        for (const ReceivedMessage &m : hub.messages()) {
            QVERIFY2(m.retained, qPrintable(m.subject));
            retainedByTopic.insert(m.subject, m.content);
        }
        QCOMPARE(retainedByTopic.value(subject("octet")), QByteArray("5"));
        const char *inputs[] = {"ON", "OFF", "ON", "OFF", "OFF", "OFF", "OFF", "OFF"};
        for (int bit = 0; bit < 8; ++bit)
            QCOMPARE(retainedByTopic.value(Base + u"/D" + QString::number(bit)),
                     QByteArray(inputs[bit]));

        QSet<QString> uniqueIds;
        const auto config = [&](const QString &topic) {
            const QJsonObject o = QJsonDocument::fromJson(retainedByTopic.value(topic)).object();
            uniqueIds.insert(o.value(QStringLiteral("unique_id")).toString());
            const QJsonObject device = o.value(QStringLiteral("device")).toObject();
            [&] {
                QCOMPARE(o.value(QStringLiteral("availability_topic")).toString(),
                         subject("disponibilite"));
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
        const QJsonObject byte = config(QStringLiteral(
            "homeassistant/sensor/tessivo_cave_a_vin-inqxmzjayoqca5tjny/octet/config"));
        QCOMPARE(byte.value(QStringLiteral("state_topic")).toString(), subject("octet"));
        QCOMPARE(uniqueIds.size(), 9);

        // 5 -> 6: D0 falls, D1 rises, D2 stays and is not sent again.
        const qsizetype before = control.messages().size();
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "6"));
        QVERIFY2(control.waitFor(subject("D1"), "ON"), qPrintable(control.text()));
        const QList<ReceivedMessage> after = control.messages().mid(before);
        QStringList topics;
        for (const ReceivedMessage &m : after)
            topics << m.subject;
        QCOMPARE(topics, (QStringList{subject("octet"), subject("D0"), subject("D1")}));
        QCOMPARE(after[0].content, QByteArray("6"));
        QCOMPARE(after[1].content, QByteArray("OFF"));
        QVERIFY(!after[0].retained); // live, to a subscriber already there

        // A clean stop says offline, and leaves nothing behind (a sanitizer
        // build's leak check runs at the exit).
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
        QCOMPARE(service.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.process().exitCode(), 0);
        QVERIFY2(control.waitFor(subject("disponibilite"), "offline"), qPrintable(control.text()));
    }

    // Counters on the broker: each a sensor of the device, retained, whose
    // discovery says a total that never goes down (a duration in seconds for
    // time ON, the factor and unit for Home Assistant to show), and whose
    // state follows the count.
    void counters()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "0"));
        RealService service;
        QVERIFY(service.start(argumentsService(
            writeSettings(folder, "http://127.0.0.1:9/r", "3600",
                          sectionMqtt(broker) + "[COMPTEURS]\nD0=impulsions 0.5 L\nD1=marche\n"),
            folder)));
        Subscriber hub;
        QVERIFY(hub.start(broker));
        const QString root = QStringLiteral("homeassistant/sensor/tessivo_cave_a_vin-"
                                            "inqxmzjayoqca5tjny/");
        QVERIFY2(hub.waitFor(subject("impulsions_d0"), "0"),
                 qPrintable(hub.text() + QString::fromUtf8(service.journal())));
        // Ten pulses on D0, D1 on for each.
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "alterne 0 3 20"));
        QVERIFY2(hub.waitFor(subject("impulsions_d0"), "10"), qPrintable(hub.text()));

        const auto config = [&](const char *object) {
            const auto m = hub.last(root + QString::fromLatin1(object) + u"/config");
            return m ? QJsonDocument::fromJson(m->content).object() : QJsonObject();
        };
        const QJsonObject pulses = config("impulsions_d0");
        QCOMPARE(pulses.value(QStringLiteral("state_class")).toString(), u"total_increasing");
        QCOMPARE(pulses.value(QStringLiteral("state_topic")).toString(), subject("impulsions_d0"));
        QCOMPARE(pulses.value(QStringLiteral("unit_of_measurement")).toString(), u"L");
        QCOMPARE(pulses.value(QStringLiteral("value_template")).toString(),
                 u"{{ value | int * 0.5 }}");
        QCOMPARE(pulses.value(QStringLiteral("unique_id")).toString(),
                 u"tessivo_cave_a_vin-inqxmzjayoqca5tjny_impulsions_d0");
        const QJsonObject onTime = config("marche_d1");
        QCOMPARE(onTime.value(QStringLiteral("state_class")).toString(), u"total_increasing");
        QCOMPARE(onTime.value(QStringLiteral("device_class")).toString(), u"duration");
        QCOMPARE(onTime.value(QStringLiteral("unit_of_measurement")).toString(), u"s");
        QCOMPARE(onTime.value(QStringLiteral("state_topic")).toString(), subject("marche_d1"));
        QVERIFY(!onTime.contains(QStringLiteral("value_template")));

        // A hub that comes later finds the count retained.
        Subscriber latecomer;
        QVERIFY(latecomer.start(broker));
        QVERIFY2(latecomer.waitFor(subject("impulsions_d0"), "10"), qPrintable(latecomer.text()));
        QVERIFY(latecomer.last(subject("impulsions_d0"))->retained);
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    // With nothing changing, the state and the availability go out again at
    // each period.
    void publishingAtThePeriod()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "129"));
        Subscriber control;
        QVERIFY(control.start(broker, Base + u"/+"));
        RealService service;
        QVERIFY(service.start(argumentsService(
            writeSettings(folder, "http://127.0.0.1:9/r", "1", sectionMqtt(broker)), folder)));
        // The byte and the availability each time (the availability is
        // "offline" until the board's first reading).
        const auto countQuery = [&](const char *end, const QByteArray &content) {
            qsizetype n = 0;
            for (const ReceivedMessage &m : control.messages())
                n += m.subject == subject(end) && m.content == content;
            return n;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(countQuery("octet", "129") >= 3 &&
                                      countQuery("disponibilite", "online") >= 3,
                                  qPrintable(control.text()), 20'000);
        for (const ReceivedMessage &m : control.messages())
            if (m.subject == subject("octet"))
                QCOMPARE(m.content, QByteArray("129"));
    }

private:
    // Where the availability tests start: a broker, a board reading 1, a
    // witness of the availability topic, and the service online.
    struct Online
    {
        BrokerMqtt broker;
        QTemporaryDir folder;
        Subscriber control;
        RealService service;
    };
    void startOnline(Online &e)
    {
        QVERIFY2(e.broker.start(), e.broker.error().constData());
        QVERIFY(writeScript(e.folder.filePath(QStringLiteral("entrees")), "1"));
        QVERIFY(e.control.start(e.broker, subject("disponibilite")));
        QVERIFY(e.service.start(argumentsService(
            writeSettings(e.folder, "http://127.0.0.1:9/r", "3600", sectionMqtt(e.broker)),
            e.folder)));
        QVERIFY2(e.control.waitFor(subject("disponibilite"), "online"),
                 qPrintable(e.control.text()));
    }

private Q_SLOTS:
    // The broker says offline for a sender killed outright (its last will),
    // and keeps it for a hub that comes later.
    void offlineAfterKill9()
    {
        Online e;
        startOnline(e);
        if (QTest::currentTestFailed())
            return;
        auto &[broker, folder, control, service] = e;
        ::kill(pid_t(service.pid()), SIGKILL);
        QVERIFY(service.process().waitForFinished(StopTimeout));
        QVERIFY2(control.waitFor(subject("disponibilite"), "offline"), qPrintable(control.text()));

        Subscriber hub;
        QVERIFY(hub.start(broker, subject("disponibilite")));
        QVERIFY(hub.waitFor(subject("disponibilite"), "offline"));
        QVERIFY(hub.messages().first().retained);
    }

    // An earlier run that died with the power keeps its connection on the
    // broker until the keepalive runs out; its last will, "offline", then
    // lands after our "online" (a client publishing it stands for it here).
    // It must not stand while we run with the board read.
    void staleOfflineReplaced()
    {
        Online e;
        startOnline(e);
        if (QTest::currentTestFailed())
            return;
        auto &[broker, folder, control, service] = e;

        const qsizetype before = control.messages().size();
        QByteArray output;
        QVERIFY2(run(mosquittoProgram(QStringLiteral("mosquitto_pub")),
                     {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                      QString::number(broker.port()), QStringLiteral("-u"), BrokerMqtt::Login,
                      QStringLiteral("-P"), BrokerMqtt::Password, QStringLiteral("-q"),
                      QStringLiteral("1"), QStringLiteral("-r"), QStringLiteral("-t"),
                      subject("disponibilite"), QStringLiteral("-m"), QStringLiteral("offline")},
                     &output),
                 output.constData());
        // The stale "offline", then an "online" of ours after it (the one
        // each period brings may come before it too).
        const auto onlineAfter = [&] {
            const QList<ReceivedMessage> l = control.messages();
            qsizetype offlineAt = -1;
            for (qsizetype i = before; i < l.size(); ++i) {
                if (l[i].subject != subject("disponibilite"))
                    continue;
                if (l[i].content == "offline" && offlineAt < 0)
                    offlineAt = i;
                else if (l[i].content == "online" && offlineAt >= 0)
                    return true;
            }
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(onlineAfter(), qPrintable(control.text()), 20'000);
        QVERIFY2(control.waitFor(subject("disponibilite"), "online"), qPrintable(control.text()));

        // What a hub that comes later reads.
        Subscriber hub;
        QVERIFY(hub.start(broker, subject("disponibilite")));
        QVERIFY2(hub.waitFor(subject("disponibilite"), "online"), qPrintable(hub.text()));
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    // The broker goes away and comes back empty (it keeps nothing on disk):
    // the loss is said once, and everything is published again.
    void reconnectionAfterRestart()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "3"));
        RealService service;
        QVERIFY(service.start(argumentsService(
            writeSettings(folder, "http://127.0.0.1:9/r", "3600", sectionMqtt(broker)), folder)));
        QVERIFY2(service.waitForLine("MQTT : connecté"), service.journal().constData());

        broker.stop();
        QVERIFY2(service.waitForLine("<4>MQTT : connexion perdue avec mqtt://127.0.0.1:"),
                 service.journal().constData());
        // The board changes while the broker is away.
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "12"));
        QVERIFY2(broker.restart(), broker.error().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(service.countQuery("MQTT : connecté") == 2,
                                  service.journal().constData(), 30'000);

        Subscriber hub;
        QVERIFY(hub.start(broker));
        QVERIFY2(hub.waitFor(subject("disponibilite"), "online"),
                 qPrintable(hub.text() + QString::fromUtf8(service.journal() + broker.journal())));
        QVERIFY2(hub.waitFor(subject("octet"), "12"), qPrintable(hub.text()));
        QVERIFY2(hub.waitFor(subject("D3"), "ON"), qPrintable(hub.text()));
        QVERIFY(hub.last(QStringLiteral(
            "homeassistant/sensor/tessivo_cave_a_vin-inqxmzjayoqca5tjny/octet/config")));
        QCOMPARE(service.countQuery("MQTT : connexion perdue"), 1);
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    // A refused login is said once, in French, and tried again with growing
    // delays; the HTTP reports to the real receiver go on meanwhile.
    void passwordRefused()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "7"));
        ReceiverProcess receiver;
        QVERIFY2(receiver.start(
                     {QStringLiteral("--base"), folder.filePath(QStringLiteral("recus.sqlite"))},
                     folder.filePath(QStringLiteral("recepteur.txt"))),
                 receiver.output().constData());
        RealService service;
        QVERIFY(service.start(
            argumentsService(writeSettings(folder, receiver.url(QStringLiteral("/t.php")).toUtf8(),
                                           "1", sectionMqtt(broker, "faux")),
                             folder)));

        // Four attempts, backing off (see growingDelays).
        QTRY_VERIFY2_WITH_TIMEOUT(refusal(broker).size() >= 4, broker.journal().constData(),
                                  40'000);
        QVERIFY2(growingDelays(refusal(broker)), broker.journal().constData());

        QCOMPARE(service.countQuery("MQTT : "), 1);
        QVERIFY2(service.journal().contains(QByteArray(
                     "<4>MQTT : connexion impossible à mqtt://127.0.0.1:" +
                     QByteArray::number(broker.port()) +
                     " : login ou mot de passe refusé par le broker ; nouvel essai dans 1 s, puis "
                     "de plus en plus espacé (jusqu'à 60 s)")),
                 service.journal().constData());
        // A report a second, as without the broker: as many as seconds.
        QTRY_VERIFY_WITH_TIMEOUT(
            storedReports(folder.filePath(QStringLiteral("recus.sqlite"))).size() >= 5, 15'000);
        const QList<StoredReport> arrivals =
            storedReports(folder.filePath(QStringLiteral("recus.sqlite")));
        const qint64 duration = arrivals.last().received - arrivals.first().received;
        QVERIFY2(duration <= (arrivals.size() + 2) * 1'000, qPrintable(QString::number(duration)));
        for (const StoredReport &r : arrivals)
            QCOMPARE(r.valdec.toInt(), 7);
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    // A broker that takes the login and drops the client at once (here: the
    // discovery messages are past the largest packet it takes): the same
    // outage as a refused login, the delays growing and the log said once.
    void connectionDroppedAtOnce()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.start("max_packet_size 200\n"), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "7"));
        RealService service;
        QVERIFY(service.start(argumentsService(
            writeSettings(folder, "http://127.0.0.1:9/r", "3600", sectionMqtt(broker)), folder)));
        const QByteArray accepts = "Sending CONNACK to tessivo-cave_a_vin-" +
                                   QByteArray::number(service.pid()) + " (0, 0)";
        QTRY_VERIFY2_WITH_TIMEOUT(instants(broker, accepts).size() >= 4,
                                  broker.journal().constData(), 40'000);
        QVERIFY2(growingDelays(instants(broker, accepts)), broker.journal().constData());
        // Connected, lost, connected again; then the drops stay quiet.
        const QList<QByteArray> lines = service.lines();
        QStringList mqtt;
        for (const QByteArray &l : lines)
            if (l.contains("MQTT : "))
                mqtt << QString::fromUtf8(l.left(l.indexOf(" mqtt://")));
        QCOMPARE(mqtt, (QStringList{QStringLiteral("<5>MQTT : connecté à"),
                                    QStringLiteral("<4>MQTT : connexion perdue avec"),
                                    QStringLiteral("<5>MQTT : connecté à")}));
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    // Topics libmosquitto refuses (settings made here, past the settings'
    // checks): said once, in French; a last will it refuses publishes
    // nothing at all, since nobody would learn of our death.
    void localRefusals_data()
    {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<QString>("discovery");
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
    void localRefusals()
    {
        QFETCH(QString, prefix);
        QFETCH(QString, discovery);
        QFETCH(QString, message);
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        Subscriber control;
        QVERIFY(control.start(broker, subject("disponibilite")));
        Settings::Mqtt settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = broker.port();
        settings.login = BrokerMqtt::Login;
        settings.pass = BrokerMqtt::Password;
        settings.name = QStringLiteral("Cave à vin");
        settings.prefix = prefix;
        settings.discovery = discovery;
        MqttPublisher publisher(settings);
        QSignalSpy established(&publisher, &MqttPublisher::connectionEstablished);
        QSignalSpy failure(&publisher, &MqttPublisher::connectionFailed);
        publisher.setReadable(true);
        publisher.reading(5);
        publisher.start();
        QTRY_COMPARE_WITH_TIMEOUT(failure.size(), 1, 20'000);
        QCOMPARE(failure.first().first().toString(),
                 message.replace(QStringLiteral("%1"), QString::number(broker.port())));
        if (prefix == u"tessivo") {
            // The rest goes out, and the refusals that follow stay quiet.
            QVERIFY2(control.waitFor(subject("disponibilite"), "online"),
                     qPrintable(control.text()));
            QCOMPARE(established.size(), 1);
            QCOMPARE(failure.size(), 1);
        } else {
            QVERIFY(!publisher.isConnected());
            QVERIFY(established.isEmpty());
        }
        publisher.stop();
    }

    // TLS: the broker's certificate is verified against the CA given; without
    // it, against the system's, which do not know the test's CA.
    void tls_data()
    {
        QTest::addColumn<bool>("withCa");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QByteArray>("line");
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
        QFETCH(bool, withCa);
        QFETCH(QString, host);
        QFETCH(QByteArray, line);
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "2"));
        Subscriber control;
        QVERIFY(control.start(broker, subject("disponibilite")));
        const QByteArray section = "[MQTT]\nADRESSE=mqtts://" + host.toUtf8() + ':' +
                                   QByteArray::number(broker.portTls()) +
                                   "\nLOGIN=jean\nPASS=secret\nNOM=Cave à vin\n" +
                                   (withCa ? "CA=" + broker.ca().toUtf8() + "\n" : QByteArray());
        RealService service;
        QVERIFY(service.start(argumentsService(
            writeSettings(folder, "http://127.0.0.1:9/r", "3600", section), folder)));
        line.replace("%1", QByteArray::number(broker.portTls()));
        QVERIFY2(service.waitForLine(line), service.journal().constData());
        if (withCa)
            QVERIFY2(control.waitFor(subject("disponibilite"), "online"),
                     qPrintable(control.text()));
        else
            QVERIFY(control.messages().isEmpty());
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    // A CA file that cannot be used is said as such, naming it, and nothing
    // is published, rather than a TLS failure at each attempt.
    void unusableCa_data()
    {
        QTest::addColumn<QByteArray>("content"); // empty: a directory
        QTest::addColumn<QString>("message");
        QTest::newRow("dossier") << QByteArray() << "inutilisable : %1 (ce n'est pas un fichier)";
        QTest::newRow("pas PEM") << QByteArray("pas un certificat\n")
                                 << "inutilisable : %1 (aucun certificat PEM dedans)";
    }
    void unusableCa()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, message);
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        QVERIFY(writeScript(folder.filePath(QStringLiteral("entrees")), "2"));
        const QString ca = folder.filePath(QStringLiteral("ca"));
        if (content.isEmpty())
            QVERIFY(QDir().mkdir(ca));
        else
            QVERIFY(writeScript(ca, content));
        const QByteArray section =
            "[MQTT]\nADRESSE=mqtts://127.0.0.1:" + QByteArray::number(broker.portTls()) +
            "\nLOGIN=jean\nPASS=secret\nNOM=Cave à vin\nCA=" + ca.toUtf8() + "\n";
        RealService service;
        QVERIFY(service.start(argumentsService(
            writeSettings(folder, "http://127.0.0.1:9/r", "3600", section), folder)));
        const QByteArray line =
            "<4>MQTT : certificat d'autorité " + message.arg(ca).toUtf8() +
            " ; rien n'est publié sur mqtts://127.0.0.1:" + QByteArray::number(broker.portTls()) +
            '\n';
        QVERIFY2(service.waitForLine(line), service.journal().constData());
        QCOMPARE(service.countQuery("MQTT : "), 1);
        QVERIFY(service.sendSignal(SIGTERM, StopTimeout));
    }

    // The engine as the window runs it (readings flat out): the board
    // unplugged is offline, plugged back online with its inputs; the stop
    // says offline; without [MQTT] there is no client at all.
    void engineBoardUnplugged()
    {
        BrokerMqtt broker;
        QVERIFY2(broker.start(), broker.error().constData());
        QTemporaryDir folder;
        const auto board = SimulatedBoard::shared();
        board->setInputs(0x81);
        const auto restore = qScopeGuard([board] {
            board->setPlugged(true);
            board->countEverySecond();
        });
        Subscriber control;
        QVERIFY(control.start(broker));
        const QString path = folder.filePath(QStringLiteral("Parametrage.ini"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("[COM]\nCOM=COM3\nCOM3=simulation\n[HTTP]\nENVOI=0\n" + sectionMqtt(broker));
        }
        Engine::Options options;
        options.stateDirectory = folder.filePath(QStringLiteral("etat"));
        Engine engine(options);
        QSignalSpy connected(&engine, &Engine::brokerConnected);
        engine.loadSettings(path);
        QVERIFY(engine.publishesToBroker());
        QCOMPARE(engine.pressPortSwitch(QStringLiteral("COM3")),
                 std::optional(Engine::PortState::Open));
        QVERIFY2(control.waitFor(subject("disponibilite"), "online"), qPrintable(control.text()));
        QVERIFY(control.waitFor(subject("octet"), "129"));
        QCOMPARE(connected.size(), 1);

        board->setPlugged(false);
        QVERIFY2(control.waitFor(subject("disponibilite"), "offline"), qPrintable(control.text()));
        board->setInputs(0x80);
        board->setPlugged(true);
        QVERIFY2(control.waitFor(subject("disponibilite"), "online"), qPrintable(control.text()));
        QVERIFY(control.waitFor(subject("D0"), "OFF"));
        QCOMPARE(control.last(subject("octet"))->content, QByteArray("128"));

        engine.stop();
        QVERIFY2(control.waitFor(subject("disponibilite"), "offline"), qPrintable(control.text()));

        // The same engine given settings without [MQTT]: no client left.
        Settings without = engine.settings();
        without.mqtt = {};
        engine.applySettings(without);
        QVERIFY(!engine.publishesToBroker());
    }
};

QTEST_GUILESS_MAIN(TstMqtt)
#include "tst_mqtt.moc"
