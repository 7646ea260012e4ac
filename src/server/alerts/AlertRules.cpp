/*
 * Reads a hand-written alert rules file, made of "[name]" sections and "key = value" lines, into a
 * list of rules, and stops at the first wrong line with its number and the reason. deliveries()
 * matches one server event against those rules and returns one Dispatch per destination, or one
 * per held input for rules with a duration. quietHoursEnd() gives the moment a rule's quiet hours
 * end, following the local clock through its changes. compose() writes a notification's subject
 * and body only when it is sent, as an email text, plain text or compact JSON.
 */
#include <server/alerts/AlertRules.h>

#include <server/storage/FileErrors.h>

#include <common/Windows1252.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrl>

#include <utility>

// The four event kinds. A new rule starts with all of them, and "*" in evenements expands to them.
const QStringList AlertRules::Kinds{QStringLiteral("muette"), QStringLiteral("retour"),
                                    QStringLiteral("changement"), QStringLiteral("refus")};

namespace {

// The only accepted keys, compared after lowercasing.
const QStringList keys{QStringLiteral("cartes"),   QStringLiteral("evenements"),
                       QStringLiteral("entrees"),  QStringLiteral("duree"),
                       QStringLiteral("webhook"),  QStringLiteral("format"),
                       QStringLiteral("courriel"), QStringLiteral("heures_calmes")};

QStringList list(const QString &value)
{
    // Runs of commas and whitespace count as one separator and empty pieces are dropped: "a, b  c"
    // gives a, b, c.
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    return value.split(separators, Qt::SkipEmptyParts);
}

// "5 min", "30 s", "2 h", "90" (seconds); 0 when not read.
qint64 parseDuration(const QString &text)
{
    // At most seven digits, so even 9999999 h stays well inside qint64. The unit is
    // case-insensitive and none means seconds.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{1,7})\\s*(s|min|h)?$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        return 0;
    const qint64 n = m.captured(1).toLongLong();
    const QString unit = m.captured(2).toLower();
    // For example "5 min" gives 5 × 60000 = 300000 ms; "0" gives 0, which the duree key refuses
    // just like text that is not read at all.
    return n * (unit == u"h" ? 3600000 : unit == u"min" ? 60000 : 1000);
}

QString formatDuration(qint64 ms)
{
    const qint64 s = ms / 1000;
    // The largest unit that divides exactly is chosen and any milliseconds are dropped: 5400000 ms
    // is 5400 s, which is not a whole number of hours but is 90 minutes, so the result is "90
    // min".
    if (s % 3600 == 0)
        return QStringLiteral("%1 h").arg(s / 3600);
    if (s % 60 == 0)
        return QStringLiteral("%1 min").arg(s / 60);
    return QStringLiteral("%1 s").arg(s);
}

// An instant in the receiver's zone, for the texts: its offset is looked up
// once (a local time lookup costs system calls), then both forms are made
// with that fixed offset.
struct LocalTime
{
    explicit LocalTime(qint64 ms)
        : t(QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, localOffset(ms)))
    {}
    QString iso() const { return t.toString(Qt::ISODateWithMs); }
    QString french() const { return t.toString(QStringLiteral("dd/MM/yyyy 'à' HH:mm:ss")); }
    QDateTime t;
};

const char *inputState(int value, int bit)
{
    // The state of one input: for a value of 8, bit 3 is "ON" and bit 2 is "OFF".
    return (value >> bit) & 1 ? "ON" : "OFF";
}

} // namespace

QString frenchDate(qint64 ms)
{
    return LocalTime(ms).french();
}

