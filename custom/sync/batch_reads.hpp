#pragma once

// What the handlers read from the middleware database about a claimed row's
// accession number — its first exam order, its first "NW"/"RO" order, the
// report's doctor, the staff of the exam — read for a whole claimed batch in
// one statement instead of once per row and handler. An answer stands in for
// a handler's own read only while it is fresh (kFreshFor after the batch's
// read) and only when it found what the handler goes on with: a row whose
// order, doctor or staff was missing then, or whose answer has grown old (a
// batch held up by retries), is read again at its handling, as if there were
// no batch read, so that a row inserted or changed since is seen, and every
// failure is the read of its moment.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/context.hpp"
#include "common/db/pg_pool.hpp"
#include "common/records/exam_order.hpp"

namespace tavrin::custom {

// Used from the sync loop only, one batch at a time.
class BatchReads {
public:
    using Clock = std::chrono::steady_clock;
    // How long the batch's answers stand in for a read of the moment.
    static constexpr std::chrono::milliseconds kFreshFor{1000};

    // `now` tells the time (empty: the steady clock).
    BatchReads(db::PoolSource pools, std::string schema, std::function<Clock::time_point()> now = {});

    // Reads for every accession number of a claimed batch, unless these were
    // just read. A failed read leaves no answers: each handler reads its own.
    void readBatch(const Context& ctx, std::vector<std::string> accessions);

    // The first order of the accession (any control), with Field1 and StudyCode.
    std::optional<ExamOrder> firstOrder(const std::string& accession) const;
    // The first "NW"/"RO" order with Field1, Field2 and StudyCode read, when
    // Field1 and StudyCode are set.
    std::optional<ExamOrder> studyOrder(const std::string& accession) const;
    // The performer of the diagnostic report (the doctor's id).
    std::optional<std::string> doctor(const std::string& accession) const;
    // Of the procedure's operator: the practitioner's optional_1 and name.
    std::optional<std::string> operatorCode(const std::string& accession) const;
    std::optional<std::string> operatorName(const std::string& accession) const;
    // The optional_1 of the diagnostic report's performer.
    std::optional<std::string> performerCode(const std::string& accession) const;

private:
    struct Answer {
        std::optional<ExamOrder> first;
        std::optional<ExamOrder> study;
        std::optional<std::string> doctor;
        std::optional<std::string> operatorCode;
        std::optional<std::string> operatorName;
        std::optional<std::string> performerCode;
    };
    const Answer* fresh(const std::string& accession) const;
    // A text answer that is there and not empty.
    std::optional<std::string> text(const std::string& accession, std::optional<std::string> Answer::*field) const;

    db::PoolSource pools_;
    std::string schema_;
    std::function<Clock::time_point()> now_;
    std::vector<std::string> batch_;  // the accession numbers last read
    Clock::time_point readAt_{};
    std::unordered_map<std::string, Answer> answers_;
};

}  // namespace tavrin::custom
