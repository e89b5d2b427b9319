#pragma once

// The dispatcher's access to the examOrder and examLocation work tables:
// claim one row, read it, and record its outcome through the claimed row.
//
// A row is claimed by one conditional update from if_flag 0 to 1; the
// database lets exactly one of several concurrent claimants change the row,
// across tasks, pools and program instances. The claim runs in a transaction
// of its own, so that a claim whose commit lost its answer is settled rather
// than left claimed with nobody working on it: if the row still carries the
// claim's token, it goes back to waiting (see common/db/claim_transaction.hpp).
// The row is read together with the
// commit (one round trip for both), and the claim hands back the claimed row
// with what the read gave. Every path then processes the row and writes its
// outcome through the claimed row (if_flag 1, result 1 delivered or 2
// failed). A claimed row dropped without an outcome fails itself; one whose
// work the stop cut goes back to waiting.
//
// The fetches name the tables with the configured schema in front; the claims
// and outcome writes name them bare, so the schema must be on the search path
// of the pool's connections (see docs/database.md).
//
// IDs travel as the decimal text of the row id and are passed to the database
// as text; an id that is not a number makes the statement fail. Each
// statement runs under 3 seconds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/context.hpp"
#include "common/db/claimed_row.hpp"
#include "common/db/pg_pool.hpp"
#include "common/db/write_back.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/records/exam_order.hpp"
#include "standard/dispatcher/exam_location.hpp"

namespace tavrin::dispatcher {

inline constexpr std::chrono::seconds kStatementTimeout{3};

// The order row `id`, every column but fhir_id. A missing row, or NULL in
// patient_id, order_control or modality, fails ("fetchExamOrder failed: …").
Result<ExamOrder> fetchExamOrder(const Context& ctx, const std::shared_ptr<db::PGPool>& pool, const std::string& id,
                                 const std::string& schema, const log::Logger& logger);

// The location row `id` without its protocol columns. A missing row, or NULL
// in id_location, location_name or active, fails ("fetchExamLocation failed: …").
Result<ExamLocation> fetchExamLocation(const Context& ctx, const std::shared_ptr<db::PGPool>& pool,
                                       const std::string& id, const std::string& schema, const log::Logger& logger);

// A claimed row with what its read gave: the record, or why it could not be
// read.
template <class Record>
using ClaimedRead = db::Claimed<Result<Record>>;

// The two work tables as one path of the dispatcher uses them: its pool of
// the moment, the schema, and the write-back that records outcomes (shared by
// the paths).
class WorkTables {
public:
    // `pools` gives the path's current pool; `work` is the context the stop
    // cancels when its drain deadline passes.
    // The rows' claims and outcomes are counted in `orderCounters` and
    // `locationCounters`.
    WorkTables(db::PoolSource pools, std::string schema, std::shared_ptr<db::WriteBack> writeBack, Context work,
               log::Logger logger, db::RowCounters orderCounters = {}, db::RowCounters locationCounters = {});

    // The claimed row and its record (or the read's error, "fetchExamOrder
    // failed: …", already logged); nothing when another worker holds it, it
    // is not waiting, it belongs to the sync service (issuer other than 'H':
    // only the rows the poller would select are taken, whatever id a
    // notification carries) or it does not exist; or the claim's error (the
    // row is then not claimed by this worker).
    Result<std::optional<ClaimedRead<ExamOrder>>> claimOrder(const std::string& id);
    Result<std::optional<ClaimedRead<ExamLocation>>> claimLocation(const std::string& id);

    db::WriteBack& writeBack() { return *writeBack_; }
    const std::string& schema() const { return schema_; }

private:
    // Claims row `id` with `sql` and reads it with `read`: the claimed row and
    // the read's rows.
    Result<std::optional<std::pair<db::ClaimedRow, Result<db::QueryResult>>>> claim(
        const std::shared_ptr<const db::WorkTable>& table, const std::string& id, std::string_view sql,
        const std::string& read, std::string_view failedMessage, std::string_view claimedMessage);

    db::PoolSource pools_;
    std::string schema_;
    std::shared_ptr<db::WriteBack> writeBack_;
    Context work_;
    log::Logger logger_;
    std::shared_ptr<const db::WorkTable> orders_;
    std::shared_ptr<const db::WorkTable> locations_;
};

}  // namespace tavrin::dispatcher
