/*
 * Exercises the dispatcher's work tables against a real PostgreSQL database: reading an order or
 * location row by id, claiming a waiting row, and ending the claim. Rows are inserted with plain
 * SQL, handed to the fetch and claim calls, and checked through `protocol`, which gives
 * "if_flag,result". A waiting row reads "0,0" and a claimed one "1,0"; it then ends as "1,1" when
 * delivered, "1,2" when failed, or "0,0" when released. Claims borrow connections from the
 * fixture's `pool`, while outcomes that fail there go on to a `WriteBack`. Tests therefore swap
 * `pool`, or put a proxy in front of it, to break one path and not the other.
 */
#include "standard/dispatcher/work_tables.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "common/log_lines.hpp"
#include "standard/log_lines.hpp"
#include "tests/standard/dispatcher/work_table_fixture.hpp"
#include "tests/support/fault_proxy.hpp"
#include "tests/support/http_client.hpp"

namespace tavrin::dispatcher {
namespace {

using namespace std::chrono;
using testing::WorkTableTest;

using WorkTableAccess = WorkTableTest;

TEST_F(WorkTableAccess, FetchReadsEveryOrderColumnIntoItsField) {
    // The server prints timestamptz values in its session zone; the reader
    // must turn them into the process's zone whatever that is.
    sql("ALTER DATABASE " + db->name() + " SET timezone TO 'Asia/Kathmandu'");
    // A database-level setting reaches only sessions opened after it, so the pool is rebuilt here;
    // connections already open would keep the old zone and the test would prove nothing.
    pool = poolFor(db->url());
    // The text values all differ, so two columns read into each other's fields show up as a
    // mismatch. The if_flag of 5 also shows that a fetch, unlike a claim, does not ask for a
    // waiting row.
    const std::string id = sql(
        "INSERT INTO middleware.examorder (create_date, fhir_id, patient_id, patient_name, patient_sex, "
        "patient_birthday, patient_weight, patient_class, insurance, ward, attending_doctor, referring_doctor, "
        "order_control, order_department, accession_number, study_code, study_name, order_datetime, "
        "scheduled_datetime, clinic_comments, sickness_name, reason_for_study, body_part, ordering_doctor, exam_room, "
        "modality, operator_name, exam_urgent, issuer, if_flag, result, urllink, urllink2, field1, field2) VALUES "
        "('2024-03-09 01:00:00.5+00', 'fhir-9', 'P-1', 'Budi', 'M', '1980-03-01 00:00:00', '70', 'IP', 'BPJS', "
        "'ICU', 'dr A', 'dr R', 'NW', 'RAD', 'ACC-1', 'S1', 'Thorax', '2024-03-09 10:00:00.25', "
        "'2024-03-10 07:15:00', 'cough', 'flu', 'check', 'chest', 'dr O', 'R1', 'CR', 'op', -3, 'H', 5, 7, "
        "'u1', 'u2', 'f1', 'f2') RETURNING id");

    auto got = fetchExamOrder(Context(), pool, id, "middleware", logs.logger());
    ASSERT_TRUE(got) << got.error().message();
    const ExamOrder& o = *got;
    EXPECT_EQ(std::to_string(o.id), id);

    // Stored as 01:00:00.5 UTC, this is printed by a Kathmandu session as 06:45:00.5+05:45, so a
    // reader that ignored the printed offset would be 5 h 45 min off.
    const SysNanos created{sys_days{2024y / 3 / 9} + 1h + 500ms};
    ASSERT_TRUE(o.createDate);
    EXPECT_EQ(o.createDate->instant, created);
    // The offset has to be the process's own at that instant, not the +05:45 the server printed.
    EXPECT_EQ(o.createDate->offset, localOffsetAt(created));
    // Wall-clock columns are read as UTC, exactly as stored.
    ASSERT_TRUE(o.patientBirthday && o.orderDatetime && o.scheduledDatetime);
    EXPECT_EQ(formatRFC3339Nano(*o.patientBirthday), "1980-03-01T00:00:00Z");
    // The fraction keeps only its significant digits: .25 stays .25, and the whole seconds of the
    // other two columns print no fraction at all.
    EXPECT_EQ(formatRFC3339Nano(*o.orderDatetime), "2024-03-09T10:00:00.25Z");
    EXPECT_EQ(formatRFC3339Nano(*o.scheduledDatetime), "2024-03-10T07:15:00Z");

    EXPECT_FALSE(o.fhirID);  // never read, although the column holds a value
    const std::vector<std::pair<std::optional<std::string>, const char*>> texts = {
        {o.patientID, "P-1"},
        {o.patientName, "Budi"},
        {o.patientSex, "M"},
        {o.patientWeight, "70"},
        {o.patientClass, "IP"},
        {o.insurance, "BPJS"},
        {o.ward, "ICU"},
        {o.attendingDoctor, "dr A"},
        {o.referringDoctor, "dr R"},
        {o.orderControl, "NW"},
        {o.orderDepartment, "RAD"},
        {o.accessionNumber, "ACC-1"},
        {o.studyCode, "S1"},
        {o.studyName, "Thorax"},
        {o.clinicComments, "cough"},
        {o.sicknessName, "flu"},
        {o.reasonForStudy, "check"},
        {o.bodyPart, "chest"},
        {o.orderingDoctor, "dr O"},
        {o.examRoom, "R1"},
        {o.modality, "CR"},
        {o.operatorName, "op"},
        {o.issuer, "H"},
        {o.urlLink, "u1"},
        {o.urlLink2, "u2"},
        {o.field1, "f1"},
        {o.field2, "f2"},
    };
    // Comparing optionals rather than their contents makes an absent field a failed expectation
    // instead of a read of an empty optional.
    for (const auto& [field, expected] : texts) EXPECT_EQ(field, std::optional<std::string>(expected));
    EXPECT_EQ(o.examUrgent, std::optional<std::int16_t>(-3));
    EXPECT_EQ(o.ifFlag, std::optional<std::int64_t>(5));
    EXPECT_EQ(o.result, std::optional<std::int64_t>(7));
}

TEST_F(WorkTableAccess, FetchLeavesNullColumnsAbsent) {
    // The three NULLs are spelled out because an insert that omits these columns gets a claimable
    // "0,0" row from the table's defaults, as the claim tests rely on. Columns such as
    // patient_name are simply left out and stay NULL.
    const std::string id =
        sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, issuer, if_flag, result) "
            "VALUES ('', '', '', NULL, NULL, NULL) RETURNING id");
    auto o = fetchExamOrder(Context(), pool, id, "middleware", logs.logger());
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->patientID, "");  // empty text is not NULL
    // The insert gives no create_date, so a present value here comes from the database.
    EXPECT_TRUE(o->createDate);
    EXPECT_FALSE(o->patientName || o->patientBirthday || o->accessionNumber || o->orderDatetime ||
                 o->scheduledDatetime || o->examUrgent || o->issuer || o->ifFlag || o->result || o->field2);
}