std::optional<AlertRules> AlertRules::read(const QString &path, QString &error)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        error =
            QStringLiteral("fichier des alertes %1 illisible : %2").arg(path, fileErrorReason(f));
        return std::nullopt;
    }
    // Bounded: a rules file is written by hand, and a wrong path (a device,
    // a log) must not fill the memory before it is refused.
    constexpr qint64 cap = 1024 * 1024;
    // One byte more than the cap is asked for, so a file of exactly 1 MiB is accepted and anything
    // longer is refused without reading the rest.
    const QByteArray text = f.read(cap + 1);
    if (f.error() != QFileDevice::NoError) {
        error =
            QStringLiteral("fichier des alertes %1 illisible : %2").arg(path, fileErrorReason(f));
        return std::nullopt;
    }
    if (text.size() > cap) {
        error = QStringLiteral("fichier des alertes %1 trop grand (plus de 1 Mio) : est-ce bien "
                               "le fichier des règles ?")
                    .arg(path);
        return std::nullopt;
    }
    // Errors then name the file without its directory.
    return readText(QFileInfo(path).fileName(), text, error);
}

namespace {

using Rule = AlertRules::Rule;

// A rule is whole once the next one starts, or at the end; why not, if not.
QString incomplete(const Rule &r)
{
    // The checks run in this order: a destination is required; a duration is allowed only when the
    // events are exactly changement; every listed input must then say ON or OFF.
    if (r.webhook.isEmpty() && r.emails.isEmpty())
        return QStringLiteral("la règle [%1] n'a pas de destination : ajoutez « webhook = "
                              "https://... » ou « courriel = adresse@exemple.fr »")
            .arg(r.name);
    if (r.duration <= 0)
        return {};
    if (r.events != QStringList{QStringLiteral("changement")})
        return QStringLiteral("la règle [%1] a une durée : elle ne vaut que pour "
                              "« evenements = changement »")
            .arg(r.name);
    if (r.inputs.isEmpty())
        return QStringLiteral("la règle [%1] a une durée : dites quelles entrées et dans "
                              "quel état, par exemple « entrees = D3 ON »")
            .arg(r.name);
    for (const AlertRules::Input &e : r.inputs) {
        if (!e.on)
            return QStringLiteral("la règle [%1] a une durée : l'entrée D%2 doit dire ON "
                                  "ou OFF")
                .arg(r.name)
                .arg(e.bit);
    }
    return {};
}

// Each key's value read into the rule; an empty text when it is right,
// else why not.
QString readEvents(Rule &r, const QString &value)
{
    // "*" anywhere sets every kind and ends the loop, so words after it are not checked. Kinds are
    // lowercased and duplicates dropped.
    r.events.clear();
    for (const QString &g : list(value)) {
        if (g == u"*") {
            r.events = AlertRules::Kinds;
            break;
        }
        if (!AlertRules::Kinds.contains(g.toLower()))
            return QStringLiteral("événement « %1 » inconnu (événements : %2)")
                .arg(g, AlertRules::Kinds.join(u", "));
        if (!r.events.contains(g.toLower()))
            r.events << g.toLower();
    }
    return {};
}

QString readInputs(Rule &r, const QString &value)
{
    static const QRegularExpression pattern(QStringLiteral("^D([0-7])(?:\\s+(ON|OFF))?$"),
                                            QRegularExpression::CaseInsensitiveOption);
    r.inputs.clear();
    // The value is split on commas only, so "D3 ON D5" is refused while "D3 ON, D5" is read. An
    // input with no state leaves on empty, which matches both directions.
    for (const QString &chunk : value.split(u',')) {
        const auto m = pattern.match(chunk.trimmed());
        if (!m.hasMatch())
            return QStringLiteral("entrée « %1 » : D0 à D7, suivie ou non de ON ou OFF (D3 ON, "
                                  "D5 OFF, D1)")
                .arg(chunk.trimmed());
        AlertRules::Input e;
        e.bit = m.captured(1).toInt();
        if (!m.captured(2).isEmpty())
            e.on = m.captured(2).toUpper() == u"ON";
        r.inputs << e;
    }
    return {};
}

QString readQuietHours(Rule &r, const QString &value)
{
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d{1,2}):(\\d{2})\\s*-\\s*(\\d{1,2}):(\\d{2})$"));
    const auto m = pattern.match(value);
    const auto minutes = [&m](int n) {
        const int h = m.captured(n).toInt();
        const int mn = m.captured(n + 1).toInt();
        // Converts to minutes after midnight, with -1 for an hour of 24 or more or a minute of 60
        // or more.
        return h < 24 && mn < 60 ? h * 60 + mn : -1;
    };
    if (!m.hasMatch() || minutes(1) < 0 || minutes(3) < 0 || minutes(1) == minutes(3))
        return QStringLiteral("heures calmes « %1 » : HH:MM-HH:MM attendu, par exemple "
                              "22:00-07:00")
            .arg(value);
    // Start and end are stored as given; a start after the end crosses midnight, so "22:00-07:00"
    // becomes (1320, 420). Equal times are refused above.
    r.quietHours = {minutes(1), minutes(3)};
    return {};
}

