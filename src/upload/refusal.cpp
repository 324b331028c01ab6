/*
 * Turns a refusal into a plain-text HTTP answer and a count, both drawn from one table, so the
 * code a client reads is also the label in the metrics.
 */
#include "upload/refusal.hpp"

#include <fmt/format.h>

#include "metrics/registry.hpp"

namespace uploader::upload {

namespace {

struct Row {
    int status;
    const char* code;
    // Null where the text needs the size limit; Refuse then formats it.
    const char* message;
};

Row rowOf(Refusal refusal) {
    switch (refusal) {
        case Refusal::LinkUnknown: return {404, "ERR_LINK_UNKNOWN", "Upload-Link ist ungültig."};
        case Refusal::LinkExpired: return {410, "ERR_LINK_EXPIRED", "Upload-Link ist abgelaufen."};
        case Refusal::LinkDisabled: return {403, "ERR_LINK_DISABLED", "Upload-Link wurde deaktiviert."};
        case Refusal::TooLarge: return {413, "ERR_TOO_LARGE", nullptr};
        case Refusal::InvalidPath: return {400, "ERR_INVALID_PATH", "Ungültiger Dateiname."};
        case Refusal::InvalidChecksum: return {400, "ERR_INVALID_CHECKSUM", "Ungültige Prüfsumme."};
        case Refusal::ChecksumMismatch:
            return {460, "ERR_CHECKSUM_MISMATCH", "Die Datei kam beschädigt an und wurde verworfen. Bitte erneut hochladen."};
        case Refusal::LinkInvalid: return {410, "ERR_LINK_INVALID", "Upload-Link ist nicht mehr gültig."};
        case Refusal::StorageFull:
            return {507, "ERR_STORAGE_FULL", "Der Speicher des Servers ist voll. Der Upload kann fortgesetzt werden, sobald wieder Platz ist."};
        // Leaves the switch for the 500 below, as a value outside the enumerators would.
        case Refusal::Internal: break;
    }
    return {500, "ERR_INTERNAL", "Interner Fehler."};
}

}  // namespace

HookResponse Refuse(Refusal refusal, std::int64_t limit) {
    const Row row = rowOf(refusal);
    metrics::Global().uploadsRefused.Inc(row.code);
    // A mismatch raises two counters: the one labelled with its code and this one.
    if (refusal == Refusal::ChecksumMismatch) metrics::Global().uploadsCorrupt.Inc();
    const std::string message =
        row.message != nullptr ? std::string(row.message) : fmt::format("Datei ist größer als erlaubt ({} Bytes).", limit);
    return HookResponse{row.status, fmt::format("{}: {}\n", row.code, message), {{"Content-Type", "text/plain; charset=utf-8"}}};
}

void ShowRefusalsFromZero() {
    // Walks the numeric values, so Internal must stay the last enumerator: one added after it
    // would not be shown at zero. The amount 0 makes a code appear without counting a refusal.
    for (int r = 0; r <= static_cast<int>(Refusal::Internal); ++r) metrics::Global().uploadsRefused.Inc(rowOf(static_cast<Refusal>(r)).code, 0);
}

}  // namespace uploader::upload
