// The address splitter and the reply reader on any bytes: no crash, the
// splitter either raises its error or gives a host and a target that begins
// with "/", and the reply reads the same whole or in two pieces.

#include <common/Error.h>
#include <reporting/ReplyReader.h>
#include <reporting/ReportRequest.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));

    try {
        const ReportRequest::Address a = ReportRequest::parseAddress(QString::fromUtf8(bytes));
        if (a.host.isEmpty() || !a.target.startsWith(u'/') || a.port == 0)
            std::abort();
        const QByteArray request = ReportRequest::httpRequest(a, bytes);
        if (!request.startsWith("POST /") || !request.endsWith(bytes))
            std::abort();
    } catch (const Error &) {
    }

    ReplyReader whole(64);
    const bool okWhole = whole.read(bytes);
    ReplyReader cut(64);
    const qsizetype middle = bytes.size() / 2;
    const bool okCut = cut.read(QByteArrayView(bytes).first(middle)) &&
                       cut.read(QByteArrayView(bytes).sliced(middle));
    if (okWhole != okCut)
        std::abort();
    if (okWhole && (whole.body() != cut.body() || whole.status() != cut.status() ||
                    whole.headersRead() != cut.headersRead() || whole.body().size() > 64))
        std::abort();
    return 0;
}
