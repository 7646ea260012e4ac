#include "MainWindow.h"

#include "Appearance.h"
#include "Messages.h"
#include "Gauge.h"
#include "SpinBox.h"

#include <acquisition/AcquisitionCycle.h>
#include <reporting/LocalAddress.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QUrl>
#include <QValidator>
#include <QtMath>

#include <cstdio>

namespace {

const QString kSiteCorvane = QStringLiteral("https://www.corvane.fr/");
const QColor kArgent(192, 192, 192);
const QColor kRouge(255, 0, 0);

// Typing stops at 20 characters, but a longer text loaded from the settings
// is kept whole and can still be shortened. Line breaks, pasted or not, are
// dropped as they come in: the field would not show them, the settings file
// could not keep them, and in the request they would split its first line.
class LimiteFrappe final : public QValidator
{
public:
    LimiteFrappe(QLineEdit *champ)
        : QValidator(champ)
        , m_champ(champ)
    {}

    State validate(QString &saisie, int &curseur) const override
    {
        for (qsizetype i = saisie.size() - 1; i >= 0; --i) {
            if (saisie[i] == u'\r' || saisie[i] == u'\n') {
                saisie.remove(i, 1);
                if (i < curseur)
                    --curseur;
            }
        }
        return saisie.size() <= 20 || saisie.size() <= m_champ->text().size() ? Acceptable
                                                                              : Invalid;
    }

private:
    QLineEdit *m_champ;
};

// An edit box whose text is not selected when it is entered.
class EditSansSelection final : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

protected:
    void focusInEvent(QFocusEvent *event) override
    {
        QLineEdit::focusInEvent(event);
        deselect();
    }
};

// A label grows to the right to fit its caption, as an auto-sized label
// does: the layout's widths were measured in another font, and "%" in 8
// pixels would lose its last column.
void ajusterLargeur(QLabel *l)
{
    const int largeur = qCeil(QFontMetricsF(l->font()).horizontalAdvance(l->text()));
    if (largeur > l->width())
        l->resize(largeur, l->height());
}

QLabel *etiquette(QWidget *parent, const QString &texte, QRect geometrie)
{
    auto *l = new QLabel(texte, parent);
    l->setGeometry(geometrie);
    ajusterLargeur(l);
    return l;
}

// A read-only box: silver, Arial, selectable but not editable, no tab stop.
QLineEdit *caseLecture(QWidget *parent, QRect geometrie)
{
    auto *e = new QLineEdit(parent);
    e->setGeometry(geometrie);
    e->setReadOnly(true);
    e->setFont(policeArial());
    e->setFocusPolicy(Qt::ClickFocus);
    // Qt keeps two pixels between frame and text; at 25 pixels wide "OFF"
    // would not fit, so the text may use them, as in a Windows edit box.
    e->setTextMargins(-1, 0, -1, 0);
    QPalette p = e->palette();
    p.setColor(QPalette::Base, kArgent);
    p.setColor(QPalette::Text, Qt::black);
    e->setPalette(p);
    return e;
}

// Setting a field to what it already shows must not repaint it: an unchanged
// display costs nothing, however fast the cycles run.
void ecrireCouleur(QLineEdit *champ, const QColor &couleur)
{
    if (champ->palette().color(QPalette::Base) == couleur)
        return;
    QPalette p = champ->palette();
    p.setColor(QPalette::Base, couleur);
    champ->setPalette(p);
}

void ecrireTexte(QLineEdit *champ, const QString &texte)
{
    if (champ->text() != texte)
        champ->setText(texte);
}

} // namespace

