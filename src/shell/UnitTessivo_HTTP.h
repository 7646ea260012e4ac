#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class LienLabel;
class ReportClient;
class TGauge;
class TLectureThread;
class TSpinEdit;

// How a call of ENVOI_HTTP ended, for the schedule that called it.
enum class IssueEnvoi
{
    Refuse, // no login or password: the message was shown, nothing sent
    Lance,  // the request is under way; rapportTermine() follows its normal end
    Ignore, // a report is already under way: this one is not started
};

// The main window. Its fields are the controls, in the order the window
// declares them; every part of the program reaches them through Form1.
class TForm1 final : public QWidget
{
    Q_OBJECT

public:
    explicit TForm1(const QString &cheminParametres, QWidget *parent = nullptr);
    ~TForm1() override;

    ReportClient *NMHTTP1 = nullptr;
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
    QTimer *TimerLecture = nullptr;
    TSpinEdit *SpinEdit = nullptr;
    QPushButton *ButtonForcer = nullptr;
    TGauge *Gauge = nullptr;
    QLabel *Label11 = nullptr;
    QLineEdit *EditPass = nullptr;
    LienLabel *LabelCorvane = nullptr;
    QCheckBox *CheckBoxEnvoi = nullptr;
    QLabel *Label3 = nullptr;
    QLineEdit *EditLogin = nullptr;
    QPlainTextEdit *EditHTTP = nullptr;

    void Button1Click();
    void FormCreate();
    void TimerLectureTimer();
    void SpinEditChange();
    IssueEnvoi ENVOI_HTTP();
    bool FormClose();
    void LabelCorvaneClick();
    void ButtonForcerClick();
    void EditHTTPChange();

    const QString &cheminParametres() const { return m_cheminParametres; }
    TLectureThread *threadLecture() const { return m_thread.get(); }
    bool rapportEnCours() const { return m_rapportEnCours; }

Q_SIGNALS:
    // A report reached its normal end (reply shown, addresses set) or failed
    // (error box closed). For tests and the demo's watchers.
    void rapportTermine(bool reussi);

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void creerControles();
    void relierEvenements();
    void activerTimer(bool actif);
    void finRapport();
    void echecRapport(const QString &message);
    void enregistrerSiSessionFinit();

    QString m_cheminParametres;
    std::unique_ptr<TLectureThread> m_thread;

    // Set when the load stopped before the address: the next save then leaves
    // the stored address alone instead of writing the empty box over it.
    bool m_adresseNonChargee = false;
    // A report is under way; a second one is not started meanwhile.
    bool m_rapportEnCours = false;
    // The tick that started the report empties the bar at its normal end.
    bool m_viderApresRapport = false;
    // The refusal message of a tick is open: further ticks start no attempt.
    bool m_refusOuvert = false;
};

// The one main window, from its creation to its destruction.
extern TForm1 *Form1;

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