TEST_F(WorkTableAccess, FetchFailuresAreWrappedAndLogged) {
    // A deployment whose table lacks the NOT NULL constraints.
    sql("ALTER TABLE middleware.examorder ALTER patient_id DROP NOT NULL, ALTER order_control DROP NOT NULL, "
        "ALTER modality DROP NOT NULL");
    // The arguments are pasted in as SQL text, so a string needs its own quotes ("'P'") while a
    // bare NULL is the keyword.
    const auto insert = [&](const char* patient, const char* control, const char* modality) {
        return sql(std::string("INSERT INTO middleware.examorder (patient_id, order_control, modality) VALUES (") +
                   patient + ", " + control + ", " + modality + ") RETURNING id");
    };
    struct Case {
        std::string id;
        std::string inner;
    };
    // The first three rows each lack one required column, so the message must name exactly that
    // one. 424242 is an id no row in the fresh database has, and "abc" is turned down by the
    // server's own bigint conversion.
    const std::vector<Case> cases = {
        {insert("'P'", "'NW'", "NULL"), "cannot read NULL from column modality into a required field"},
        {insert("NULL", "'NW'", "'CT'"), "cannot read NULL from column patient_id into a required field"},
        {insert("'P'", "NULL", "'CT'"), "cannot read NULL from column order_control into a required field"},
        {"424242", "no rows in result set"},
        {"abc", "ERROR: invalid input syntax for type bigint: \"abc\" (SQLSTATE 22P02)"},
    };
    for (const Case& c : cases) {
        auto got = fetchExamOrder(Context(), pool, c.id, "middleware", logs.logger());
        ASSERT_FALSE(got) << c.id;
        // The wrapper only adds a prefix; the cause stays reachable through `inner()` with its
        // text unchanged, which lets callers tell failures apart without parsing the message.
        EXPECT_EQ(got.error().message(), "fetchExamOrder failed: " + c.inner);
        ASSERT_NE(got.error().inner(), nullptr);
        EXPECT_EQ(got.error().inner()->message(), c.inner);
        // Only the missing row says so by its tag.
        EXPECT_EQ(is(got.error(), kNoRowsTag), c.id == "424242") << c.id;
    }
    const auto lines = linesWith(tavrin::logline::kOrderRowNotRead);
    // Each failed fetch logs one line, in the order of the cases, and the line carries the inner
    // message without the "fetchExamOrder failed" prefix.
    ASSERT_EQ(lines.size(), cases.size());
    EXPECT_EQ(lines[0]["level"], "DEBUG");
    EXPECT_EQ(lines[0]["id"], cases[0].id);
    EXPECT_EQ(lines[0]["error"], cases[0].inner);
}