void LienLabel::mouseReleaseEvent(QMouseEvent *event)
{
    QLabel::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

MainWindow::MainWindow(const QString &chemin, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint)
    , m_cheminParametres(chemin)
{
    creerControles();
    relierEvenements();
    executerGestionnaire([this] { FormCreate(); });
}

// The engine, a member, goes before the controls (children): its
// acquisition stops and its line is released before any field goes away.
MainWindow::~MainWindow() = default;

void MainWindow::creerControles()
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Tessivo"));
    setFont(policeFenetre());
    setAutoFillBackground(true);
    // Outer size 247 by 324 less the frame: a 4-pixel sizing border each side
    // and a 19-pixel title bar.
    resize(239, 297);
    move(361, 214);

    GroupBox2 = new QGroupBox(this);
    GroupBox2->setGeometry(3, -2, 233, 108);

    ComboCom = new QComboBox(GroupBox2);
    ComboCom->setGeometry(7, 16, 54, 21);
    ComboCom->setEditable(true);
    ComboCom->setInsertPolicy(QComboBox::NoInsert);
    ComboCom->setCompleter(nullptr);
    for (int n = 1; n <= 8; ++n)
        ComboCom->addItem(QStringLiteral("COM%1").arg(n));
    ComboCom->setMaxVisibleItems(8);
    ComboCom->setEditText(Settings().com);

    Button1 = new QPushButton(QStringLiteral("Ouvrir"), GroupBox2);
    Button1->setGeometry(64, 16, 63, 22);
    Button1->setAutoDefault(false);

    LabelCorvane = new LienLabel(QStringLiteral("Corvane"), GroupBox2);
    LabelCorvane->setGeometry(148, 20, 75, 13);
    {
        QFont f = policeFenetre();
        f.setUnderline(true);
        LabelCorvane->setFont(f);
        QPalette p = LabelCorvane->palette();
        p.setColor(QPalette::WindowText, QColor(0, 0, 255));
        LabelCorvane->setPalette(p);
    }
    LabelCorvane->setToolTip(kSiteCorvane);
    LabelCorvane->setCursor(Qt::PointingHandCursor);

    const auto etiquetteD = [this](const QString &texte, int gauche) {
        QLabel *l = etiquette(GroupBox2, texte, {gauche, 40, 13, 14});
        l->setFont(policeArial());
        ajusterLargeur(l);
        return l;
    };
    Label17 = etiquetteD(QStringLiteral("D7"), 14);
    Label18 = etiquetteD(QStringLiteral("D6"), 41);
    Label15 = etiquetteD(QStringLiteral("D5"), 68);
    Label16 = etiquetteD(QStringLiteral("D4"), 95);
    Label13 = etiquetteD(QStringLiteral("D3"), 122);
    Label14 = etiquetteD(QStringLiteral("D2"), 149);
    Label7 = etiquetteD(QStringLiteral("D1"), 176);
    Label6 = etiquetteD(QStringLiteral("D0"), 203);

    EditD7 = caseLecture(GroupBox2, {8, 53, 25, 22});
    EditD6 = caseLecture(GroupBox2, {35, 53, 25, 22});
    EditD5 = caseLecture(GroupBox2, {62, 53, 25, 22});
    EditD4 = caseLecture(GroupBox2, {89, 53, 25, 22});
    EditD3 = caseLecture(GroupBox2, {116, 53, 25, 22});
    EditD2 = caseLecture(GroupBox2, {143, 53, 25, 22});
    EditD1 = caseLecture(GroupBox2, {170, 53, 25, 22});
    EditD0 = caseLecture(GroupBox2, {197, 53, 25, 22});

    Label10 = etiquette(GroupBox2, QStringLiteral("dec :"), {6, 85, 24, 13});
    EditVALDEC = caseLecture(GroupBox2, {31, 82, 25, 22});
    Label4 = etiquette(GroupBox2, QStringLiteral("hex :"), {60, 86, 23, 13});
    EditVALHEX = caseLecture(GroupBox2, {85, 82, 20, 22});
    Label5 = etiquette(GroupBox2, QStringLiteral("bin :"), {110, 85, 20, 13});
    EditVALBIN = caseLecture(GroupBox2, {132, 82, 54, 22});
    EditVALPOURCENT = caseLecture(GroupBox2, {192, 82, 24, 22});
    Label8 = etiquette(GroupBox2, QStringLiteral("%"), {218, 86, 8, 13});

    Label3 = etiquette(this, QStringLiteral("Login :"), {5, 114, 32, 13});
    EditLogin = new EditSansSelection(this);
    EditLogin->setGeometry(50, 111, 72, 21);
    EditLogin->setValidator(new LimiteFrappe(EditLogin));

    Label11 = etiquette(this, QStringLiteral("Pass :"), {129, 114, 29, 13});
    EditPass = new EditSansSelection(this);
    EditPass->setGeometry(164, 111, 72, 21);
    EditPass->setValidator(new LimiteFrappe(EditPass));

    LabelHTTP = etiquette(this, QStringLiteral("Adresse :"), {5, 136, 44, 13});
    {
        QPalette p = LabelHTTP->palette();
        p.setColor(QPalette::WindowText, Qt::black);
        LabelHTTP->setPalette(p);
    }
    EditHTTP = new QPlainTextEdit(this);
    EditHTTP->setGeometry(50, 136, 187, 32);
    EditHTTP->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    EditHTTP->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    EditHTTP->setTabChangesFocus(true);

    Label2 = etiquette(this, QStringLiteral("Adresse IP locale :"), {4, 176, 88, 13});
    EditLocalIP = caseLecture(this, {146, 172, 90, 22});
    Label1 = etiquette(this, QStringLiteral("Adresse IP serveur distant :"), {4, 196, 129, 13});
    EditRemoteIP = caseLecture(this, {146, 192, 90, 22});

    CheckBoxEnvoi = new QCheckBox(QStringLiteral("Périodicité des envois :"), this);
    CheckBoxEnvoi->setGeometry(5, 219, 130, 17);
    CheckBoxEnvoi->setChecked(Settings().envoi);

    SpinEdit = new SpinBox(this);
    SpinEdit->setGeometry(145, 217, 53, 22);
    {
        QPalette p = SpinEdit->palette();
        p.setColor(QPalette::Base, Qt::white);
        SpinEdit->setPalette(p);
    }

    ButtonForcer = new QPushButton(QStringLiteral("Forcer"), this);
    ButtonForcer->setGeometry(199, 218, 37, 22);
    ButtonForcer->setEnabled(false);
    ButtonForcer->setToolTip(QStringLiteral("Forcer l'envoi"));
    ButtonForcer->setAutoDefault(false);

    Memo1 = new QPlainTextEdit(this);
    Memo1->setGeometry(1, 244, 237, 34);
    Memo1->setReadOnly(true);
    // A reply line without spaces breaks anywhere rather than running on.
    Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Memo1->setFont(policeArial());
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setTabChangesFocus(true);
    Memo1->setFocusPolicy(Qt::StrongFocus);
    {
        QPalette p = Memo1->palette();
        p.setColor(QPalette::Base, kArgent);
        Memo1->setPalette(p);
    }

    gauge = new Gauge(this);
    gauge->setGeometry(1, 280, 237, 8);

    // Only the controls the Tab key visits take the focus from it, in the
    // window's order.
    for (QWidget *w : {static_cast<QWidget *>(GroupBox2), static_cast<QWidget *>(Button1),
                       static_cast<QWidget *>(ButtonForcer), static_cast<QWidget *>(CheckBoxEnvoi)})
        w->setFocusPolicy(w == GroupBox2 ? Qt::NoFocus : Qt::StrongFocus);
    QWidget::setTabOrder(ComboCom, Button1);
    QWidget::setTabOrder(Button1, EditLogin);
    QWidget::setTabOrder(EditLogin, EditPass);
    QWidget::setTabOrder(EditPass, CheckBoxEnvoi);
    QWidget::setTabOrder(CheckBoxEnvoi, SpinEdit);
    QWidget::setTabOrder(SpinEdit, ButtonForcer);
    QWidget::setTabOrder(ButtonForcer, Memo1);
    QWidget::setTabOrder(Memo1, EditHTTP);

    const std::pair<QObject *, const char *> noms[] = {
        {Memo1, "Memo1"},
        {Label1, "Label1"},
        {Label2, "Label2"},
        {EditLocalIP, "EditLocalIP"},
        {EditRemoteIP, "EditRemoteIP"},
        {LabelHTTP, "LabelHTTP"},
        {GroupBox2, "GroupBox2"},
        {Label10, "Label10"},
        {Label6, "Label6"},
        {Label7, "Label7"},
        {Label13, "Label13"},
        {Label14, "Label14"},
        {Label15, "Label15"},
        {Label16, "Label16"},
        {Label17, "Label17"},
        {Label18, "Label18"},
        {EditD7, "EditD7"},
        {Button1, "Button1"},
        {ComboCom, "ComboCom"},
        {EditVALDEC, "EditVALDEC"},
        {EditD5, "EditD5"},
        {EditD4, "EditD4"},
        {EditD3, "EditD3"},
        {EditD2, "EditD2"},
        {EditD1, "EditD1"},
        {EditD0, "EditD0"},
        {EditD6, "EditD6"},
        {EditVALHEX, "EditVALHEX"},
        {Label4, "Label4"},
        {Label5, "Label5"},
        {EditVALBIN, "EditVALBIN"},
        {EditVALPOURCENT, "EditVALPOURCENT"},
        {Label8, "Label8"},
        {SpinEdit, "SpinEdit"},
        {ButtonForcer, "ButtonForcer"},
        {gauge, "Gauge"},
        {Label11, "Label11"},
        {EditPass, "EditPass"},
        {LabelCorvane, "LabelCorvane"},
        {CheckBoxEnvoi, "CheckBoxEnvoi"},
        {Label3, "Label3"},
        {EditLogin, "EditLogin"},
        {EditHTTP, "EditHTTP"},
    };
    for (const auto &[controle, nom] : noms)
        controle->setObjectName(QString::fromLatin1(nom));
}

