// The send schedule: the window's handlers for the one-second tick, "Forcer"
// and the period field. The count lives in the progress bar and nowhere else.

#include "../shell/Messages.h"
#include "../shell/TGauge.h"
#include "../shell/TSpinEdit.h"
#include "../shell/UnitTessivo_HTTP.h"

#include <QCheckBox>

void TForm1::TimerLectureTimer()
{
    // While the refusal message of an earlier tick is open, ticks start no
    // attempt: the count is emptied when the message closes.
    if (m_refusOuvert)
        return;
    if (!CheckBoxEnvoi->isChecked())
        return;
    Gauge->setProgress(Gauge->Progress() + 1);
    if (Gauge->Progress() != Gauge->MaxValue())
        return;

    const IssueEnvoi issue = ENVOI_HTTP();
    if (issue == IssueEnvoi::Refuse)
        Gauge->setProgress(0);
    else if (issue == IssueEnvoi::Lance)
        m_viderApresRapport = true; // emptied at the report's normal end
}

void TForm1::ButtonForcerClick()
{
    // One report at a time: a press during a report does nothing.
    if (m_rapportEnCours)
        return;
    Gauge->setProgress(0);
    m_viderApresRapport = false;
    ENVOI_HTTP();
}

void TForm1::SpinEditChange()
{
    if (SpinEdit->Value() <= 0)
        SpinEdit->setValue(1); // runs this handler again, nested
    Gauge->setMaxValue(SpinEdit->Value());
}
