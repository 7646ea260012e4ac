#include "ReportOutbox.h"

#include "ReportClient.h"

void ReportOutbox::post(ReportClient &client, const Rapport::Acces &access,
                        const QueuedReport &report)
{
    client.post(Rapport::adresseRapport(access), report.corps());
}