void MainWindow::relierEvenements()
{
    const auto gestionnaire = [this](void (MainWindow::*methode)()) {
        return [this, methode] { executerGestionnaire([&] { (this->*methode)(); }); };
    };
    connect(Button1, &QPushButton::clicked, this, gestionnaire(&MainWindow::togglePort));
    connect(SpinEdit, &SpinBox::Change, this, gestionnaire(&MainWindow::SpinEditChange));
    connect(LabelCorvane, &LienLabel::clicked, this, gestionnaire(&MainWindow::LabelCorvaneClick));
    connect(ButtonForcer, &QPushButton::clicked, this, gestionnaire(&MainWindow::ButtonForcerClick));
    connect(EditHTTP, &QPlainTextEdit::textChanged, this, gestionnaire(&MainWindow::EditHTTPChange));

    // The settings the user edits are the engine's.
    connect(ComboCom, &QComboBox::editTextChanged, this,
            [this](const QString &t) { modifierParametres([&](Settings &s) { s.com = t; }); });
    connect(EditLogin, &QLineEdit::textChanged, this,
            [this](const QString &t) { modifierParametres([&](Settings &s) { s.login = t; }); });
    connect(EditPass, &QLineEdit::textChanged, this,
            [this](const QString &t) { modifierParametres([&](Settings &s) { s.pass = t; }); });
    connect(CheckBoxEnvoi, &QCheckBox::toggled, this,
            [this](bool coche) { modifierParametres([&](Settings &s) { s.envoi = coche; }); });

    connect(&m_moteur, &Engine::portStateChanged, this, &MainWindow::montrerCommutateur);
    connect(&m_moteur, &Engine::inputsRead, this, &MainWindow::montrerEntrees);
    connect(&m_moteur, &Engine::countChanged, this, &MainWindow::montrerCompte);
    connect(&m_moteur, &Engine::error, this, &afficherErreur);
    connect(&m_moteur, &Engine::missingCredentials, this, [] {
        ShowMessage(QStringLiteral("Vous devez indiquer un login et un mot de passe!"));
    });
    connect(&m_moteur, &Engine::reportEnded, this, [this](const ReportEnd &fin) {
        switch (fin.kind) {
        case ReportEnd::Kind::Replied:
            finRapport(fin);
            break;
        case ReportEnd::Kind::Failed:
            echecRapport(fin.message);
            break;
        // With REPRISE=1, no box for a report that fails: it is kept and sent
        // again, and the reply box says so, with how many wait.
        case ReportEnd::Kind::Kept:
        case ReportEnd::Kind::Refused:
            rapportGardeOuRefuse(fin.message);
            break;
        }
    });

    // A desktop session that ends while the program runs keeps the settings,
    // as a normal close would.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::commitDataRequest, this, &MainWindow::enregistrerSiSessionFinit);
}