// Covers both sides of NULL: modality_code is optional and comes back absent, while active is
// required and turns the whole fetch into an error. The constraint has to be dropped first, or the
// second insert would be rejected.
TEST_F(WorkTableAccess, FetchLocationReadsItsColumnsAndRefusesNullRequiredOnes) {
    sql("ALTER TABLE middleware.examlocation ALTER active DROP NOT NULL");
    const std::string good =
        sql("INSERT INTO middleware.examlocation (id_location, location_name, modality_code, destination_aet, active) "
            "VALUES ('CT-1', 'CT Room', NULL, 'CT01', false) RETURNING id");
    auto l = fetchExamLocation(Context(), pool, good, "middleware", logs.logger());
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(std::to_string(l->id), good);
    EXPECT_EQ(l->idLocation, "CT-1");
    EXPECT_EQ(l->locationName, "CT Room");
    EXPECT_FALSE(l->modalityCode);
    EXPECT_EQ(l->destinationAET, std::optional<std::string>("CT01"));
    EXPECT_FALSE(l->active);
    // The row does hold values here, since a fresh location reads "0,0", so absence shows that the
    // fetch leaves them out.
    EXPECT_FALSE(l->ifFlag || l->result);  // protocol columns are not read

    const std::string nullActive =
        sql("INSERT INTO middleware.examlocation (id_location, location_name, active) VALUES ('X', 'X', NULL) "
            "RETURNING id");
    auto bad = fetchExamLocation(Context(), pool, nullActive, "middleware", logs.logger());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "fetchExamLocation failed: cannot read NULL from column active into a required field");
    const auto lines = linesWith(tavrin::logline::kLocationRowNotRead);
    ASSERT_EQ(lines.size(), 1u);
    // A location that cannot be read is logged as an error, whereas the same failure for an order
    // is only a debug line.
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["id"], nullActive);
}

// The claimed row alone, whatever record came with it.
template <class Record>
Result<std::optional<db::ClaimedRow>> rowOf(Result<std::optional<ClaimedRead<Record>>> claimed) {
    // Three outcomes must stay distinct: the claim failed, it succeeded but took no row, or it
    // took one. Folding the first two together would hide database errors from the tests below.
    if (!claimed) return fail(claimed.error());
    if (!*claimed) return std::optional<db::ClaimedRow>();
    // The cast to the base makes the move take only the `ClaimedRow` part; the record stays in
    // `claimed` and goes away with it.
    return std::optional<db::ClaimedRow>(std::move(static_cast<db::ClaimedRow&>(**claimed)));
}

// One work table, as the claim tests see it.
struct Table {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; `rowOf` gives
    // the order and location claims, which carry different record types, one common signature.
    Result<std::optional<db::ClaimedRow>> (*claim)(WorkTables&, const std::string&);
    // Leaves if_flag, result and the owner to the table's defaults, which make the row one the
    // dispatcher may claim; it returns the new id.
    const char* insertWaiting;
    const char* claimedLine;
    const char* failedLine;
};