QString readWebhook(Rule &r, const QString &value)
{
    // Besides parsing strictly, the check requires an http or https scheme and a host; the text is
    // stored as typed, not normalized.
    const QUrl url(value, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
        url.host().isEmpty())
        return QStringLiteral("adresse « %1 » : une adresse http:// ou https:// attendue")
            .arg(value);
    r.webhook = value;
    return {};
}

QString readEmails(Rule &r, const QString &value)
{
    static const QRegularExpression address(
        QStringLiteral("^[^@\\s,;<>\"'()\\-][^@\\s,;<>\"'()]*@[^@\\s,;<>\"'()]+$"));
    // Each address needs exactly one @, with none of the listed punctuation or whitespace, and
    // cannot start with a hyphen. Addresses are appended, so several courriel lines add up.
    for (const QString &a : list(value)) {
        if (!address.match(a).hasMatch())
            return QStringLiteral("adresse électronique « %1 » invalide (nom@exemple.fr attendu)")
                .arg(a);
        r.emails << a;
    }
    return {};
}

QString readKey(Rule &r, const QString &key, const QString &value)
{
    if (key == u"cartes") {
        r.boards = list(value);
        // "*" anywhere empties the list, and an empty list matches every board in deliveries().
        if (r.boards.contains(QStringLiteral("*")))
            r.boards.clear();
        return {};
    }
    if (key == u"evenements")
        return readEvents(r, value);
    if (key == u"entrees")
        return readInputs(r, value);
    if (key == u"heures_calmes")
        return readQuietHours(r, value);
    if (key == u"duree") {
        r.duration = parseDuration(value);
        if (r.duration <= 0)
            return QStringLiteral("durée « %1 » : un nombre entier suivi de s, min ou h (30 s, "
                                  "5 min, 2 h)")
                .arg(value);
        return {};
    }
    if (key == u"webhook")
        return readWebhook(r, value);
    if (key == u"format") {
        if (value.toLower() != u"json" && value.toLower() != u"texte")
            return QStringLiteral("format « %1 » : json ou texte").arg(value);
        // Only "texte" sets the text flag; "json" leaves webhooks in JSON.
        r.text = value.toLower() == u"texte";
        return {};
    }
    // Only courriel is left here, since unknown keys were refused earlier.
    return readEmails(r, value);
}

// The file read a line at a time; each step gives why a line is wrong, or
// nothing.
class RulesParser
{
public:
    explicit RulesParser(QList<Rule> &rules)
        : m_rules(rules)
    {}

    // The wrong line's number and why, or nothing.
    std::optional<QPair<int, QString>> read(const QByteArray &text)
    {
        // Lines are split on LF and a trailing CR is chopped, so CRLF files read the same way.
        const QList<QByteArray> lines = text.split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            const int number = i + 1;
            QByteArray raw = lines[i];
            if (raw.endsWith('\r'))
                raw.chop(1);
            // These three bytes are removed only at the start of the first line.
            if (number == 1 && raw.startsWith("\xEF\xBB\xBF"))
                raw.remove(0, 3);
            // As the accounts file: UTF-8, else Windows-1252 (a Windows editor's).
            const QString line = fromUtf8OrWindows1252(raw).trimmed();
            if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u';'))
                continue;
            if (const auto fault = readLine(number, line))
                return fault;
        }
        // At end of text the last rule gets the same completeness check that a following header
        // would give it.
        return finishLast();
    }