void MainWindow::FormCreate()
{
    m_adresseNonChargee = true;
    // REPRISE is read before anything can stop the load: a window left to
    // run unattended keeps its reports even with a bad period; a queue that
    // cannot be opened is said once the fields show what was read.
    const auto reprise = qScopeGuard([this] {
        if (m_moteur.settings().reprise && !m_moteur.keepsReports())
            afficherErreur(u"Les rapports ne peuvent pas être gardés : " + m_moteur.keepError());
    });
    {
        // The keys read before a bad PERIODE are shown all the same; the
        // address, read after it, is not. What a load that stops half-way
        // leaves is what the controls show now.
        const auto montrer = qScopeGuard([this] { montrerParametres(!m_adresseNonChargee); });
        if (!m_moteur.loadSettings(m_cheminParametres, parametresAffiches()))
            return;
        m_adresseNonChargee = false;
    }
    demanderAdresseLocale(this, [this](const QString &adresse) { adresseLocaleTrouvee(adresse); });
}

Settings MainWindow::parametresAffiches() const
{
    Settings s = m_moteur.settings();
    s.com = ComboCom->currentText();
    s.login = EditLogin->text();
    s.pass = EditPass->text();
    s.envoi = CheckBoxEnvoi->isChecked();
    s.periode = SpinEdit->Value();
    s.adresse = EditHTTP->toPlainText();
    return s;
}