// The order matters: tests use index 0 for examorder and index 1 for examlocation, and pair them
// with `claimOrder` and `claimLocation` directly.
const Table kTables[] = {
    {"examorder", [](WorkTables& t, const std::string& id) { return rowOf(t.claimOrder(id)); },
     "INSERT INTO middleware.examorder (patient_id, order_control, modality) VALUES ('P', 'NW', 'CT') RETURNING id",
     tavrin::logline::kOrderClaimed, tavrin::logline::kOrderClaimStatementFailed},
    {"examlocation", [](WorkTables& t, const std::string& id) { return rowOf(t.claimLocation(id)); },
     "INSERT INTO middleware.examlocation (id_location, location_name) VALUES ('L', 'L') RETURNING id",
     tavrin::logline::kLocationClaimed, tavrin::logline::kLocationClaimStatementFailed},
};

TEST_F(WorkTableAccess, ConcurrentClaimsOfOneRowHaveExactlyOneWinner) {
    constexpr int kClaimants = 6;
    // One connection per claimant, so that none queues for the pool and the race is decided in the
    // database. `tables()` reads `pool` at each use, so replacing the member is enough.
    pool = poolFor(db->url(), kClaimants);
    WorkTables workTables = tables();
    for (const Table& t : kTables) {
        for (int round = 0; round < 5; ++round) {
            const std::string id = sql(t.insertWaiting);
            // Holds the claimants until all six have arrived; without it the first could finish
            // before the last thread started, and there would be no contest.
            std::latch start(kClaimants);
            std::vector<std::future<Result<std::optional<db::ClaimedRow>>>> claims;
            for (int i = 0; i < kClaimants; ++i) {
                // Capturing by reference holds up even when an assertion leaves the test early:
                // futures from `std::async` wait in their destructors, and `claims` is destroyed
                // before `start` and `id`.
                claims.push_back(std::async(std::launch::async, [&] {
                    start.arrive_and_wait();
                    return t.claim(workTables, id);
                }));
            }
            int winners = 0;
            for (auto& c : claims) {
                auto claimed = c.get();
                ASSERT_TRUE(claimed) << claimed.error().message();
                // Losing the race is a success with no row, not an error.
                if (!*claimed) continue;
                ++winners;
                // The winner is settled so that dropping it writes nothing; an unsettled row would
                // be marked failed and read "1,2" instead of the "1,0" checked below.
                EXPECT_EQ((*claimed)->id(), id);
                (*claimed)->settle();
            }
            EXPECT_EQ(winners, 1) << t.name;
            // The claim takes the row and leaves its result as it was.
            EXPECT_EQ(protocol(t.name, id), "1,0");
        }
    }
    const auto lines = linesWith(kTables[0].claimedLine);
    // Five rounds make 30 attempts per table but only 5 lines, so a claimant that loses logs no
    // claim.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["level"], "DEBUG");
    EXPECT_EQ(linesWith(kTables[1].claimedLine).size(), 5u);
}

TEST_F(WorkTableAccess, ClaimOfARowNotWaitingIsEmptyAndSilent) {
    WorkTables workTables = tables();
    for (const Table& t : kTables) {
        // Covers a row already claimed, one with no flag and one with another number. The result
        // of 9 is a marker: had the claim written to the row, "1,9" or "NULL,9" would not come
        // back intact.
        for (const char* flag : {"1", "NULL", "2"}) {
            const std::string id = sql(t.insertWaiting);
            sql(std::string("UPDATE middleware.") + t.name + " SET if_flag = " + flag +
                ", result = 9 WHERE id = " + id);
            auto claimed = t.claim(workTables, id);
            ASSERT_TRUE(claimed) << claimed.error().message();
            EXPECT_FALSE(*claimed) << t.name << " if_flag " << flag;
            EXPECT_EQ(protocol(t.name, id), std::string(flag) + ",9");
        }
        // An id with no row looks the same to the caller as a row that is not waiting.
        auto absent = t.claim(workTables, "987654");
        ASSERT_TRUE(absent);
        EXPECT_FALSE(*absent);
    }
    EXPECT_TRUE(logs.lines().empty());
}

