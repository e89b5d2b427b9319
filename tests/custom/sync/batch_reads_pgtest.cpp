#include "custom/sync/batch_reads.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/custom/sync_database_fixture.hpp"

namespace tavrin::custom {

namespace {

using namespace std::chrono_literals;

struct BatchReadsTest : testing::SyncDatabaseTest {
    BatchReads::Clock::time_point now = BatchReads::Clock::now();

    BatchReads reads(const std::string& schema = "middleware") {
        return BatchReads(currentPool(), schema, [this] { return now; });
    }
    void order(const std::string& accession, const std::string& control, const std::string& field1,
               const std::string& field2, const std::string& studyCode) const {
        sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, "
            "field2, study_code, issuer, if_flag, result) VALUES ('P-1', '" +
            control + "', 'CR', $$" + accession + "$$, " + field1 + ", " + field2 + ", " + studyCode + ", 'H', 0, 0)");
    }
};

// What the batch read answers for each accession number, against what each
// handler's own statement reads: no answer sends the handler to its own read,
// which then finds (or fails on) what is there at that moment.
TEST_F(BatchReadsTest, EachHandlerGetsWhatItsOwnReadWouldFindOrReadsItself) {
    order("A-NW", "NW", "'RM-1'", "'NO-1'", "'S1'");
    order("A-SN-FIRST", "SN", "'SKIP: x'", "NULL", "NULL");
    order("A-SN-FIRST", "RO", "'RM-2'", "NULL", "'S2'");
    order("A-SN-ONLY", "SN", "'RM-3'", "'NO-3'", "'S3'");
    order("A-NW-NO-RAWAT", "NW", "NULL", "'NO-4'", "'S4'");
    order("A\"q\\uote", "NW", "'RM-5'", "'NO-5'", "'S5'");
    sql(R"(INSERT INTO middleware.practitioner VALUES ('op-1', 'NIP-1', '[{"text":"Op One"}]'),
          ('op-2', NULL, NULL), ('dr-1', 'KD-1', NULL), ('dr-2', '', NULL);
        INSERT INTO middleware.procedure VALUES
          ('A-NW', '[{"reference":"Practitioner/none","display":"Operator"},
                     {"reference":"Practitioner/dr-1","display":"Reader"},
                     {"reference":"Practitioner/op-1","display":"Operator"}]'),
          ('A-SN-FIRST', '[{"reference":"Practitioner/op-2","display":"Operator"}]');
        INSERT INTO middleware."diagnosticReport" VALUES ('A-NW', 'dr-1'), ('A-SN-ONLY', NULL), ('A-SN-FIRST', 'dr-2'))");

    struct Case {
        std::string accession;
        std::optional<std::string> firstField1;  // nullopt: no answer
        std::optional<std::string> studyField1;
        std::optional<std::string> doctor, operatorCode, operatorName, performerCode;
    };
    const std::optional<std::string> none;
    const std::vector<Case> cases = {
        {"A-NW", "RM-1", "RM-1", "dr-1", "NIP-1", R"([{"text":"Op One"}])", "KD-1"},
        // Empty and NULL texts are the handler's to refuse with its own read.
        {"A-SN-FIRST", "SKIP: x", "RM-2", "dr-2", none, none, none},
        {"A-SN-ONLY", "RM-3", none, none, none, none, none},
        {"A-NW-NO-RAWAT", "", none, none, none, none, none},  // found, without field1
        {"A-NONE", none, none, none, none, none, none},
        {"A\"q\\uote", "RM-5", "RM-5", none, none, none, none},
    };
    std::vector<std::string> accessions;
    for (const Case& c : cases) accessions.push_back(c.accession);
    accessions.push_back("A-NW");  // a second report of one exam

    BatchReads read = reads();
    read.readBatch(Context(), accessions);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accession);
        const auto first = read.firstOrder(c.accession);
        ASSERT_EQ(first.has_value(), c.firstField1.has_value());
        if (first) {
            EXPECT_EQ(first->field1.value_or(""), *c.firstField1);
        }
        const auto study = read.studyOrder(c.accession);
        ASSERT_EQ(study.has_value(), c.studyField1.has_value());
        if (study) {
            EXPECT_EQ(study->field1, c.studyField1);
            EXPECT_EQ(study->accessionNumber, c.accession);
        }
        EXPECT_EQ(read.doctor(c.accession), c.doctor);
        EXPECT_EQ(read.operatorCode(c.accession), c.operatorCode);
        EXPECT_EQ(read.operatorName(c.accession), c.operatorName);
        EXPECT_EQ(read.performerCode(c.accession), c.performerCode);
    }
    EXPECT_EQ(read.studyOrder("A-NW")->field2, "NO-1");
    EXPECT_EQ(read.studyOrder("A-SN-FIRST")->field2, std::nullopt);

    // Asked again for the same batch (the next handler), nothing is read anew ...
    order("A-NONE", "NW", "'RM-6'", "'NO-6'", "'S6'");
    read.readBatch(Context(), accessions);
    EXPECT_FALSE(read.studyOrder("A-NONE"));
    // ... and grown old, no answer stands in for a read of the moment.
    now += BatchReads::kFreshFor + 1ms;
    EXPECT_FALSE(read.firstOrder("A-NW"));
    EXPECT_FALSE(read.studyOrder("A-NW"));
    EXPECT_FALSE(read.doctor("A-NW"));
    EXPECT_FALSE(read.operatorCode("A-NW"));
    // A batch asked for after that is read again.
    read.readBatch(Context(), accessions);
    EXPECT_EQ(read.studyOrder("A-NONE")->field1, "RM-6");
}

// A failed read leaves no answers: each handler reads (and fails) on its own,
// as it would without the batch read.
TEST_F(BatchReadsTest, AFailedReadLeavesNoAnswers) {
    order("A-NW", "NW", "'RM-1'", "'NO-1'", "'S1'");
    BatchReads read = reads("no_such_schema");
    read.readBatch(Context(), {"A-NW"});
    EXPECT_FALSE(read.firstOrder("A-NW"));
    EXPECT_FALSE(read.studyOrder("A-NW"));
}

}  // namespace

}  // namespace tavrin::custom