void MainWindow::montrerParametres(bool avecAdresse)
{
    const Settings s = m_moteur.settings();
    ComboCom->setEditText(s.com);
    EditLogin->setText(s.login);
    EditPass->setText(s.pass);
    CheckBoxEnvoi->setChecked(s.envoi);
    SpinEdit->setValue(s.periode);
    if (avecAdresse && s.adresse != EditHTTP->toPlainText())
        EditHTTP->setPlainText(s.adresse);
}

bool MainWindow::FormClose()
{
    m_moteur.stop();
    enregistrerParametres();
    return true;
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (executerGestionnaire([this] { FormClose(); }))
        event->accept();
    else
        event->ignore();
}

void MainWindow::enregistrerSiSessionFinit()
{
    // Also asked for checkpoints and for log-outs that are then cancelled:
    // the settings are saved, and the program goes on as it was.
    executerGestionnaire([this] { enregistrerParametres(); });
}

void MainWindow::enregistrerParametres()
{
    SettingsFile::enregistrer(m_moteur.settings(), m_cheminParametres, m_adresseNonChargee);
}

bool MainWindow::arreterSurSignal()
{
    m_moteur.stop();
    try {
        enregistrerParametres();
        return true;
    } catch (const Erreur &e) {
        // Nobody may be at the screen to answer a box: the message goes to
        // the terminal or the session's log, and the program ends all the same.
        std::fprintf(stderr, "%s\n", qPrintable(texteBoiteErreur(e.message())));
        return false;
    }
}

void MainWindow::togglePort()
{
    const QString texte = ComboCom->currentText();
    if (m_moteur.pressPortSwitch(texte) == Engine::PortState::Failed)
        ShowMessage(u"Impossible d'ouvrir " + texte);
}

void MainWindow::ButtonForcerClick()
{
    m_moteur.forceReport();
}

void MainWindow::SpinEditChange()
{
    if (SpinEdit->Value() <= 0)
        SpinEdit->setValue(1); // runs this handler again, nested
    const qint32 periode = SpinEdit->Value();
    modifierParametres([periode](Settings &s) { s.periode = periode; });
}

void MainWindow::LabelCorvaneClick()
{
    // Without a browser this fails quietly, as intended.
    QDesktopServices::openUrl(QUrl(kSiteCorvane));
}