// A notification may carry any id: a waiting row of the sync service's
// ('P'), or one without an owner, stays where it is for its owner.
TEST_F(WorkTableAccess, ClaimTakesOnlyTheDispatchersOwnRows) {
    WorkTables workTables = tables();
    for (const Table& t : kTables) {
        // The values are SQL literals that replace the owner set by the insert. The lower-case 'h'
        // is there to show that the owner is compared with regard to case.
        for (const char* issuer : {"'P'", "NULL", "'h'"}) {
            const std::string id = sql(t.insertWaiting);
            sql(std::string("UPDATE middleware.") + t.name + " SET issuer = " + issuer + " WHERE id = " + id);
            auto claimed = t.claim(workTables, id);
            ASSERT_TRUE(claimed) << claimed.error().message();
            EXPECT_FALSE(*claimed) << t.name << " issuer " << issuer;
            EXPECT_EQ(protocol(t.name, id), "0,0");
        }
    }
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(WorkTableAccess, ClaimWithANonNumericIDFailsAndLeavesRowsAlone) {
    WorkTables workTables = tables();
    for (const Table& t : kTables) {
        const std::string id = sql(t.insertWaiting);
        // For a row with id 1 this asks for "1x". Reading only the leading digits would claim the
        // real row, so the check that it still reads "0,0" matters as much as the error.
        auto claimed = t.claim(workTables, id + "x");
        ASSERT_FALSE(claimed) << t.name;
        EXPECT_EQ(claimed.error().message(),
                  "ERROR: invalid input syntax for type bigint: \"" + id + "x\" (SQLSTATE 22P02)");
        EXPECT_EQ(protocol(t.name, id), "0,0");
        const auto lines = linesWith(t.failedLine);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["level"], "ERROR");
        EXPECT_EQ(lines[0]["id"], id + "x");
        EXPECT_EQ(lines[0]["error"], claimed.error().message());
    }
}

TEST_F(WorkTableAccess, WithoutTheSchemaOnTheSearchPathOnlyFetchesWork) {
    const std::string order = sql(kTables[0].insertWaiting);
    const std::string location = sql(kTables[1].insertWaiting);
    // Connections from this URL do not have the schema on their search path. The fetches still
    // work because they are passed the schema name, while the claims name their table without one
    // and depend on the path.
    auto plain = poolFor(db->plainURL());

    EXPECT_TRUE(fetchExamOrder(Context(), plain, order, "middleware", logs.logger()));
    EXPECT_TRUE(fetchExamLocation(Context(), plain, location, "middleware", logs.logger()));

    // The claims get their connections through the fixture's `pool`, so it has to be replaced
    // before they run.
    pool = plain;
    WorkTables workTables = tables();
    auto orderClaim = workTables.claimOrder(order);
    ASSERT_FALSE(orderClaim);
    EXPECT_EQ(orderClaim.error().message(), "ERROR: relation \"examorder\" does not exist (SQLSTATE 42P01)");
    auto locationClaim = workTables.claimLocation(location);
    ASSERT_FALSE(locationClaim);
    EXPECT_EQ(locationClaim.error().message(), "ERROR: relation \"examlocation\" does not exist (SQLSTATE 42P01)");
    EXPECT_EQ(protocol("examorder", order), "0,0");
    EXPECT_EQ(protocol("examlocation", location), "0,0");
}

