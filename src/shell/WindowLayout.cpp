#include "WindowLayout.h"

#include "Appearance.h"
#include "Gauge.h"
#include "LinkLabel.h"
#include "SpinBox.h"

#include <settings/Settings.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QValidator>
#include <QtMath>

namespace {

const QColor Silver(192, 192, 192);

enum class Kind
{
    Group,        // the frame round the port and the inputs
    Label,        // a caption, as wide as its text needs
    Link,         // a caption that opens the maker's site when clicked
    ValueBox,     // read-only: silver, selectable, skipped by Tab
    TypedBox,     // a line the user types, up to 20 characters
    PortSelector, // the port's name, picked from COM1 to COM8 or typed
    Button,
    CheckBox,
    PeriodBox,  // the period's numeric field
    AddressBox, // the report address, on two lines
    ReplyBox,   // the server's reply, read-only
    Gauge,      // the count towards the next report
};

enum class Parent
{
    Window,
    InputsGroup,
};

enum class Font
{
    Window,
    Arial,
    Underlined,
};

struct Control
{
    Kind kind;
    const char *name;
    Parent parent;
    QRect geometry;                // in the parent's client area, at 96 dpi
    const char *caption = nullptr; // UTF-8
    Font font = Font::Window;
    // The caption's colour; transparent for the window's text colour.
    Qt::GlobalColor ink = Qt::transparent;
    const char *toolTip = nullptr;
};

// The window's controls, in the order they are made and stack in.
constexpr Control Controls[] = {
    {Kind::Group, "inputsGroup", Parent::Window, {3, -2, 233, 108}},
    {Kind::PortSelector, "portSelector", Parent::InputsGroup, {7, 16, 54, 21}},
    {Kind::Button, "portButton", Parent::InputsGroup, {64, 16, 63, 22}, "Ouvrir"},
    {Kind::Link,
     "makerLink",
     Parent::InputsGroup,
     {148, 20, 75, 13},
     "Corvane",
     Font::Underlined,
     Qt::blue},
    {Kind::Label, "input7Label", Parent::InputsGroup, {14, 40, 13, 14}, "D7", Font::Arial},
    {Kind::Label, "input6Label", Parent::InputsGroup, {41, 40, 13, 14}, "D6", Font::Arial},
    {Kind::Label, "input5Label", Parent::InputsGroup, {68, 40, 13, 14}, "D5", Font::Arial},
    {Kind::Label, "input4Label", Parent::InputsGroup, {95, 40, 13, 14}, "D4", Font::Arial},
    {Kind::Label, "input3Label", Parent::InputsGroup, {122, 40, 13, 14}, "D3", Font::Arial},
    {Kind::Label, "input2Label", Parent::InputsGroup, {149, 40, 13, 14}, "D2", Font::Arial},
    {Kind::Label, "input1Label", Parent::InputsGroup, {176, 40, 13, 14}, "D1", Font::Arial},
    {Kind::Label, "input0Label", Parent::InputsGroup, {203, 40, 13, 14}, "D0", Font::Arial},
    {Kind::ValueBox, "input7Box", Parent::InputsGroup, {8, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "input6Box", Parent::InputsGroup, {35, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "input5Box", Parent::InputsGroup, {62, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "input4Box", Parent::InputsGroup, {89, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "input3Box", Parent::InputsGroup, {116, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "input2Box", Parent::InputsGroup, {143, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "input1Box", Parent::InputsGroup, {170, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "input0Box", Parent::InputsGroup, {197, 53, 25, 22}, nullptr, Font::Arial},
    {Kind::Label, "decimalLabel", Parent::InputsGroup, {6, 85, 24, 13}, "dec :"},
    {Kind::ValueBox, "decimalBox", Parent::InputsGroup, {31, 82, 25, 22}, nullptr, Font::Arial},
    {Kind::Label, "hexLabel", Parent::InputsGroup, {60, 86, 23, 13}, "hex :"},
    {Kind::ValueBox, "hexBox", Parent::InputsGroup, {85, 82, 20, 22}, nullptr, Font::Arial},
    {Kind::Label, "binaryLabel", Parent::InputsGroup, {110, 85, 20, 13}, "bin :"},
    {Kind::ValueBox, "binaryBox", Parent::InputsGroup, {132, 82, 54, 22}, nullptr, Font::Arial},
    {Kind::ValueBox, "percentBox", Parent::InputsGroup, {192, 82, 24, 22}, nullptr, Font::Arial},
    {Kind::Label, "percentLabel", Parent::InputsGroup, {218, 86, 8, 13}, "%"},
    {Kind::Label, "loginLabel", Parent::Window, {5, 114, 32, 13}, "Login :"},
    {Kind::TypedBox, "loginBox", Parent::Window, {50, 111, 72, 21}},
    {Kind::Label, "passwordLabel", Parent::Window, {129, 114, 29, 13}, "Pass :"},
    {Kind::TypedBox, "passwordBox", Parent::Window, {164, 111, 72, 21}},
    {Kind::Label,
     "addressLabel",
     Parent::Window,
     {5, 136, 44, 13},
     "Adresse :",
     Font::Window,
     Qt::black},
    {Kind::AddressBox, "addressBox", Parent::Window, {50, 136, 187, 32}},
    {Kind::Label, "localAddressLabel", Parent::Window, {4, 176, 88, 13}, "Adresse IP locale :"},
    {Kind::ValueBox, "localAddressBox", Parent::Window, {146, 172, 90, 22}, nullptr, Font::Arial},
    {Kind::Label,
     "remoteAddressLabel",
     Parent::Window,
     {4, 196, 129, 13},
     "Adresse IP serveur distant :"},
    {Kind::ValueBox, "remoteAddressBox", Parent::Window, {146, 192, 90, 22}, nullptr, Font::Arial},
    {Kind::CheckBox,
     "periodicCheck",
     Parent::Window,
     {5, 219, 130, 17},
     "Périodicité des envois :"},
    {Kind::PeriodBox, "periodBox", Parent::Window, {145, 217, 53, 22}},
    {Kind::Button,
     "forceButton",
     Parent::Window,
     {199, 218, 37, 22},
     "Forcer",
     Font::Window,
     Qt::transparent,
     "Forcer l'envoi"},
    {Kind::ReplyBox, "replyBox", Parent::Window, {1, 244, 237, 34}, nullptr, Font::Arial},
    {Kind::Gauge, "gauge", Parent::Window, {1, 280, 237, 8}},
};

// The controls the Tab key visits, in its order; the others are skipped.
constexpr const char *TabOrder[] = {"portSelector", "portButton",    "loginBox",
                                    "passwordBox",  "periodicCheck", "periodBox",
                                    "forceButton",  "replyBox",      "addressBox"};

// Typing stops at 20 characters, but a longer text loaded from the settings
// is kept whole and can still be shortened. Line breaks, pasted or not, are
// dropped as they come in: the field would not show them, the settings file
// could not keep them, and in the request they would split its first line.
class TypingLimit final : public QValidator
{
public:
    explicit TypingLimit(QLineEdit *box)
        : QValidator(box)
        , m_box(box)
    {}

    State validate(QString &input, int &cursor) const override
    {
        for (qsizetype i = input.size() - 1; i >= 0; --i) {
            if (input[i] == u'\r' || input[i] == u'\n') {
                input.remove(i, 1);
                if (i < cursor)
                    --cursor;
            }
        }
        return input.size() <= 20 || input.size() <= m_box->text().size() ? Acceptable : Invalid;
    }

private:
    QLineEdit *m_box;
};

// An edit box whose text is not selected when it is entered.
class UnselectedLineEdit final : public QLineEdit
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

void setBase(QWidget *w, const QColor &colour)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Base, colour);
    w->setPalette(p);
}

QLineEdit *valueBox(QWidget *parent)
{
    auto *e = new QLineEdit(parent);
    e->setReadOnly(true);
    e->setFocusPolicy(Qt::ClickFocus);
    // Qt keeps two pixels between frame and text; at 25 pixels wide "OFF"
    // would not fit, so the text may use them, as in a Windows edit box.
    e->setTextMargins(-1, 0, -1, 0);
    QPalette p = e->palette();
    p.setColor(QPalette::Base, Silver);
    p.setColor(QPalette::Text, Qt::black);
    e->setPalette(p);
    return e;
}

QComboBox *portSelector(QWidget *parent)
{
    auto *c = new QComboBox(parent);
    // Editable through a line edit of our own rather than setEditable(),
    // which in a popup style (Fusion) also builds the drop-down list and its
    // view at once: the list is made when it is first dropped down, and the
    // window shows sooner.
    auto *edit = new QLineEdit(c);
    edit->setPalette(c->palette());
    c->setLineEdit(edit);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->setCompleter(nullptr);
    QStringList ports;
    for (int n = 1; n <= 8; ++n)
        ports << QStringLiteral("COM%1").arg(n);
    c->addItems(ports);
    c->setMaxVisibleItems(8);
    c->setEditText(Settings().com);
    return c;
}

QPlainTextEdit *textArea(QWidget *parent)
{
    auto *t = new QPlainTextEdit(parent);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    t->setTabChangesFocus(true);
    return t;
}

QWidget *create(const Control &row, QWidget *parent)
{
    const QString caption = QString::fromUtf8(row.caption);
    switch (row.kind) {
    case Kind::Group: {
        auto *g = new QGroupBox(parent);
        g->setFocusPolicy(Qt::NoFocus);
        return g;
    }
    case Kind::Label:
        return new QLabel(caption, parent);
    case Kind::Link: {
        auto *l = new LinkLabel(caption, parent);
        l->setToolTip(MakerSite);
        l->setCursor(Qt::PointingHandCursor);
        return l;
    }
    case Kind::ValueBox:
        return valueBox(parent);
    case Kind::TypedBox: {
        auto *e = new UnselectedLineEdit(parent);
        e->setValidator(new TypingLimit(e));
        return e;
    }
    case Kind::PortSelector:
        return portSelector(parent);
    case Kind::Button: {
        auto *b = new QPushButton(caption, parent);
        b->setAutoDefault(false);
        b->setFocusPolicy(Qt::StrongFocus);
        return b;
    }
    case Kind::CheckBox: {
        auto *c = new QCheckBox(caption, parent);
        c->setChecked(Settings().sending);
        c->setFocusPolicy(Qt::StrongFocus);
        return c;
    }
    case Kind::PeriodBox: {
        auto *s = new SpinBox(parent);
        setBase(s, Qt::white);
        return s;
    }
    case Kind::AddressBox: {
        auto *t = textArea(parent);
        t->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        return t;
    }
    case Kind::ReplyBox: {
        auto *t = textArea(parent);
        t->setReadOnly(true);
        // A reply line without spaces breaks anywhere rather than running on.
        t->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        t->setFocusPolicy(Qt::StrongFocus);
        setBase(t, Silver);
        return t;
    }
    case Kind::Gauge:
        return new Gauge(parent);
    }
    return nullptr;
}

QFont font(Font f)
{
    switch (f) {
    case Font::Window:
        break;
    case Font::Arial:
        return arialFont();
    case Font::Underlined: {
        QFont underlined = windowFont();
        underlined.setUnderline(true);
        return underlined;
    }
    }
    return windowFont();
}

// A label grows to the right to fit its caption, as an auto-sized label
// does: the layout's widths were measured in another font, and "%" in 8
// pixels would lose its last column.
void fitWidth(QLabel *label)
{
    const int width = qCeil(QFontMetricsF(label->font()).horizontalAdvance(label->text()));
    if (width > label->width())
        label->resize(width, label->height());
}

} // namespace

void buildControls(QWidget *window)
{
    QWidget *inputsGroup = nullptr;
    for (const Control &row : Controls) {
        QWidget *w = create(row, row.parent == Parent::Window ? window : inputsGroup);
        w->setObjectName(QString::fromLatin1(row.name));
        w->setGeometry(row.geometry);
        if (row.font != Font::Window)
            w->setFont(font(row.font));
        if (row.ink != Qt::transparent) {
            QPalette p = w->palette();
            p.setColor(QPalette::WindowText, row.ink);
            w->setPalette(p);
        }
        if (row.toolTip)
            w->setToolTip(QString::fromUtf8(row.toolTip));
        if (row.kind == Kind::Label)
            fitWidth(static_cast<QLabel *>(w));
        if (row.kind == Kind::Group)
            inputsGroup = w;
    }

    QWidget *previous = nullptr;
    for (const char *name : TabOrder) {
        auto *w = window->findChild<QWidget *>(QString::fromLatin1(name));
        if (previous)
            QWidget::setTabOrder(previous, w);
        previous = w;
    }
}
