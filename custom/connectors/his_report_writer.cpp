/*
 * Writes the text of a confirmed report into the hospital's result table and then notes the result
 * time on the episode's requests. syncReport builds the row from the report and its NW order,
 * stores it under a lock on the accession number, and stamps the requests last. Storing decides
 * between update and insert by looking first, so it can be repeated without adding a second row.
 * Only the storing step decides whether the report is passed on as done; the stamp that follows is
 * best effort.
 */
#include "custom/connectors/his_report_writer.hpp"

#include <optional>
#include <string>

#include <utility>

#include "custom/connectors/his_lock.hpp"
#include "custom/connectors/his_time.hpp"
#include "custom/connectors/study_order.hpp"
#include "custom/log_lines.hpp"
#include "custom/sync/batch_reads.hpp"

namespace tavrin::custom {

namespace {

// Names the table for the lock and the log lines only. The SQL statements spell it out themselves
// and would have to be changed along with it.
constexpr const char* kResultTable = "hasil_radiologi";

}  // namespace

HISReportWriter::HISReportWriter(HISReportWriterSettings settings, std::unique_ptr<mysql::Database> his,
                                 MiddlewareDatabase middleware, const log::Logger& logger)
    : ReportHandler(kTypeTorvalenReport, std::move(middleware), logger),
      settings_(std::move(settings)),
      his_(std::move(his)) {}

// A second call finds the pointer empty and does nothing. Reports that arrive afterwards fail at
// the check in syncReport.
void HISReportWriter::close() {
    if (his_) his_->close();
    his_.reset();
}

// The order passed in is not used: the HIS keys come from the NW order that resultRow finds by the
// report's accession number.
Result<Handled> HISReportWriter::syncReport(const Context& ctx, const ExamReport& report, const ExamOrder&) {
    // Only a confirmed ("C") report goes to the HIS.
    if (!report.reportStatus || *report.reportStatus != "C") {
        logger_.debug(logline::kReportSkippedNotConfirmed, "report_status", report.reportStatus, "accession_number",
                      report.accessionNumber);
        return Handled::Skipped;
    }
    auto hasil = resultRow(ctx, report);
    if (!hasil) return fail(hasil.error());
    if (!his_) return fail("Torvalen database not initialized");
    // Must come before the stamp, so that a request does not show a result time for a text that
    // was not stored.
    if (auto stored = storeResultSurvivingRestart(ctx, *hasil); !stored) return fail(stored.error());
    stampRequests(ctx, *hasil);
    return Handled::Done;
}

// Needs only no_rawat and the study code. Unlike the order writer it does not ask for field2,
// because no statement here uses noorder.
Result<HasilRadiologi> HISReportWriter::resultRow(const Context& ctx, const ExamReport& report) const {
    std::optional<ExamOrder> read =
        middleware_.reads ? middleware_.reads->studyOrder(report.accessionNumber) : std::nullopt;
    auto nw = read ? Result<ExamOrder>(std::move(*read)) : fetchStudyOrder(ctx, middleware_, report.accessionNumber);
    if (!nw) {
        logger_.warn(logline::kNWOrderNotFetched, "accession_number", report.accessionNumber, "error", nw.error());
        return fail(wrap("fetching NW order", nw.error()));
    }
    if (!nw->field1 || !nw->studyCode) {
        logger_.warn(logline::kNWOrderWithoutRawatOrStudyCode, "accession_number", report.accessionNumber);
        return fail("nw order field1 or study_code is nil");
    }
    // Based on the report's confirmation time and not on the clock, so a repeated sync writes the
    // same date and time again. With a correction of 7, 20:30 on 3 March is stored as 03:30 on 4
    // March.
    const ZonedTime confirmed = shiftedByHours(report.confirmDateTime, settings_.timeCorrection);
    // Filled by position and all strings, so the order must match the fields of HasilRadiologi.
    return HasilRadiologi{*nw->field1,   hisDate(confirmed),     hisTime(confirmed),
                          report.report, report.accessionNumber, *nw->studyCode};
}

// Repeats the step at most once, and only for a connection lost on the way. A server that cannot
// be reached is left to a later cycle, and a requested stop rules out the second try.
Result<void> HISReportWriter::storeResultSurvivingRestart(const Context& ctx, const HasilRadiologi& hasil) {
    auto stored = storeResult(ctx, hasil);
    if (!stored && is(stored.error(), kConnectionLostTag) && !is(stored.error(), mysql::kServerUnreachableTag) &&
        !ctx.stopRequested()) {
        // The connection went on the way (the HIS database restarting): the
        // step is done once more from its check, which finds a row that did
        // get written, so nothing is written twice.
        logger_.info(logline::kHISReportStoreRepeated, "accession_number", hasil.idOrder, "error", stored.error());
        stored = storeResult(ctx, hasil);
    }
    if (!stored) {
        // Nothing written because the HIS database could not be reached: no
        // fault of the report, which goes back to waiting for a later cycle.
        Error err = stored.error();
        if (is(err, mysql::kServerUnreachableTag)) err.tag(db::kPeerAwayTag);
        return fail(std::move(err));
    }
    return {};
}

// Matches on no_rawat, so all requests of the episode get the time. It uses the plain connection
// because the lock was local to storeResult and is gone by now.
void HISReportWriter::stampRequests(const Context& ctx, const HasilRadiologi& hasil) {
    // The result is stored already, so a failure here is only reported.
    auto stamped = his_->exec(ctx, "UPDATE permintaan_radiologi SET tgl_hasil = ?, jam_hasil = ? WHERE no_rawat = ?",
                              {hasil.tglPeriksa, hasil.jam, hasil.noRawat});
    if (!stamped) {
        logger_.warn(logline::kResultTimeNotWritten, "no_rawat", hasil.noRawat, "error", stamped.error());
    } else {
        logger_.debug(logline::kResultTimeWritten, "no_rawat", hasil.noRawat, "tgl_hasil", hasil.tglPeriksa,
                      "jam_hasil", hasil.jam);
    }
}

// Keyed by id_order, the accession number: the lock, the check and the update all use it. The lock
// keeps two writers of this service from both finding no row and both inserting.
Result<void> HISReportWriter::storeResult(const Context& ctx, const HasilRadiologi& hasil) {
    auto lock = HISLock::take(ctx, *his_, kResultTable, hasil.idOrder);
    if (!lock) return fail(lock.error());
    auto existing =
        his_->queryRow(ctx, "SELECT EXISTS(SELECT 1 FROM hasil_radiologi WHERE id_order = ?)", {hasil.idOrder});
    if (!existing) return fail(wrap("checking existence", existing.error()));

    // A lost connection takes the lock with it: then nothing is written.
    if (!lock->held()) return fail(lock->lostError());
    // A report synced again replaces the stored row, so a changed text overwrites the earlier one
    // instead of standing beside it.
    if (*existing && (*existing)->number(0).value_or(0) != 0) {
        auto updated =
            lock->exec(ctx,
                       "UPDATE hasil_radiologi SET no_rawat = ?, tgl_periksa = ?, jam = ?, hasil = ?, kd_jenis_prw = ? "
                       "WHERE id_order = ?",
                       {hasil.noRawat, hasil.tglPeriksa, hasil.jam, hasil.hasil, hasil.kdJenisPrw, hasil.idOrder});
        if (!updated) return fail(wrap("updating record", updated.error()));
        logger_.debug(logline::kHISResultUpdated, "id_order", hasil.idOrder, "table", kResultTable);
        return {};
    }
    auto inserted =
        lock->exec(ctx,
                   "INSERT INTO hasil_radiologi (no_rawat, tgl_periksa, jam, hasil, id_order, kd_jenis_prw) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {hasil.noRawat, hasil.tglPeriksa, hasil.jam, hasil.hasil, hasil.idOrder, hasil.kdJenisPrw});
    if (!inserted) return fail(wrap("inserting record", inserted.error()));
    logger_.debug(logline::kHISResultInserted, "id_order", hasil.idOrder, "table", kResultTable);
    return {};
}

}  // namespace tavrin::custom
