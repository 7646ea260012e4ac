#include "MqttTopics.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace MqttTopics {

QString identifiant(const QString &nom)
{
    QString id;
    bool separateur = false;
    bool lettresPerdues = false;
    // By code point: a letter beyond the first plane (𠀀, 𐐀) is two UTF-16
    // units, neither of them a letter on its own.
    for (const char32_t c : nom.normalized(QString::NormalizationForm_KD).toUcs4()) {
        if (QChar::category(c) == QChar::Mark_NonSpacing)
            continue;
        const char32_t l = QChar::toLower(c);
        if ((l >= U'a' && l <= U'z') || (l >= U'0' && l <= U'9')) {
            if (separateur && !id.isEmpty())
                id += u'_';
            separateur = false;
            id += QChar(l);
        } else {
            lettresPerdues = lettresPerdues || QChar::isLetterOrNumber(c);
            separateur = true;
        }
    }
    if (nom.trimmed().isEmpty())
        return QStringLiteral("tessivo");
    if (!id.isEmpty() && !lettresPerdues)
        return id;
    // Letters of another script are lost ("中文", "Ωμέγα", "中文 2"): a short
    // hash of the whole name keeps two such boards apart ("中文 2" and
    // "日本 2" would both be "2"), and stays the same from run to run. Of
    // its composed form, so that an editor that saves letters and accents
    // apart does not make a new device of the same name.
    const QString empreinte = QString::fromLatin1(
        QCryptographicHash::hash(nom.normalized(QString::NormalizationForm_C).toUtf8(),
                                 QCryptographicHash::Sha256)
            .toHex()
            .left(8));
    return id.isEmpty() ? empreinte : id + u'_' + empreinte;
}

namespace {

// RFC 4648 base32 in lower case, without padding: Qt has none, and its
// alphabet fits a topic level and an id as they are.
QString base32(const QByteArray &octets)
{
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
    QString texte;
    quint32 tampon = 0;
    int bits = 0;
    for (const char c : octets) {
        tampon = (tampon << 8) | quint8(c);
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            texte += QLatin1Char(Alphabet[(tampon >> bits) & 31]);
        }
    }
    if (bits > 0)
        texte += QLatin1Char(Alphabet[(tampon << (5 - bits)) & 31]);
    return texte;
}

} // namespace

QString identifiantUnique(const QString &nom)
{
    const QString id = identifiant(nom);
    if (id.compare(nom, Qt::CaseInsensitive) == 0)
        return id;
    return id + u'-' + base32(nom.normalized(QString::NormalizationForm_C).toUtf8());
}

QString identifiantAppareil(const Settings::Mqtt &m)
{
    return u"tessivo_" + identifiantUnique(m.nom);
}

QString base(const Settings::Mqtt &m)
{
    return m.prefixe + u'/' + identifiant(m.nom);
}

QString disponibilite(const Settings::Mqtt &m)
{
    return base(m) + u"/disponibilite";
}

QString octet(const Settings::Mqtt &m)
{
    return base(m) + u"/octet";
}

QString entree(const Settings::Mqtt &m, int bit)
{
    return base(m) + u"/D" + QString::number(bit);
}

QString compteur(const Settings::Mqtt &m, const Settings::Counter &c)
{
    return base(m) + u'/' + c.name().toLower();
}

QList<Message> etatCompteurs(const Settings::Mqtt &m, const QList<Settings::Counter> &compteurs,
                             const QList<qint64> &valeurs, const QList<qint64> &avant)
{
    QList<Message> messages;
    for (qsizetype i = 0; i < compteurs.size() && i < valeurs.size(); ++i) {
        if (i < avant.size() && avant[i] == valeurs[i])
            continue;
        messages.append({compteur(m, compteurs[i]), QByteArray::number(valeurs[i])});
    }
    return messages;
}