private:
    std::optional<QPair<int, QString>> readLine(int number, const QString &line)
    {
        const QString reason =
            line.startsWith(u'[') ? open(number, line) : readAssignment(number, line);
        if (reason.isEmpty())
            return std::nullopt;
        // A rule found incomplete as the next one starts is told at its own line.
        if (m_faultLine > 0)
            return QPair<int, QString>(std::exchange(m_faultLine, 0), reason);
        return QPair<int, QString>(number, reason);
    }

    std::optional<QPair<int, QString>> finishLast() const
    {
        if (m_rules.isEmpty())
            return std::nullopt;
        if (const QString reason = incomplete(m_rules.last()); !reason.isEmpty())
            return QPair<int, QString>(m_rules.last().line, reason);
        return std::nullopt;
    }

    QString open(int number, const QString &line)
    {
        if (!line.endsWith(u']'))
            return QStringLiteral("« %1 » : un nom de règle s'écrit entre crochets, par exemple "
                                  "[porte]")
                .arg(line);
        // Duplicate names are checked before the previous rule's completeness, so a repeated name
        // is reported at its own line.
        const QString name = line.mid(1, line.size() - 2).trimmed();
        if (name.isEmpty())
            return QStringLiteral("règle sans nom entre les crochets");
        if (m_seen.contains(name))
            return QStringLiteral("la règle [%1] existe déjà plus haut").arg(name);
        if (const auto fault = finishLast()) {
            m_faultLine = fault->first;
            return fault->second;
        }
        m_seen << name;
        m_seenKeys.clear();
        Rule r;
        r.name = name;
        r.line = number;
        // Without an evenements line, a rule applies to all kinds.
        r.events = AlertRules::Kinds;
        m_rules << r;
        return {};
    }

    QString readAssignment(int number, const QString &line)
    {
        // Split at the first "=", so a value such as a webhook query may contain "=".
        const qsizetype equals = line.indexOf(u'=');
        if (equals < 0)
            return QStringLiteral("« %1 » n'est ni une règle [nom], ni une ligne « clé = "
                                  "valeur », ni un commentaire (#)")
                .arg(line);
        const QString key = line.left(equals).trimmed().toLower();
        const QString value = line.mid(equals + 1).trimmed();
        if (!keys.contains(key))
            return QStringLiteral("clé « %1 » inconnue (clés : %2)")
                .arg(line.left(equals).trimmed(), keys.join(u", "));
        if (m_rules.isEmpty())
            return QStringLiteral("« %1 » avant toute règle : commencez par un nom de règle "
                                  "entre crochets, par exemple [porte]")
                .arg(key);
        Rule &r = m_rules.last();
        // An empty value is refused before the repetition check, so the key is not recorded as
        // seen.
        if (value.isEmpty())
            return QStringLiteral("« %1 » sans valeur").arg(key);
        if (const QString reason = checkNotRepeated(number, key, r.name); !reason.isEmpty())
            return reason;
        return readKey(r, key, value);
    }

    // Single-valued keys seen in the current rule, with their line: a
    // second one is a slip, never meant to replace the first.
    QString checkNotRepeated(int number, const QString &key, const QString &rule)
    {
        // courriel may repeat within a rule; each line adds addresses.
        if (key == u"courriel")
            return {};
        if (const auto before = m_seenKeys.constFind(key); before != m_seenKeys.cend())
            return QStringLiteral("« %1 » est déjà à la ligne %2 dans la règle [%3] : une seule "
                                  "fois par règle%4")
                .arg(key)
                .arg(*before)
                .arg(rule)
                .arg(key == u"webhook"
                         ? QStringLiteral(" (faites une autre règle pour un second webhook)")
                         : QString());
        // The line is kept so a later repetition can cite it.
        m_seenKeys.insert(key, number);
        return {};
    }

    QList<Rule> &m_rules;
    QStringList m_seen;
    QHash<QString, int> m_seenKeys;
    int m_faultLine = 0;
};

} // namespace