// What becomes of a claimed row: the outcome it is given; failed when it is
// dropped without one; back to waiting when the stop cut its work, whether it
// is dropped or failed.
TEST_F(WorkTableAccess, AClaimedRowEndsWithAnOutcomeOrWaitsAgain) {
    struct Case {
        const char* name;
        // Whether the stop is requested between the claim and its end.
        bool cut;
        std::function<void(db::ClaimedRow&)> end;
        const char* outcome;
    };
    // Read these as a rule: work that was delivered stays delivered even after the stop, but a
    // failure caused by the stop or by a lost database is not the row's fault, so the row waits
    // again. In the last case the lost-database tag sits on the inner error and must be found
    // through the wrapper.
    const std::vector<Case> cases = {
        {"delivered", false, [](db::ClaimedRow& r) { (void)r.finish(db::RowResult::Delivered); }, "1,1"},
        {"failed", false, [](db::ClaimedRow& r) { (void)r.finish(db::RowResult::Failed); }, "1,2"},
        {"dropped by a fault", false, [](db::ClaimedRow&) {}, "1,2"},
        {"dropped at the stop", true, [](db::ClaimedRow&) {}, "0,0"},
        {"failed after the stop cut it", true, [](db::ClaimedRow& r) { (void)r.finish(db::RowResult::Failed); }, "0,0"},
        {"delivered after the stop", true, [](db::ClaimedRow& r) { (void)r.finish(db::RowResult::Delivered); }, "1,1"},
        {"failed for a reason of its own", false, [](db::ClaimedRow& r) { (void)r.failWith(Error("refused")); }, "1,2"},
        {"failed because the database went away", false,
         [](db::ClaimedRow& r) {
             (void)r.failWith(wrap("fetchExamOrder failed",
                                   Error("server closed the connection unexpectedly", db::kDatabaseLostTag)));
         },
         "0,0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own context, because a stop once requested cannot be taken back and
        // would cut the cases after it.
        auto [work, cut] = Context().withCancel();
        WorkTables workTables = tables(logs.logger(), work);
        for (const Table& t : kTables) {
            const std::string id = sql(t.insertWaiting);
            {
                // The inner block ends the claim's lifetime before the row is checked; for the
                // dropped cases it is the destructor that writes the outcome.
                auto claimed = t.claim(workTables, id);
                ASSERT_TRUE(claimed && *claimed);
                // The stop comes after the claim, so it is the work on a row already taken that is
                // cut, not the taking.
                if (c.cut) cut.request_stop();
                c.end(**claimed);
            }
            EXPECT_EQ(protocol(t.name, id), c.outcome) << t.name;
        }
    }
    // Three of the cases end in "0,0", and each runs on both tables: 3 × 2 = 6 releases.
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 6u);
}

TEST_F(WorkTableAccess, OutcomeWriteThatCannotGetThroughIsOwedAndSaysWhatRemains) {
    const std::string id = sql(kTables[0].insertWaiting);
    WorkTables workTables = tables();
    // Claimed while the database is still reachable, so that the row really stands at "1,0" before
    // the connections are taken away.
    auto claimed = rowOf(workTables.claimOrder(id));
    ASSERT_TRUE(claimed && *claimed);
    // Neither the pool nor a fresh connection reaches a database any more.
    const auto port = testing::freePort();
    const std::string nowhere = "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/x?connect_timeout=2";
    // Creating the pool has to succeed with nothing listening, since `poolFor` throws otherwise;
    // the failure is meant to come later, when the outcome is written.
    pool = poolFor(nowhere);
    auto unreachable = std::make_shared<db::WriteBack>(nowhere, logs.logger(), quickWriteBack());
    // A second handle on the same row, built by hand because the claimed one holds the working
    // write-back. The original is then settled, so that only this one tries to write an outcome.
    db::ClaimedRow row(
        std::make_shared<db::WorkTable>((*claimed)->table()), id, [this] { return pool; }, unreachable, Context(),
        logs.logger());
    (*claimed)->settle();

    // Returns false only once the write-back has also given up, which the fixture's timing limits
    // to about a second.
    EXPECT_FALSE(row.finish(db::RowResult::Delivered));
    const auto failed = linesWith(tavrin::logline::kOrderOutcomeNotWritten);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["id"], id);
    EXPECT_NE(failed[0]["error"].get<std::string>().find("Connection refused"), std::string::npos);
    const auto remains = linesWith(tavrin::logline::kRowOutcomeOwed);
    ASSERT_EQ(remains.size(), 1u);
    // The log and the owed entry use the label "examOrder", not the SQL name "examorder" that
    // `protocol` takes.
    EXPECT_EQ(remains[0]["table"], "examOrder");
    EXPECT_EQ(remains[0]["result"], 1);
    ASSERT_EQ(unreachable->owed().size(), 1u);
    EXPECT_EQ(unreachable->owed()[0].what, "examOrder " + id + ": result 1");
    // The row itself still shows a claim without an outcome, which is why the owed entry has to
    // name the table, the id and the result to be written.
    EXPECT_EQ(protocol("examorder", id), "1,0");
}

// A connection lost at the worst moments: after the claim committed but
// before its answer arrived, and after the outcome was written but before the
// answer arrived. Neither may leave the row claimed without an outcome.
struct LostAnswers : WorkTableTest {
    std::unique_ptr<testing::FaultProxy> proxy;

