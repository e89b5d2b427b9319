// The "torvalen_report" connector: stores every final report in the HIS
// database. The result row in hasil_radiologi is keyed by the accession
// number (id_order): a later final report of the same exam overwrites it.
// The care episode's radiology requests get the result date and time.
//
// No retries and no status texts: a failure is returned at once and the
// report gets result 2. A named lock on the accession number makes the
// existence check and the write one step for every writer of this service.

#include <string>

#include "custom/connectors/his_lock.hpp"
#include "custom/connectors/his_time.hpp"
#include "custom/sync/generic_sync.hpp"

namespace tavrin::custom {

namespace {

constexpr const char* kResultTable = "hasil_radiologi";

// One result row as written.
struct HasilRadiologi {
    std::string NoRawat;     // no_rawat: the NW order's field1
    std::string TglPeriksa;  // tgl_periksa: date of the corrected confirmation
    std::string Jam;         // jam: its time
    std::string Hasil;       // hasil: the report text
    std::string IDOrder;     // id_order: the accession number
    std::string KdJenisPrw;  // kd_jenis_prw: the NW order's study code
};

}  // namespace

Result<void> GenericCustomerSync::processTorvalenReport(const Context& ctx, const ExamReport& report) {
    // Only a confirmed ("C") report goes to the HIS.
    if (!report.ReportStatus || *report.ReportStatus != "C") {
        logger_.debug("⚙️ skipping report - report_status is not 'C'", "report_status", report.ReportStatus,
                      "accession_number", report.AccessionNumber);
        return fail(ErrSkipProcessing());
    }

    auto nw = fetchstudyOrder(ctx, report.AccessionNumber);
    if (!nw) {
        logger_.warn("⚠️ failed to fetch NW order for accession_number", "accession_number", report.AccessionNumber,
                     "error", nw.error());
        return fail(wrap("fetching NW order", nw.error()));
    }
    if (!nw->Field1 || !nw->StudyCode) {
        logger_.warn("⚠️ NW order has no field1 (no_rawat) or study_code", "accession_number", report.AccessionNumber);
        return fail("nw order field1 or study_code is nil");
    }

    const ZonedTime confirmed = shiftedByHours(report.ConfirmDateTime, config_.TimeCorrection);
    const HasilRadiologi hasil{*nw->Field1,   hisDate(confirmed),     hisTime(confirmed),
                               report.Report, report.AccessionNumber, *nw->StudyCode};

    if (!torvalenDB_) return fail("Torvalen database not initialized");
    auto lock = HisLock::take(ctx, *torvalenDB_, kResultTable, hasil.IDOrder);
    if (!lock) return fail(lock.error());
    auto existing = torvalenDB_->queryRow(ctx, "SELECT EXISTS(SELECT 1 FROM hasil_radiologi WHERE id_order = ?)",
                                          {hasil.IDOrder});
    if (!existing) return fail(wrap("checking existence", existing.error()));

    // A lost connection takes the lock with it: then nothing is written.
    if (!lock->held()) return fail("the HIS lock on hasil_radiologi was lost with its connection");
    if (*existing && (*existing)->number(0).value_or(0) != 0) {
        auto updated = torvalenDB_->exec(
            ctx,
            "UPDATE hasil_radiologi SET no_rawat = ?, tgl_periksa = ?, jam = ?, hasil = ?, kd_jenis_prw = ? "
            "WHERE id_order = ?",
            {hasil.NoRawat, hasil.TglPeriksa, hasil.Jam, hasil.Hasil, hasil.KdJenisPrw, hasil.IDOrder});
        if (!updated) return fail(wrap("updating record", updated.error()));
        logger_.debug("⚙️ updated existing record", "id_order", hasil.IDOrder, "table", kResultTable);
    } else {
        auto inserted = torvalenDB_->exec(
            ctx,
            "INSERT INTO hasil_radiologi (no_rawat, tgl_periksa, jam, hasil, id_order, kd_jenis_prw) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {hasil.NoRawat, hasil.TglPeriksa, hasil.Jam, hasil.Hasil, hasil.IDOrder, hasil.KdJenisPrw});
        if (!inserted) return fail(wrap("inserting record", inserted.error()));
        logger_.debug("⚙️ inserted new record", "id_order", hasil.IDOrder, "table", kResultTable);
    }

    // Every request of the care episode gets the result time. The result is
    // stored already, so a failure here is only reported.
    auto stamped = torvalenDB_->exec(ctx,
                                     "UPDATE permintaan_radiologi SET tgl_hasil = ?, jam_hasil = ? WHERE no_rawat = ?",
                                     {hasil.TglPeriksa, hasil.Jam, hasil.NoRawat});
    if (!stamped) {
        logger_.warn("⚠️ failed to update permintaan_radiologi", "no_rawat", hasil.NoRawat, "error", stamped.error());
    } else {
        logger_.debug("⚙️ updated permintaan_radiologi", "no_rawat", hasil.NoRawat, "tgl_hasil", hasil.TglPeriksa,
                      "jam_hasil", hasil.Jam);
    }
    return {};
}

}  // namespace tavrin::custom