std::optional<AlertRules> AlertRules::readText(const QString &name, const QByteArray &text,
                                               QString &error)
{
    // Text of a Windows editor, or UTF-16: its NUL bytes would be read as
    // garbage and the rules never match.
    if (text.contains('\0')) {
        error = QStringLiteral("%1 : octets nuls, ce n'est pas un texte UTF-8 ou Windows-1252 "
                               "(UTF-16 ?) : enregistrez-le en UTF-8")
                    .arg(name);
        return std::nullopt;
    }
    AlertRules result;
    // The parser appends straight into the result's list; on a fault the partial result is
    // discarded.
    if (const auto fault = RulesParser(result.m_rules).read(text)) {
        error = QStringLiteral("%1, ligne %2 : %3").arg(name).arg(fault->first).arg(fault->second);
        return std::nullopt;
    }
    return result;
}

QList<Dispatch> AlertRules::deliveries(const ServerEvent &e) const
{
    // Only which rules and inputs: the texts are written when sent, off the
    // report's way.
    QList<Dispatch> result;
    for (const Rule &r : m_rules) {
        // A rule is skipped unless it lists the event's kind and, when it names boards, this
        // board's login.
        if (!r.events.contains(e.kind))
            continue;
        if (!r.boards.isEmpty() && !r.boards.contains(e.login))
            continue;
        // The inputs of a change this rule is about.
        int mask = 0;
        if (e.kind == u"changement") {
            if (!e.value || !e.before)
                continue;
            // The changed bits, checked from D7 down to D0. From before 8 to value 40 the change
            // is 32, so only D5 changed and it is now ON: "D5 ON" gives a mask of 32, while "D5
            // OFF" gives 0 and the rule is skipped.
            const int change = *e.value ^ *e.before;
            for (int bit = 7; bit >= 0; --bit) {
                if (!((change >> bit) & 1))
                    continue;
                const bool on = (*e.value >> bit) & 1;
                const bool wanted =
                    r.inputs.isEmpty() ||
                    std::any_of(r.inputs.cbegin(), r.inputs.cend(), [&](const Input &x) {
                        return x.bit == bit && (!x.on || *x.on == on);
                    });
                if (wanted)
                    mask |= 1 << bit;
            }
            if (mask == 0)
                continue;
        }
        Dispatch base;
        base.rule = r.name;
        QList<Dispatch> made;
        if (!r.webhook.isEmpty()) {
            Dispatch hook = base;
            hook.channel = QStringLiteral("webhook");
            hook.target = r.webhook;
            // The content type follows the format key. All of a rule's email addresses go into a
            // single dispatch, joined with ", ".
            hook.type = r.text ? QStringLiteral("text/plain; charset=utf-8")
                               : QStringLiteral("application/json");
            made << hook;
        }
        if (!r.emails.isEmpty()) {
            Dispatch email = base;
            email.channel = QStringLiteral("courriel");
            email.target = r.emails.join(u", ");
            made << email;
        }
        // One notification per input held, due once the hold is over;
        // otherwise one for the event.
        for (Dispatch &f : made) {
            // A rule with a duration gives one dispatch per changed input per channel, each with
            // its wait and single bit; a mask of D5 and D3 with both channels gives four.
            // Otherwise each channel gets the whole mask, which is 0 for events other than
            // changement.
            if (r.duration > 0) {
                for (int bit = 7; bit >= 0; --bit) {
                    if ((mask >> bit) & 1) {
                        Dispatch holdTime = f;
                        holdTime.wait = r.duration;
                        holdTime.bit = bit;
                        holdTime.mask = 1 << bit;
                        result << holdTime;
                    }
                }
            } else {
                f.mask = mask;
                result << f;
            }
        }
    }
    return result;
}

