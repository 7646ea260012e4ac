/*
 * Builds the metrics page text: each family's "# HELP" and "# TYPE" lines followed by its samples.
 * render() first makes every board's unclosed label once, then writes one family after another.
 * perBoard() writes a family's header and hands each board with its label to a callback that
 * writes that board's lines; counters() adds one line per input the board has a value for. All
 * text goes into one TextBuffer, sized up front from the board count and trimmed by finished().
 * The server-wide tallies come last: refusals by reason, then four families with a single line
 * each.
 */
#include <server/page/Metrics.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>

namespace {

// A family's name, its kind ("counter" or "gauge") and its help text, which header() writes before
// the family's samples.
struct Family
{
    const char *name;
    const char *kind;
    const char *help;
};

// The text as it is written: a buffer grown by doubling and a cursor.
// 10,000 boards make some 300,000 lines of six pieces each, and
// QByteArray's append costs more than the copy for pieces this short.
class TextBuffer
{
public:
    // The array is sized to the full capacity with no initialization, and the cursor starts at 0.
    // Bytes past the cursor are never read, because finished() cuts them off.
    explicit TextBuffer(qsizetype capacity)
        : m_bytes(capacity, Qt::Uninitialized)
    {
        pointer(0);
    }

    TextBuffer &operator<<(QByteArrayView v)
    {
        // Grows only when the piece is larger than the room left between cursor and end.
        if (m_end - m_cursor < v.size())
            grow(v.size());
        std::memcpy(m_cursor, v.data(), static_cast<size_t>(v.size()));
        m_cursor += v.size();
        return *this;
    }
    TextBuffer &operator<<(const char *c) { return *this << QByteArrayView(c); }
    TextBuffer &operator<<(char c) { return *this << QByteArrayView(&c, 1); }
    TextBuffer &operator<<(qint64 n)
    {
        // 24 chars hold any qint64 in decimal, which is at most 20 chars with its sign, so
        // to_chars always succeeds and done.ptr marks the end of the digits.
        char digits[24];
        const auto done = std::to_chars(digits, digits + sizeof digits, n);
        return *this << QByteArrayView(digits, done.ptr - digits);
    }

    // Cuts the array to the bytes written and moves it out. The buffer is then empty, so call this
    // only once, at the end.
    QByteArray finished()
    {
        m_bytes.truncate(m_cursor - m_bytes.constData());
        return std::move(m_bytes);
    }

private:
    void pointer(qsizetype taken)
    {
        // Resizing may move the array, so both pointers are rebuilt from the byte offset already
        // written, never kept across a resize.
        m_cursor = m_bytes.data() + taken;
        m_end = m_bytes.data() + m_bytes.size();
    }
    void grow(qsizetype n)
    {
        const qsizetype taken = m_cursor - m_bytes.constData();
        // The larger of double the size or the piece plus 4096. For example, size 8000 with 7990
        // taken and a 30-byte piece gives max(16000, 12116) = 16000.
        m_bytes.resize(std::max(m_bytes.size() * 2, taken + n + 4096));
        pointer(taken);
    }

    QByteArray m_bytes;
    char *m_cursor = nullptr;
    char *m_end = nullptr;
};

void header(TextBuffer &output, const Family &f)
{
    output << "# HELP " << f.name << ' ' << f.help << "\n# TYPE " << f.name << ' ' << f.kind
           << '\n';
}

// One family, a line per board (or per board and input) that has it.
void perBoard(TextBuffer &output, const Family &f, const QList<QByteArray> &labels,
              const QList<Board> &boards,
              const std::function<void(TextBuffer &, const Board &, const QByteArray &)> &lines)
{
    header(output, f);
    // labels[i] must belong to boards[i]; render() builds labels from the same list in the same
    // order.
    for (qsizetype i = 0; i < boards.size(); ++i)
        lines(output, boards[i], labels[i]);
}

// A sample: its name, the board's labels, what closes them (an input's
// label and '}', or '}' alone), its value.
template<typename Value>
void line(TextBuffer &output, const char *name, QByteArrayView labels, const char *end,
          const Value &v)
{
    // For example, "tessivo_valeur", "{carte=\"b1\"", "}" and 42 give the line
    // tessivo_valeur{carte="b1"} 42.
    output << name << labels << end << ' ' << v << '\n';
}

// ",entree=\"D0\"}" ... ",entree=\"D7\"}"
const char *const InputLabelEnd[8] = {",entree=\"D0\"}", ",entree=\"D1\"}", ",entree=\"D2\"}",
                                      ",entree=\"D3\"}", ",entree=\"D4\"}", ",entree=\"D5\"}",
                                      ",entree=\"D6\"}", ",entree=\"D7\"}"};

// The counts of one kind, a line per input the board sends.
void counters(TextBuffer &output, const Family &f, const QList<QByteArray> &labels,
              const QList<Board> &boards, bool pulses)
{
    perBoard(output, f, labels, boards, [&](TextBuffer &s, const Board &c, const QByteArray &e) {
        const auto &values = pulses ? c.pulses : c.onTime;
        for (int b = 0; b < 8; ++b) {
            // Only inputs that have a count get a line; input b takes the label D0 to D7 by its
            // index.
            if (values[b])
                line(s, f.name, e, InputLabelEnd[b], *values[b]);
        }
    });
}

} // namespace

