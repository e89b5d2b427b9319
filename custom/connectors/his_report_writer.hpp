#pragma once

// The "torvalen_report" connector: stores every final report in the HIS
// database. The result row in hasil_radiologi is keyed by the accession
// number (id_order): a later final report of the same exam overwrites it.
// The care episode's radiology requests get the result date and time.
//
// No retries and no status texts: a failure is returned at once and the
// report gets result 2. A named lock on the accession number makes the
// existence check and the write one step for every writer of this service.

#include <cstdint>
#include <memory>
#include <string>

#include "custom/connectors/his_connection.hpp"
#include "custom/connectors/mysql/database.hpp"
#include "custom/sync/customer_handler.hpp"

namespace tavrin::custom {

struct HisReportWriterSettings {
    std::string databaseURL;          // the HIS address, for the handler's summary
    std::int64_t timeCorrection = 0;  // hours added to the confirmation time written
};

class HisReportWriter final : public ReportHandler {
public:
    // `his` is open (openHisDatabase); the writer owns it and closes it at close().
    HisReportWriter(HisReportWriterSettings settings, std::unique_ptr<mysql::Database> his,
                    MiddlewareDatabase middleware, const log::Logger& logger);

    void close() override;

protected:
    Result<void> syncReport(const Context& ctx, const ExamReport& report, const ExamOrder& order) override;

private:
    const HisReportWriterSettings settings_;
    std::unique_ptr<mysql::Database> his_;
};

}  // namespace tavrin::custom