    void SetUp() override {
        WorkTableTest::SetUp();
        // A skip or fatal failure in the base SetUp returns only from that function, so it is
        // checked again before `db` is used.
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string direct = db->url();
        const auto at = direct.find("127.0.0.1:") + 10;
        proxy = std::make_unique<testing::FaultProxy>(
            static_cast<unsigned short>(std::stoi(direct.substr(at, direct.find('/', at) - at))));
        // The claims and the first outcome write go through the proxy; the
        // write-back's fresh connections reach the server directly.
        pool = poolFor(testing::withPort(direct, proxy->port()));
    }
};

TEST_F(LostAnswers, AClaimThatCommittedWithoutItsAnswerGoesBackToWaiting) {
    const std::string committed = sql(kTables[0].insertWaiting);
    const std::string notCommitted = sql(kTables[0].insertWaiting);
    WorkTables workTables = tables();

    // The cut is armed before the claim and fires once COMMIT has gone through, so the server
    // keeps the claim while the client sees only a broken connection.
    proxy->cutAfter("COMMIT");
    auto lost = workTables.claimOrder(committed);
    ASSERT_FALSE(lost) << "the claimant cannot know the row is its own";
    EXPECT_EQ(proxy->cuts(), 1);
    // The row is already back when `claimOrder` returns its error, so the caller has nothing to
    // clean up.
    EXPECT_EQ(protocol("examorder", committed), "0,0");
    const auto released = linesWith(tavrin::logline::kClaimedRowReleased);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0]["id"], committed);
    ASSERT_EQ(linesWith(tavrin::logline::kOrderClaimStatementFailed).size(), 1u);

    // Lost before COMMIT was sent: the server drops the claim by itself.
    proxy->cutAfter("if_flag = 0 RETURNING");
    ASSERT_FALSE(workTables.claimOrder(notCommitted));
    EXPECT_EQ(proxy->cuts(), 2);
    EXPECT_EQ(protocol("examorder", notCommitted), "0,0");
    // Still the one release from the first half: the second claim was never committed, so the
    // server's rollback was enough.
    EXPECT_EQ(linesWith(tavrin::logline::kClaimedRowReleased).size(), 1u);

    // Both rows can be claimed again.
    for (const std::string& id : {committed, notCommitted}) {
        // The pool still runs through the proxy, so this also shows that an armed cut is used up
        // by firing once.
        auto again = rowOf(workTables.claimOrder(id));
        ASSERT_TRUE(again && *again) << id;
        (void)(*again)->finish(db::RowResult::Delivered);
        EXPECT_EQ(protocol("examorder", id), "1,1");
    }
}

TEST_F(LostAnswers, AnOutcomeWhoseConnectionBrokeIsWrittenOnAFreshOne) {
    WorkTables workTables = tables();
    for (const Table& t : kTables) {
        const std::string id = sql(t.insertWaiting);
        auto claimed = t.claim(workTables, id);
        ASSERT_TRUE(claimed && *claimed) << t.name;
        // Armed only after the claim has succeeded, and matched on the text of the outcome
        // statement, so the write reaches the server but its answer is lost.
        proxy->cutAfter("result = $1");
        // Success is reported although the first attempt looked failed. Writing the outcome again
        // is harmless because it sets the same values, and the row reads "1,1" either way.
        EXPECT_TRUE((*claimed)->finish(db::RowResult::Delivered)) << t.name;
        EXPECT_EQ(protocol(t.name, id), "1,1") << t.name;
    }
    EXPECT_EQ(proxy->cuts(), 2);
    const auto retried = linesWith(tavrin::logline::kRowOutcomeWrittenAfterRetry);
    ASSERT_EQ(retried.size(), 2u);
    EXPECT_EQ(retried[0]["table"], "examOrder");
    EXPECT_EQ(retried[1]["table"], "examLocation");
    // Only a lower bound is checked, as the number of attempts may vary with timing.
    EXPECT_GE(retried[0]["retries"], 1);
    EXPECT_TRUE(linesWith(tavrin::logline::kOrderOutcomeNotWritten).empty());
    EXPECT_TRUE(writeBack->owed().empty());
}

}  // namespace
}  // namespace tavrin::dispatcher