namespace {

bool inQuietHours(int start, int end, int minute)
{
    // When start < end the window is within one day; otherwise it wraps midnight: with (1320,
    // 420), minute 30 is quiet and minute 600 is not.
    return start < end ? minute >= start && minute < end : minute >= start || minute < end;
}

int localMinute(qint64 ms)
{
    // Wall-clock minute of the day in the system's local zone.
    const QTime h = QDateTime::fromMSecsSinceEpoch(ms).time();
    return h.hour() * 60 + h.minute();
}

int localOffset(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
}

// The first instant after x (inside the quiet hours) at which the clock, in
// the receiver's zone, reads outside them. Building the end's wall time on
// today's date is wrong on a night the clock changes: an end in the hour
// skipped in spring does not exist (it would be read an hour late), and an
// end in the hour repeated in autumn is read at its second showing while
// the clock already passed it once. So the clock is followed: where it
// would read the end with no change, then corrected by the change met on
// the way.
qint64 quietHoursExit(int start, int end, qint64 x)
{
    // Rounded down to the minute's start; the double modulo keeps this right for negative values:
    // -1 gives -60000.
    x -= ((x % 60000) + 60000) % 60000; // the minute's start, as the clock reads it
    // At most eight rounds; if the clock still reads quiet time after them, the last x is
    // returned.
    for (int tick = 0; tick < 8; ++tick) {
        const int minute = localMinute(x);
        if (!inQuietHours(start, end, minute))
            return x;
        // The moment the clock would read the end if nothing changed: from 23:00 (1380) to an end
        // of 420 is (420 - 1380 + 1440) % 1440 = 480 minutes.
        const qint64 y = x + qint64((end - minute + 1440) % 1440) * 60000;
        // Offset change between x and y, in milliseconds; positive when the clock went forward.
        const qint64 jump = qint64(localOffset(y) - localOffset(x)) * 1000;
        if (jump <= 0) {
            // No change (the clock reads the end at y), or it went back:
            // it reads an earlier minute there, maybe still quiet.
            x = y;
            continue;
        }
        // It went forward on the way: it reads the end that much earlier,
        // unless it jumped over the end, which then ends at the jump.
        qint64 before = x, after = y;
        // Bisects down to the millisecond: before keeps x's offset and after is the first moment
        // with the new one.
        while (after - before > 1) {
            const qint64 middle = before + (after - before) / 2;
            (localOffset(middle) == localOffset(x) ? before : after) = middle;
        }
        // The end is read jump earlier, at y - jump. If the end lies in the skipped hour, that
        // falls before the change, so the exit is the change itself.
        x = qMax(after, y - jump);
    }
    return x;
}

} // namespace

std::optional<qint64> AlertRules::quietHoursEnd(const QString &rule, qint64 now) const
{
    for (const Rule &r : m_rules) {
        // The first rule with this name that has quiet hours decides; no such rule, or a time
        // outside its quiet hours, gives nothing.
        if (r.name != rule || !r.quietHours)
            continue;
        const auto [start, end] = *r.quietHours;
        if (!inQuietHours(start, end, localMinute(now)))
            return std::nullopt;
        return quietHoursExit(start, end, now);
    }
    return std::nullopt;
}