// Escapes backslash, double quote and newline in the UTF-8 bytes and copies every other byte as it
// is; the result is never shorter, hence the reserve. For example, a"b becomes a\"b.
QByteArray Metrics::escapeLabel(const QString &value)
{
    QByteArray output;
    const QByteArray bytes = value.toUtf8();
    output.reserve(bytes.size());
    for (const char o : bytes) {
        if (o == '\\')
            output += "\\\\";
        else if (o == '"')
            output += "\\\"";
        else if (o == '\n')
            output += "\\n";
        else
            output += o;
    }
    return output;
}

QByteArray Metrics::render(const QList<Board> &boards, const ServerTallies &counts)
{
    // The starting size is an estimate of 1800 bytes per board plus 4096; more text simply makes
    // the buffer grow.
    TextBuffer output(boards.size() * 1800 + 4096);
    // Each board's labels, unclosed: "{carte="..."" (an input's label may follow).
    QList<QByteArray> labels;
    labels.reserve(boards.size());
    for (const Board &c : boards)
        labels << "{carte=\"" + escapeLabel(c.login) + '"';
    perBoard(output,
             {"tessivo_rapports_total", "counter",
              "Rapports de la carte enregistrés depuis le "
              "début de la base."},
             labels, boards, [](TextBuffer &s, const Board &c, const QByteArray &e) {
                 line(s, "tessivo_rapports_total", e, "}", c.reports);
             });
    counters(output,
             {"tessivo_impulsions_total", "counter",
              "Passages de OFF à ON de l'entrée, dernier compte reçu (IMPULSIONS_Dn)."},
             labels, boards, true);
    counters(output,
             {"tessivo_marche_secondes_total", "counter",
              "Secondes où l'entrée était ON, dernier compte reçu (MARCHE_Dn)."},
             labels, boards, false);
    perBoard(output,
             {"tessivo_entree", "gauge", "État de l'entrée au dernier rapport (1 : ON, 0 : OFF)."},
             labels, boards, [](TextBuffer &s, const Board &c, const QByteArray &e) {
                 // A board with no VALDEC gets no lines. Otherwise bit b gives input Db's 0 or 1;
                 // for example, 5 gives D0 and D2 at 1 and the rest at 0.
                 if (!c.valdec)
                     return;
                 for (int b = 0; b < 8; ++b)
                     line(s, "tessivo_entree", e, InputLabelEnd[b], qint64((*c.valdec >> b) & 1));
             });
    perBoard(output, {"tessivo_valeur", "gauge", "VALDEC du dernier rapport (0 à 255)."}, labels,
             boards, [](TextBuffer &s, const Board &c, const QByteArray &e) {
                 if (c.valdec)
                     line(s, "tessivo_valeur", e, "}", qint64(*c.valdec));
             });
    perBoard(output,
             {"tessivo_muette", "gauge", "1 si la carte est muette (rapport en retard), sinon 0."},
             labels, boards, [](TextBuffer &s, const Board &c, const QByteArray &e) {
                 // Any silentSince value counts as silent.
                 line(s, "tessivo_muette", e, "}", qint64(c.silentSince ? 1 : 0));
             });
    perBoard(output,
             {"tessivo_dernier_rapport_secondes", "gauge",
              "Arrivée du dernier rapport de la carte, même daté avant le précédent (temps Unix, "
              "en secondes)."},
             labels, boards, [](TextBuffer &s, const Board &c, const QByteArray &e) {
                 // When a report last arrived, late in date or not, as the
                 // silence follows it. Seconds with their ms, exactly: no
                 // double on the way.
                 const qint64 ms = ((c.arrival % 1000) + 1000) % 1000;
                 // Three millisecond digits with their dot, written as text. For example, arrival
                 // 1700000000123 gives ms 123 and the line "... 1700000000.123".
                 const char decimals[5] = {'.', char('0' + ms / 100), char('0' + ms / 10 % 10),
                                           char('0' + ms % 10), 0};
                 // Subtracting ms first makes the division exact, so the whole seconds print as an
                 // integer.
                 s << "tessivo_dernier_rapport_secondes" << e << "} " << (c.arrival - ms) / 1000
                   << decimals << '\n';
             });
    header(output, {"tessivo_rapports_refuses_total", "counter",
                    "Rapports refusés depuis le démarrage du récepteur, par raison."});
    // One line per refusal reason, each key and count from the server tallies.
    for (auto it = counts.refusal.cbegin(); it != counts.refusal.cend(); ++it)
        output << "tessivo_rapports_refuses_total{raison=\"" << it.key() << "\"} " << it.value()
               << '\n';
    // Each of these four tallies is a family of its own with a single line and no labels.
    for (const auto &[family, n] :
         {std::pair{Family{"tessivo_rapports_differes_total", "counter",
                           "Rapports répondus 503 « pas maintenant », le récepteur plein, depuis "
                           "son démarrage."},
                    counts.shedReports},
          std::pair{Family{"tessivo_notifications_livrees_total", "counter",
                           "Notifications livrées depuis le démarrage du récepteur."},
                    counts.notificationsDelivered},
          std::pair{Family{"tessivo_notifications_echecs_total", "counter",
                           "Essais de notification échoués depuis le démarrage du récepteur."},
                    counts.notificationsFailed},
          std::pair{Family{"tessivo_notifications_abandonnees_total", "counter",
                           "Notifications abandonnées depuis le démarrage du récepteur."},
                    counts.notificationsAbandoned}}) {
        header(output, family);
        output << family.name << ' ' << n << '\n';
    }
    return output.finished();
}
