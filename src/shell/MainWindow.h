#pragma once

#include <engine/Engine.h>

#include <QLabel>
#include <QString>
#include <QWidget>

#include <optional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class LienLabel;
class Gauge;
class SpinBox;

// The main window: the controls, and the handlers that translate between
// them and the engine it owns.
class MainWindow final : public QWidget
{
    Q_OBJECT

public:
    explicit MainWindow(const QString &cheminParametres, QWidget *parent = nullptr);
    ~MainWindow() override;

    // How much of a reply's text the reply box shows.
    static constexpr qsizetype LongueurReponseAffichee = 16 * 1024;

    const QString &cheminParametres() const { return m_cheminParametres; }
    Engine &engine() { return m_moteur; }

    // The program is told to stop (session end, Ctrl+C, a service manager):
    // the line is released and the settings saved, with no box. A save that
    // fails is written to standard error. False when it failed.
    bool arreterSurSignal();

    // A session manager asks for the user's data (at log-out, which may be
    // cancelled, or for a checkpoint): the settings are saved, nothing else.
    void enregistrerSiSessionFinit();

    // Presses "Ouvrir" as a user would, for a window started to run on its own.
    void ouvrirAuDemarrage();

Q_SIGNALS:
    // A report reached its normal end (reply shown, addresses set) or failed
    // (error box closed). For tests and the demo's watchers.
    void rapportTermine(bool reussi);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void creerControles();
    void relierEvenements();

    // The handlers, each bound to its control's event.
    void FormCreate();
    bool FormClose();
    void togglePort();
    void ButtonForcerClick();
    void SpinEditChange();
    void EditHTTPChange();
    void LabelCorvaneClick();

    // What the engine tells, shown in the controls.
    void montrerParametres(bool avecAdresse);
    void montrerCommutateur(Engine::PortState etat);
    void montrerEntrees(quint8 valeur);
    void montrerCompte(qint32 progress, qint32 maxValue);
    // The reply in the reply box (its start, for a long one), the addresses,
    // and under it how many reports wait, when some do.
    void finRapport(const ReportEnd &reponse);
    void echecRapport(const QString &message);
    // A kept report failed or was refused: no box, the reply box says so.
    void rapportGardeOuRefuse(const QString &message);
    void adresseLocaleTrouvee(const QString &adresse);
    // The settings as the controls show them.
    Settings parametresAffiches() const;
    // One setting edited in a control: the engine applies the whole.
    template<typename Modifier> void modifierParametres(Modifier modifier)
    {
        Settings s = m_moteur.settings();
        modifier(s);
        m_moteur.applySettings(s);
    }
    void enregistrerParametres();

    QString m_cheminParametres;
    Engine m_moteur;

    // Set when the load stopped before the address: the next save then leaves
    // the stored address alone instead of writing the empty box over it.
    bool m_adresseNonChargee = false;
    // The byte the input and value fields show, once a cycle has shown one.
    std::optional<quint8> m_valeurMontree;
    // This machine's address by its name, as last looked up.
    QString m_adresseLocale;

    // The controls, in the order the window declares them; each carries its
    // name as objectName.
    QPlainTextEdit *Memo1 = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLineEdit *EditLocalIP = nullptr;
    QLineEdit *EditRemoteIP = nullptr;
    QLabel *LabelHTTP = nullptr;
    QGroupBox *GroupBox2 = nullptr;
    QLabel *Label10 = nullptr;
    QLabel *Label6 = nullptr;
    QLabel *Label7 = nullptr;
    QLabel *Label13 = nullptr;
    QLabel *Label14 = nullptr;
    QLabel *Label15 = nullptr;
    QLabel *Label16 = nullptr;
    QLabel *Label17 = nullptr;
    QLabel *Label18 = nullptr;
    QLineEdit *EditD7 = nullptr;
    QPushButton *Button1 = nullptr;
    QComboBox *ComboCom = nullptr;
    QLineEdit *EditVALDEC = nullptr;
    QLineEdit *EditD5 = nullptr;
    QLineEdit *EditD4 = nullptr;
    QLineEdit *EditD3 = nullptr;
    QLineEdit *EditD2 = nullptr;
    QLineEdit *EditD1 = nullptr;
    QLineEdit *EditD0 = nullptr;
    QLineEdit *EditD6 = nullptr;
    QLineEdit *EditVALHEX = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    QLineEdit *EditVALBIN = nullptr;
    QLineEdit *EditVALPOURCENT = nullptr;
    QLabel *Label8 = nullptr;
    SpinBox *SpinEdit = nullptr;
    QPushButton *ButtonForcer = nullptr;
    Gauge *gauge = nullptr;
    QLabel *Label11 = nullptr;
    QLineEdit *EditPass = nullptr;
    LienLabel *LabelCorvane = nullptr;
    QCheckBox *CheckBoxEnvoi = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *EditLogin = nullptr;
    QPlainTextEdit *EditHTTP = nullptr;
};

// A label that reports clicks, for the maker's link.
class LienLabel final : public QLabel
{
    Q_OBJECT

public:
    using QLabel::QLabel;

Q_SIGNALS:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
};
