#pragma once

// The "torvalen_report" connector: stores every final report in the HIS
// database. The result row in hasil_radiologi is keyed by the accession
// number (id_order): a later final report of the same exam overwrites it.
// The care episode's radiology requests get the result date and time.
//
// No retries and no status texts: a failure is returned at once and the
// report gets result 2, with two exceptions for a HIS database that restarts:
//   - a connection lost on the way (not one that could not be opened) makes
//     the writer do its step once more, from the existence check: a row that
//     did get written is found and updated, never inserted twice;
//   - a failure only because the HIS database could not be reached, before
//     anything was written, is no fault of the report: the error is tagged so
//     that the row goes back to waiting (db::kPeerAwayTag) and a later cycle
//     offers it to every handler again. The report writer comes before the
//     verification handler, so nothing was sent anywhere for it yet.
// A named lock on the accession number makes the existence check and the
// write one step for every writer of this service.

#include <cstdint>
#include <memory>
#include <string>

#include "common/mysql/database.hpp"
#include "custom/connectors/his_connection.hpp"
#include "custom/connectors/his_records.hpp"
#include "custom/sync/customer_handler.hpp"

namespace tavrin::custom {

struct HISReportWriterSettings {
    std::int64_t timeCorrection = 0;  // hours added to the confirmation time written
};

class HISReportWriter final : public ReportHandler {
public:
    // `his` is open (openHISDatabase); the writer owns it and closes it at close().
    HISReportWriter(HISReportWriterSettings settings, std::unique_ptr<mysql::Database> his,
                    MiddlewareDatabase middleware, const log::Logger& logger);

    void close() override;

protected:
    Result<Handled> syncReport(const Context& ctx, const ExamReport& report, const ExamOrder& order) override;

private:
    // The result row of a confirmed report, keyed by the HIS keys of its
    // exam's NW order.
    Result<HasilRadiologi> resultRow(const Context& ctx, const ExamReport& report) const;
    // storeResult, once more when the connection went on the way; an error
    // only because the HIS database could not be reached is tagged
    // db::kPeerAwayTag.
    Result<void> storeResultSurvivingRestart(const Context& ctx, const HasilRadiologi& hasil);
    // The result time on every request of the care episode; only logged
    // when it fails.
    void stampRequests(const Context& ctx, const HasilRadiologi& hasil);
    // Under the lock on the accession number: the existence check, then the
    // insert or the update of the result row.
    Result<void> storeResult(const Context& ctx, const HasilRadiologi& hasil);

    const HISReportWriterSettings settings_;
    std::unique_ptr<mysql::Database> his_;
};

}  // namespace tavrin::custom