void MainWindow::EditHTTPChange()
{
    m_adresseNonChargee = false;
    const QString adresse = EditHTTP->toPlainText();
    modifierParametres([&adresse](Settings &s) { s.adresse = adresse; });
    EditRemoteIP->setText(QStringLiteral("inconnue"));
}

void MainWindow::montrerCommutateur(Engine::PortState etat)
{
    Button1->setText(etat == Engine::PortState::Closed ? QStringLiteral("Ouvrir")
                                                       : QStringLiteral("Fermer"));
    ComboCom->setEnabled(etat != Engine::PortState::Open);
    ButtonForcer->setEnabled(etat == Engine::PortState::Open);
}

void MainWindow::montrerEntrees(quint8 valeur)
{
    // Most cycles read the byte the fields already show: nothing to build.
    if (m_valeurMontree == valeur)
        return;
    m_valeurMontree = valeur;
    static const QString kOn = QStringLiteral("ON");
    static const QString kOff = QStringLiteral("OFF");
    const std::array<QLineEdit *, 8> champs{EditD0, EditD1, EditD2, EditD3,
                                            EditD4, EditD5, EditD6, EditD7};
    for (size_t entree = 0; entree < champs.size(); ++entree) {
        const bool actif = (valeur >> entree) & 1;
        ecrireCouleur(champs[entree], actif ? kRouge : kArgent);
        ecrireTexte(champs[entree], actif ? kOn : kOff);
    }
    const TextesValeur textes = textesValeur(valeur);
    ecrireTexte(EditVALDEC, textes.dec);
    ecrireTexte(EditVALBIN, textes.bin);
    ecrireTexte(EditVALPOURCENT, textes.pourcent);
    ecrireTexte(EditVALHEX, textes.hex);
}

void MainWindow::montrerCompte(qint32 progress, qint32 maxValue)
{
    gauge->setMaxValue(maxValue);
    gauge->setProgress(progress);
}

void MainWindow::finRapport(const ReportEnd &reponse)
{
    // The local address is this machine's as its name gives it, as at
    // start, not the address the connection went out from; looked up again
    // for the next report, since the network may change.
    EditLocalIP->setText(m_adresseLocale);
    demanderAdresseLocale(this, [this](const QString &adresse) { adresseLocaleTrouvee(adresse); });
    EditRemoteIP->setText(reponse.remoteAddress);
    // Decoded by its charset, else as UTF-8 when it is, else as Windows-1252.
    QString texte = reponse.text;
    // The box shows two lines; laying out a megabyte in it would freeze the
    // window for a minute. The start of a long reply is shown, and said so.
    if (texte.size() > LongueurReponseAffichee) {
        texte.truncate(LongueurReponseAffichee);
        texte += QStringLiteral("\n[… réponse coupée : %1 octets reçus, les %2 premiers "
                                "caractères sont affichés]")
                     .arg(reponse.bytesReceived)
                     .arg(LongueurReponseAffichee);
    }
    if (const qint64 enAttente = m_moteur.pending(); enAttente > 0)
        texte += QStringLiteral("\n(%1 rapport(s) en attente)").arg(enAttente);
    if (Memo1->toPlainText() != texte)
        Memo1->setPlainText(texte);
    Q_EMIT rapportTermine(true);
}

void MainWindow::rapportGardeOuRefuse(const QString &message)
{
    if (Memo1->toPlainText() != message)
        Memo1->setPlainText(message);
    Q_EMIT rapportTermine(false);
}

void MainWindow::ouvrirAuDemarrage()
{
    executerGestionnaire([this] { togglePort(); });
}

void MainWindow::adresseLocaleTrouvee(const QString &adresse)
{
    m_adresseLocale = adresse;
    // Shown at once when the box is empty (at start, or a first report
    // that ended before the lookup).
    if (EditLocalIP->text().isEmpty())
        EditLocalIP->setText(adresse);
}

void MainWindow::echecRapport(const QString &message)
{
    afficherErreur(message);
    Q_EMIT rapportTermine(false);
}