void AlertRules::compose(const ServerEvent &e, Notification &n)
{
    const LocalTime instant(e.instant);
    const QString board = QStringLiteral("« %1 »").arg(e.login);
    // A bit of 0 or more marks a held-input notification; its duration is from when the event was
    // recorded to when the notification is due.
    const qint64 duration = n.bit >= 0 ? n.due - e.recorded : 0;
    QJsonArray inputs;
    QStringList changes;
    // Lists each input in the mask from D7 down to D0, with its state before and after, for the
    // JSON array and for the text.
    if (e.value && e.before) {
        for (int bit = 7; bit >= 0; --bit) {
            if (!((n.mask >> bit) & 1))
                continue;
            inputs.append(
                QJsonObject{{QStringLiteral("entree"), QStringLiteral("D%1").arg(bit)},
                            {QStringLiteral("avant"), QLatin1String(inputState(*e.before, bit))},
                            {QStringLiteral("apres"), QLatin1String(inputState(*e.value, bit))}});
            changes << QStringLiteral("D%1 : %2 → %3")
                           .arg(bit)
                           .arg(QLatin1String(inputState(*e.before, bit)),
                                QLatin1String(inputState(*e.value, bit)));
        }
    }
    QString message;
    if (e.kind == u"muette") {
        n.subject = QStringLiteral("Tessivo : la carte %1 est muette").arg(e.login);
        message = QStringLiteral("La carte %1 est muette : aucun rapport depuis le %2 "
                                 "(période %3 s).")
                      .arg(board, frenchDate(e.lastReceived))
                      .arg(e.period);
    } else if (e.kind == u"retour") {
        n.subject = QStringLiteral("Tessivo : la carte %1 répond de nouveau").arg(e.login);
        message = QStringLiteral("La carte %1 répond de nouveau le %2 (dernier rapport "
                                 "avant son silence le %3).")
                      .arg(board, instant.french(), frenchDate(e.lastReceived));
    } else if (e.kind == u"refus") {
        n.subject = QStringLiteral("Tessivo : rapport refusé pour %1").arg(e.login);
        message = QStringLiteral("Un rapport pour le login %1, venu de %2, a été refusé le "
                                 "%3 : login ou mot de passe faux.")
                      .arg(board, e.address, instant.french());
    } else if (n.bit >= 0 && e.value) {
        const QString state = QLatin1String(inputState(*e.value, n.bit));
        n.subject = QStringLiteral("Tessivo : %1, D%2 %3 depuis plus de %4")
                        .arg(e.login)
                        .arg(n.bit)
                        .arg(state, formatDuration(duration));
        message = QStringLiteral("Carte %1 : D%2 %3 depuis plus de %4 (depuis le %5).")
                      .arg(board)
                      .arg(n.bit)
                      .arg(state, formatDuration(duration), instant.french());
    } else {
        n.subject = QStringLiteral("Tessivo : %1, %2").arg(e.login, changes.join(u", "));
        message = QStringLiteral("Carte %1 : %2 le %3.")
                      .arg(board, changes.join(u", "), instant.french());
    }
    // Email gets the message followed by details and a signature; plain-text webhooks get the
    // message alone; every other type gets compact JSON.
    if (n.channel == u"courriel") {
        n.body = message +
                 QStringLiteral("\n\nRègle : %1\nCarte : %2\nÉvénement : %3\n")
                     .arg(n.rule, e.login, e.kind) +
                 (e.value ? QStringLiteral("Valeur : %1\n").arg(*e.value) : QString()) +
                 QStringLiteral("\n-- \nLe récepteur Tessivo\n");
        return;
    }
    if (n.type.startsWith(u"text/plain")) {
        n.body = message;
        return;
    }
    QJsonObject json{{QStringLiteral("carte"), e.login},
                     {QStringLiteral("evenement"), e.kind},
                     {QStringLiteral("regle"), n.rule},
                     {QStringLiteral("instant"), instant.iso()},
                     {QStringLiteral("enregistre"), LocalTime(e.recorded).iso()},
                     {QStringLiteral("valeur"), e.value ? QJsonValue(*e.value) : QJsonValue()},
                     {QStringLiteral("avant"), e.before ? QJsonValue(*e.before) : QJsonValue()},
                     {QStringLiteral("entrees"), inputs},
                     {QStringLiteral("message"), message}};
    // The last report's time is added only for the muette and retour kinds.
    if (e.kind == u"muette" || e.kind == u"retour")
        json.insert(QStringLiteral("dernierRapport"), LocalTime(e.lastReceived).iso());
    if (duration > 0)
        json.insert(QStringLiteral("duree"), duration / 1000);
    n.body = QString::fromUtf8(QJsonDocument(json).toJson(QJsonDocument::Compact));
}