QList<Message> etat(const Settings::Mqtt &m, quint8 valeur, std::optional<quint8> avant)
{
    QList<Message> messages{{octet(m), QByteArray::number(valeur)}};
    for (int bit = 0; bit < 8; ++bit) {
        const bool actif = (valeur >> bit) & 1;
        if (avant && ((*avant >> bit) & 1) == actif)
            continue;
        messages.append({entree(m, bit), actif ? Actif : Inactif});
    }
    return messages;
}

QList<Message> decouverte(const Settings::Mqtt &m, const QList<Settings::Counter> &compteurs)
{
    if (m.decouverte.isEmpty())
        return {};
    const QString appareil = identifiantAppareil(m);
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{appareil}},
        {QStringLiteral("name"), m.nom},
        {QStringLiteral("manufacturer"), QStringLiteral("Tessivo")},
        {QStringLiteral("model"), QStringLiteral("Carte 8 entrées")},
    };
    const auto commun = [&](const QString &nom, const QString &objet, const QString &sujet) {
        return QJsonObject{
            {QStringLiteral("name"), nom},
            {QStringLiteral("unique_id"), QString(appareil + u'_' + objet)},
            {QStringLiteral("object_id"), QString(appareil + u'_' + objet)},
            {QStringLiteral("state_topic"), sujet},
            {QStringLiteral("availability_topic"), disponibilite(m)},
            {QStringLiteral("payload_available"), QString::fromLatin1(EnLigne)},
            {QStringLiteral("payload_not_available"), QString::fromLatin1(HorsLigne)},
            {QStringLiteral("device"), device},
        };
    };
    QList<Message> messages;
    for (int bit = 0; bit < 8; ++bit) {
        const QString objet = u"d" + QString::number(bit);
        QJsonObject config = commun(QString(u"D" + QString::number(bit)), objet, entree(m, bit));
        config.insert(QStringLiteral("payload_on"), QString::fromLatin1(Actif));
        config.insert(QStringLiteral("payload_off"), QString::fromLatin1(Inactif));
        messages.append({m.decouverte + u"/binary_sensor/" + appareil + u'/' + objet + u"/config",
                         QJsonDocument(config).toJson(QJsonDocument::Compact)});
    }
    QJsonObject config = commun(QStringLiteral("Octet"), QStringLiteral("octet"), octet(m));
    config.insert(QStringLiteral("icon"), QStringLiteral("mdi:numeric"));
    messages.append({m.decouverte + u"/sensor/" + appareil + u"/octet/config",
                     QJsonDocument(config).toJson(QJsonDocument::Compact)});
    for (const Settings::Counter &c : compteurs) {
        const bool marche = c.kind == Settings::Counter::Kind::OnTime;
        const QString objet = c.name().toLower();
        const QString nom = (marche ? u"Marche D" : u"Impulsions D") + QString::number(c.input);
        QJsonObject configCompteur = commun(nom, objet, compteur(m, c));
        configCompteur.insert(QStringLiteral("state_class"), QStringLiteral("total_increasing"));
        // Home Assistant shows factor × count in the unit given; a duration
        // only in a unit of time.
        const QString unite = c.unit.isEmpty() && marche ? QStringLiteral("s") : c.unit;
        static const QStringList unitesDeTemps{QStringLiteral("s"), QStringLiteral("min"),
                                               QStringLiteral("h"), QStringLiteral("d")};
        if (marche && unitesDeTemps.contains(unite))
            configCompteur.insert(QStringLiteral("device_class"), QStringLiteral("duration"));
        else if (!marche)
            configCompteur.insert(QStringLiteral("icon"), QStringLiteral("mdi:counter"));
        if (!unite.isEmpty())
            configCompteur.insert(QStringLiteral("unit_of_measurement"), unite);
        if (c.factor != 1)
            configCompteur.insert(
                QStringLiteral("value_template"),
                QString(u"{{ value | int * " + QString::number(c.factor, 'g', 15) + u" }}"));
        messages.append({m.decouverte + u"/sensor/" + appareil + u'/' + objet + u"/config",
                         QJsonDocument(configCompteur).toJson(QJsonDocument::Compact)});
    }
    return messages;
}

} // namespace MqttTopics
