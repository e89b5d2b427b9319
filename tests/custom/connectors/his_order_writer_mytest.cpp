// The HIS order writer against a real HIS database (MariaDB) and a real
// middleware database (PostgreSQL), driven through ProcessExamOrder so that
// the result codes are the ones the sync loop would leave.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "custom/connectors/his_connection.hpp"
#include "custom/connectors/his_order_writer.hpp"
#include "custom/connectors/practitioners.hpp"
#include "custom/log_lines.hpp"
#include "tests/custom/sync_database_fixture.hpp"
#include "tests/support/mysql_database.hpp"

namespace tavrin::custom {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Books exams through processOrder and then reads what the writer left in both databases and in
// the log. A test seeds the HIS keys and staff codes in the middleware, and the request, order
// service and tariff in the HIS, then inserts the SN order and runs it. The fixture hands the
// writer a test clock and a pause that records its length and returns at once, so retries take no
// time and can be counted. It also owns the HIS database and the cache of staff codes, so a writer
// is made after SetUp and used while the fixture lives.
constexpr const char* kOperatorName = R"([{"use":"official","given":["Sari","Dewi"],"family":"Lestari"}])";
constexpr const char* kCode = "RAD-1";

// 2024-03-09 01:30:00 UTC: the host clock of most tests (a host running in UTC).
const ZonedTime kNow{SysNanos{std::chrono::sys_days{2024y / 3 / 9} + 1h + 30min}, 0s};

// Turns an absent value into a bare NULL and a present one into a quoted literal. It escapes
// nothing, so the value must hold no single quote.
std::string quoted(const std::optional<std::string>& value) { return value ? "'" + *value + "'" : std::string("NULL"); }

// The keys of one exam: the middleware accession number and the HIS's
// care episode and request number.
struct Exam {
    std::string accession;
    std::string noRawat;
    std::string noorder;
};

struct HISOrderWriterTest : testing::SyncDatabaseTest {
    std::unique_ptr<testing::TestHISDatabase> his;
    std::vector<std::chrono::nanoseconds> pauses;
    std::function<void()> duringPause;

    void SetUp() override {
        SyncDatabaseTest::SetUp();
        // A skip or a fatal failure in the base SetUp ends only that function, so it has to be
        // looked at here; going on would use a database that was not set up. his stays null then.
        if (IsSkipped() || HasFatalFailure()) return;
        TAVRIN_REQUIRE_MYSQL();
        his = std::make_unique<testing::TestHISDatabase>();
    }

    // The last-known staff codes the writers of a test share; every test
    // starts without any.
    std::shared_ptr<TorvalenCache> cache = std::make_shared<TorvalenCache>();

    struct WriterConfig {
        std::string dsn;
        std::string fhirMode = "database";
        // The FHIR address points at nothing: database mode must not use it.
        std::string fhirURL = "http://127.0.0.1:1/fhir";
        // The setting counts the attempts of one batch and there are two batches, so 1 means two
        // attempts with one pause between them.
        std::optional<std::int64_t> retryAttempts = 1;  // the writer's default when absent
    };
    static WriterConfig settings(const testing::TestHISDatabase& db) { return WriterConfig{db.dsn()}; }

    std::unique_ptr<HISOrderWriter> writer(
        WriterConfig config, std::int64_t correction = 0, HISClock clock = [] { return kNow; }) {
        const log::Logger logger = handlerLogger(logs.logger(), kTypeTorvalenOrder);
        auto opened = openHISDatabase(Context(), {config.dsn}, logger);
        // Thrown and not asserted, because fatal gtest assertions work only in functions that
        // return void; gtest reports the exception as a failure of the test.
        if (!opened) throw std::runtime_error(opened.error().message());
        HISOrderWriterSettings writerSettings{correction};
        // Left alone when no value is given, so that the default inside HISOrderWriterSettings is
        // what the test sees.
        if (config.retryAttempts) writerSettings.retryAttempts = *config.retryAttempts;
        PractitionerLookup staff({config.fhirMode, config.fhirURL}, middleware(), std::make_shared<http::HTTPClient>(),
                                 logger);
        return std::make_unique<HISOrderWriter>(
            writerSettings, std::move(*opened), std::move(staff), cache, middleware(), logs.logger(),
            [this](const Context&, std::chrono::nanoseconds d) {
                // Records the pause in place of sleeping and then runs the test's hook, which can
                // change the databases between two batches. Returning true lets the writer go on
                // to the next batch.
                pauses.push_back(d);
                if (duringPause) duringPause();
                return true;
            },
            std::move(clock));
    }
    std::unique_ptr<HISOrderWriter> writer() { return writer(settings(*his)); }

    // --- middleware side -------------------------------------------------

    // The HIS's own order of the exam, carrying the HIS keys.
    void nwOrder(const std::string& accession, const std::optional<std::string>& field1,
                 const std::optional<std::string>& field2, const std::optional<std::string>& studyCode,
                 const std::string& control = "NW") const {
        // field1 carries no_rawat and field2 noorder, which is how bookable fills them and how the
        // writer's errors name them. This row is not the order a test runs; the writer looks it up
        // by accession number and the NW control code.
        sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, field2, "
            "study_code, issuer, if_flag, result) VALUES ('P-1', '" +
            control + "', 'CR', '" + accession + "', " + quoted(field1) + ", " + quoted(field2) + ", " +
            quoted(studyCode) + ", 'H', 1, 1)");
    }
    // The operator (NIP, display name) and the reporting doctor (kd_dokter) of the exam.
    void staff(const std::string& accession, const std::string& nip, const std::string& kdDokter,
               const std::optional<std::string>& name = kOperatorName) const {
        // One row each for the operator and the doctor, with the code in optional_1. Only the
        // operator gets a name, which ends up in user_konfirmasi as the given names followed by
        // the family name.
        sql("INSERT INTO middleware.practitioner (id, optional_1, name) VALUES ('OP-" + accession + "', '" + nip +
            "', " + quoted(name) + "), ('DR-" + accession + "', '" + kdDokter + "', NULL)");
        // The operator is reached through the JSON reference in the procedure, the doctor through
        // the plain id in the diagnostic report. Deleting one of these rows makes just that person
        // unknown, which the fallback tests rely on.
        sql("INSERT INTO middleware.procedure (id, \"performer.actor\") VALUES ('" + accession +
            "', '[{\"reference\":\"Practitioner/OP-" + accession + "\",\"display\":\"Operator\"}]')");
        sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) VALUES ('" + accession + "', 'DR-" +
            accession + "')");
    }
    // The claimed radiology-side "SN" order of the exam.
    ExamOrder snOrder(const std::optional<std::string>& accession, const std::string& control = "SN") const {
        const std::string id =
            sql("INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, issuer, "
                "if_flag, result) VALUES ('P-1', '" +
                control + "', 'CR', " + quoted(accession) + ", 'P', 1, 0) RETURNING id");
        ExamOrder order;
        order.id = std::stoll(id);
        order.accessionNumber = accession;
        order.orderControl = control;
        return order;
    }

    // --- HIS side ------------------------------------------------------------

    static void tariff(const testing::TestHISDatabase& db, const std::string& code, const std::string& amounts) {
        // amounts is SQL text for eight values in column order, total_byr last, and may hold
        // NULLs. In the list most tests pass, 1 to 7 add up to the 28 of the total.
        db.sql(
            "INSERT INTO jns_perawatan_radiologi (kd_jenis_prw, nm_perawatan, bagian_rs, bhp, tarif_perujuk, "
            "tarif_tindakan_dokter, tarif_tindakan_petugas, kso, menejemen, total_byr) VALUES ('" +
            code + "', 'Thorax PA', " + amounts + ")");
    }
    // A jam_sampel of 00:00:00 stands for no sample taken yet, and so does NULL. tgl_sampel is not
    // set, so it reads back as NULL until the writer stamps it.
    static void request(const testing::TestHISDatabase& db, const std::string& noorder, const std::string& noRawat,
                        const std::optional<std::string>& jamSampel = "00:00:00") {
        db.sql(
            "INSERT INTO permintaan_radiologi (noorder, no_rawat, tgl_permintaan, jam_permintaan, jam_sampel, "
            "dokter_perujuk, status) VALUES ('" +
            noorder + "', '" + noRawat + "', '2024-03-08', '09:00:00', " + quoted(jamSampel) + ", 'D-REF', 'ralan')");
    }
    static void orderService(const testing::TestHISDatabase& db, const std::string& noorder) {
        db.sql("INSERT INTO order_service_rad (noorder) VALUES ('" + noorder + "')");
    }
    // Carries the accession number in id_order, with a date and staff codes that no writer in
    // these tests would produce, so a further booking would show up as a second row.
    static void bookedAlready(const testing::TestHISDatabase& db, const Exam& e) {
        db.sql(
            "INSERT INTO periksa_radiologi (no_rawat, nip, kd_jenis_prw, tgl_periksa, jam, dokter_perujuk, "
            "kd_dokter, status, id_order) VALUES ('" +
            e.noRawat + "', 'NIP-OLD', '" + kCode + "', '2024-03-01', '07:00:00', 'D-REF', 'KD-OLD', 'Ralan', '" +
            e.accession + "')");
    }

    // Everything a booking needs, on both sides; the tariff comes separately.
    Exam bookable(const std::string& accession, const testing::TestHISDatabase& db) const {
        // Derives all keys from the accession number: T1 gives RW-T1, OR-T1, NIP-T1 and KD-T1.
        // Expected texts spell these out, so changing a prefix breaks them.
        const Exam e{accession, "RW-" + accession, "OR-" + accession};
        nwOrder(accession, e.noRawat, e.noorder, kCode);
        staff(accession, "NIP-" + accession, "KD-" + accession);
        request(db, e.noorder, e.noRawat);
        orderService(db, e.noorder);
        return e;
    }
    Exam bookable(const std::string& accession) const { return bookable(accession, *his); }

    // --- reading back ----------------------------------------------------------

    std::string field1(const ExamOrder& o) const {
        return sql("SELECT coalesce(field1, 'NULL') FROM middleware.examorder WHERE id = " + std::to_string(o.id));
    }
    std::string protocolOf(const ExamOrder& o) const { return protocol("examorder", std::to_string(o.id)); }
    // Every status text written into the order's field1, in order.
    std::vector<std::string> statusTexts(const ExamOrder& o) const {
        // The column holds just the last text, so the history is taken from the log line written
        // at each update.
        std::vector<std::string> texts;
        for (const auto& line : linesWith(tavrin::logline::kOrderField1Updated)) {
            if (line["id"] == o.id) texts.push_back(line["message"]);
        }
        return texts;
    }
    std::size_t linesFor(std::string_view msg, const ExamOrder& o) const {
        std::size_t n = 0;
        // A line without the field counts as an empty string, and an order without accession
        // number matches nothing, because an empty optional differs from every string.
        for (const auto& line : linesWith(msg)) n += line.value("accession_number", "") == o.accessionNumber;
        return n;
    }
    static std::string hisValue(const testing::TestHISDatabase& db, const std::string& query) {
        return db.sql(query).value_or("NULL");
    }
    std::string hisValue(const std::string& query) const { return hisValue(*his, query); }
    // "tgl_sampel jam_sampel" of the episode's first request.
    std::string sampleOf(const Exam& e) const {
        // Searches by no_rawat and not by noorder, so it also finds a request filed under another
        // noorder. coalesce is needed because concat gives NULL as soon as one part is NULL.
        return hisValue(
            "SELECT concat(coalesce(tgl_sampel, 'NULL'), ' ', coalesce(jam_sampel, 'NULL')) FROM "
            "permintaan_radiologi WHERE no_rawat = '" +
            e.noRawat + "' ORDER BY noorder LIMIT 1");
    }
    // "tgl_konfirmasi|user_konfirmasi" of the exam's order service.
    std::string confirmationOf(const Exam& e) const {
        return hisValue(
            "SELECT concat(coalesce(tgl_konfirmasi, 'NULL'), '|', coalesce(user_konfirmasi, 'NULL')) FROM "
            "order_service_rad WHERE noorder = '" +
            e.noorder + "'");
    }
    std::string examinationsOf(const Exam& e) const {
        return hisValue("SELECT count(*) FROM periksa_radiologi WHERE no_rawat = '" + e.noRawat + "'");
    }
};

TEST_F(HISOrderWriterTest, TheExaminationAndSampleTimeDecideWhatIsWritten) {
    struct Case {
        const char* name;
        bool booked;                           // a periksa_radiologi row of the exam exists before
        std::optional<std::string> jamSampel;  // of the order's request
        bool requestOfTheOrder;                // false: the episode's only request has another noorder
        const char* decision;                  // the line that names the branch
        const char* status;                    // field1 afterwards; {} is no_rawat
        // 1,1 for an order that wrote something to the HIS, 1,0 for one that found everything in
        // place.
        const char* protocol;
        const char* sample;        // "tgl_sampel jam_sampel" of the episode's request afterwards
        const char* confirmation;  // "tgl_konfirmasi|user_konfirmasi" afterwards
    };
    const char* stamped = "2024-03-09 01:30:00";
    const char* confirmed = "2024-03-09 01:30:00|Sari Dewi Lestari";
    const char* untouched = "NULL|NULL";
    // The sample time is looked up by noorder. In the last case the request lies under another
    // noorder, so its 10:15:00 is not seen and the order counts as unsampled; the booking still
    // works, because doctor and care class come from the episode's request, and the confirmation
    // is still written. In the other cases the confirmation follows the sample stamp: where
    // jam_sampel was already set, it stays empty.
    const std::vector<Case> cases = {
        {"new examination, no sample yet", false, "00:00:00", true, tavrin::logline::kOrderNeedsExamRecordAndSample,
         "SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw=RAD-1", "1,1", stamped, confirmed},
        {"a NULL sample time is no sample either", false, std::nullopt, true,
         tavrin::logline::kOrderNeedsExamRecordAndSample,
         "SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw=RAD-1", "1,1", stamped, confirmed},
        {"new examination, sample taken", false, "10:15:00", true, tavrin::logline::kOrderNeedsExamRecordOnly,
         "SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw=RAD-1 (jam_sampel already set)", "1,1",
         "NULL 10:15:00", untouched},
        {"booked, no sample yet", true, "00:00:00", true, tavrin::logline::kOrderNeedsSampleTimeOnly,
         "SUCCESS: Updated permintaan_radiologi only - no_rawat={} (periksa already exists)", "1,1", stamped,
         confirmed},
        {"booked and sampled", true, "10:15:00", true, tavrin::logline::kOrderAlreadyInHIS,
         "SKIP: Already synced - no_rawat={}, kd_jenis_prw=RAD-1", "1,0", "NULL 10:15:00", untouched},
        // Nothing to stamp under the order's noorder: the booking alone makes it synced.
        {"no request under the order's noorder", false, "10:15:00", false,
         tavrin::logline::kOrderNeedsExamRecordAndSample,
         "SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw=RAD-1", "1,1", "NULL 10:15:00", confirmed},
    };
    // One tariff and one writer serve all cases; accession numbers D1 to D6 keep their rows apart.
    tariff(*his, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
    auto sync = writer();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string accession = "D" + std::to_string(++n);
        const Exam e{accession, "RW-" + accession, "OR-" + accession};
        nwOrder(accession, e.noRawat, e.noorder, kCode);
        staff(accession, "NIP-" + accession, "KD-" + accession);
        request(*his, c.requestOfTheOrder ? e.noorder : "OTHER-" + accession, e.noRawat, c.jamSampel);
        orderService(*his, e.noorder);
        if (c.booked) bookedAlready(*his, e);
        const ExamOrder order = snOrder(accession);

        EXPECT_TRUE(processOrder(*sync, order));
        EXPECT_EQ(field1(order), fmt::format(fmt::runtime(c.status), e.noRawat));
        EXPECT_THAT(statusTexts(order), SizeIs(1));  // one text per attempt, one attempt
        EXPECT_EQ(protocolOf(order), c.protocol);
        EXPECT_EQ(examinationsOf(e), "1");
        EXPECT_EQ(sampleOf(e), c.sample);
        EXPECT_EQ(confirmationOf(e), c.confirmation);
        EXPECT_EQ(linesFor(c.decision, order), 1u);
    }
    EXPECT_THAT(pauses, IsEmpty());
}

TEST_F(HISOrderWriterTest, TheBookedExaminationCarriesTariffsStaffCodesAndTheRequestsDoctor) {
    // The total of 28000.5 is stored as biaya; the other seven amounts keep their column names.
    tariff(*his, "RAD-1", "1000.5, 2000, 3000, 4000, 5000, 6000, 7000, 28000.5");
    tariff(*his, "RAD-0", "NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL");
    const Exam priced = bookable("T1");
    const Exam unpriced{"T2", "RW-T2", "OR-T2"};
    nwOrder("T2", unpriced.noRawat, unpriced.noorder, "RAD-0");
    staff("T2", "NIP-T2", "KD-T2");
    // No order service row is made for this exam, and booking it must succeed all the same.
    request(*his, unpriced.noorder, unpriced.noRawat);

    auto sync = writer();
    ASSERT_TRUE(processOrder(*sync, snOrder("T1")));
    ASSERT_TRUE(processOrder(*sync, snOrder("T2")));

    // concat_ws drops NULL arguments without a trace, so each nullable amount becomes the text
    // NULL; otherwise the later columns would move to the left and the comparison would mislead.
    const auto row = [&](const Exam& e) {
        return hisValue(
            "SELECT concat_ws('|', no_rawat, nip, kd_jenis_prw, tgl_periksa, jam, dokter_perujuk, "
            "coalesce(bagian_rs, 'NULL'), coalesce(bhp, 'NULL'), coalesce(tarif_perujuk, 'NULL'), "
            "coalesce(tarif_tindakan_dokter, 'NULL'), coalesce(tarif_tindakan_petugas, 'NULL'), coalesce(kso, 'NULL'), "
            "coalesce(menejemen, 'NULL'), coalesce(biaya, 'NULL'), kd_dokter, status, id_order, status_bayar) "
            "FROM periksa_radiologi WHERE no_rawat = '" +
            e.noRawat + "'");
    };
    // The request's 'ralan' lands in the examination's own enum spelling.
    EXPECT_EQ(row(priced),
              "RW-T1|NIP-T1|RAD-1|2024-03-09|01:30:00|D-REF|1000.5|2000|3000|4000|5000|6000|7000|28000.5|KD-T1|Ralan|"
              "T1|0");
    // Missing amounts stay NULL and do not become 0.
    EXPECT_EQ(row(unpriced),
              "RW-T2|NIP-T2|RAD-0|2024-03-09|01:30:00|D-REF|NULL|NULL|NULL|NULL|NULL|NULL|NULL|NULL|KD-T2|Ralan|T2|0");
}

TEST_F(HISOrderWriterTest, FailedAttemptsAreRetriedAndTheOrderEndsWithTheLastError) {
    struct Case {
        const char* name;
        std::function<void(const Exam&, const testing::TestHISDatabase&)> spoil;
        std::optional<std::string> attemptStatus;  // what each attempt leaves in field1; nullopt: nothing
        std::string error;                         // returned; {} is the HIS database's name
    };
    // The returned function keeps its own copy of the statement, as the argument is gone by the
    // time a case runs. {} is replaced by the accession number; a statement without {} passes
    // through unchanged.
    const auto middleware = [this](std::string statement) {
        return [this, statement](const Exam& e, const testing::TestHISDatabase&) {
            sql(fmt::format(fmt::runtime(statement), e.accession));
        };
    };
    const auto hisSide = [](std::string statement) {
        return [statement](const Exam& e, const testing::TestHISDatabase& db) {
            db.sql(fmt::format(fmt::runtime(statement), e.accession));
        };
    };
    const std::string nwRow = " WHERE accession_number = '{}' AND order_control = 'NW'";
    // 25 digits are more than the nip column takes, so the server itself refuses the insert with
    // error 1406.
    const std::string tooLongNIP(25, '9');
    // Where no attempt status is expected, a check on a HIS table failed and the attempt returned
    // its error without writing a text. The refused sample stamp is an error here because the
    // examination was booked beforehand, so the attempt itself achieved nothing; right after a
    // fresh booking the same refusal gives a partial success.
    const std::vector<Case> cases = {
        {"no NW order, only the SN order itself", middleware("DELETE FROM middleware.examorder" + nwRow),
         "ERROR: NW order not found - no rows in result set", "fetching NW order: no rows in result set"},
        {"NW order without no_rawat", middleware("UPDATE middleware.examorder SET field1 = NULL" + nwRow),
         "ERROR: NW order has no no_rawat (field1)", "nw order field1 is nil"},
        {"NW order without noorder", middleware("UPDATE middleware.examorder SET field2 = NULL" + nwRow),
         "ERROR: NW order has no noorder (field2)", "nw order field2 is nil"},
        {"NW order without study code", middleware("UPDATE middleware.examorder SET study_code = NULL" + nwRow),
         "ERROR: NW order has no study_code", "nw order study_code is nil"},
        {"request table unreadable", hisSide("DROP TABLE permintaan_radiologi"), std::nullopt,
         "failed to check jam_sampel in permintaan_radiologi: Error 1146 (42S02): Table '{}.permintaan_radiologi' "
         "doesn't exist"},
        {"examination table unreadable", hisSide("DROP TABLE periksa_radiologi"), std::nullopt,
         "checking periksa_radiologi existence: Error 1146 (42S02): Table '{}.periksa_radiologi' doesn't exist"},
        {"sample stamp refused on a booked examination",
         [](const Exam& e, const testing::TestHISDatabase& db) {
             bookedAlready(db, e);
             db.sql(
                 "CREATE TRIGGER request_locked BEFORE UPDATE ON permintaan_radiologi FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'request locked'");
         },
         "ERROR: Failed to update permintaan_radiologi - Error 1644 (45000): request locked",
         "failed to update permintaan_radiologi: Error 1644 (45000): request locked"},
        {"no operator, nothing cached", middleware("DELETE FROM middleware.procedure WHERE id = '{}'"),
         "ERROR: Failed to fetch NIP and no cache available - fetching NIP from database: no rows in result set",
         "failed to fetch NIP (required): fetching NIP from database: no rows in result set"},
        {"no reporting doctor, nothing cached",
         middleware("DELETE FROM middleware.\"diagnosticReport\" WHERE id = '{}'"),
         "ERROR: Failed to fetch KdDokter and no cache available - fetching KdDokter from database: no rows in result "
         "set",
         "failed to fetch KdDokter (required): fetching KdDokter from database: no rows in result set"},
        {"no tariff", hisSide("DELETE FROM jns_perawatan_radiologi"),
         "ERROR: Failed to fetch tarif - no rows in result set",
         "failed to fetch jns_perawatan_radiologi (required): no rows in result set"},
        {"no request of the care episode", hisSide("DELETE FROM permintaan_radiologi"),
         "ERROR: Failed to fetch permintaan_radiologi - no rows in result set",
         "failed to fetch permintaan_radiologi (required): no rows in result set"},
        {"request without referring doctor and care class",
         hisSide("UPDATE permintaan_radiologi SET dokter_perujuk = '', status = NULL"),
         "ERROR: Missing required fields: [dokter_perujuk status]", "missing required fields: [dokter_perujuk status]"},
        {"insert refused",
         middleware("UPDATE middleware.practitioner SET optional_1 = '" + tooLongNIP + "' WHERE id = 'OP-{}'"),
         "ERROR: Failed to insert periksa_radiologi - Error 1406 (22001): Data too long for column 'nip' at row 1",
         "inserting periksa_radiologi record: Error 1406 (22001): Data too long for column 'nip' at row 1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh cache keeps codes found by an earlier case from standing in for the missing
        // ones, which would turn the two staff cases into successes.
        cache = std::make_shared<TorvalenCache>();
        pauses.clear();
        // Some cases drop tables or add a trigger, so each gets its own HIS database in place of
        // the fixture's.
        testing::TestHISDatabase db;
        tariff(db, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
        const Exam e = bookable("F" + std::to_string(++n), db);
        c.spoil(e, db);
        const ExamOrder order = snOrder(e.accession);

        auto done = processOrder(*writer(settings(db)), order);
        const std::string error = fmt::format(fmt::runtime(c.error), db.name());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), error);
        // 1,2 marks the failure as final; an unreachable server leaves 0,0 instead.
        EXPECT_EQ(protocolOf(order), "1,2");
        // For the missing tariff the texts are: fetch error, waiting 5s, Attempt 2/2, fetch error,
        // Failed after 2 attempts. That makes five; a case without an attempt status has only the
        // three written around the attempts.
        std::vector<std::string> expected;
        if (c.attemptStatus) expected.push_back(*c.attemptStatus);
        expected.push_back("RETRY: First 1 attempts failed, waiting 5s before retry...");
        expected.push_back("RETRY: Attempt 2/2");
        if (c.attemptStatus) expected.push_back(*c.attemptStatus);
        expected.push_back("ERROR: Failed after 2 attempts - " + error);
        EXPECT_THAT(statusTexts(order), ElementsAreArray(expected));
        EXPECT_EQ(field1(order), expected.back());
        EXPECT_THAT(pauses, ElementsAre(5s));
        EXPECT_EQ(linesFor(tavrin::logline::kSyncAttemptFailed, order), 2u);
        EXPECT_EQ(linesFor(tavrin::logline::kSyncAttemptsExhausted, order), 1u);
    }
}

TEST_F(HISOrderWriterTest, FailuresAfterTheBookingLeaveTheOrderSynced) {
    struct Case {
        const char* name;
        std::function<void(const Exam&)> spoil;
        std::string status;  // {} is no_rawat
        const char* warning;
        const char* confirmation;
    };
    // The order matters: all cases share one HIS database, and a case drops the trigger of the one
    // before it. After a refused sample stamp the confirmation is not written, whereas a missing
    // display name leaves the date and an empty user. The booking itself stands in all three, so
    // none of them counts as a failure.
    const std::vector<Case> cases = {
        {"sample stamp refused",
         [this](const Exam&) {
             his->sql(
                 "CREATE TRIGGER request_locked BEFORE UPDATE ON permintaan_radiologi FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'request locked'");
         },
         "PARTIAL: Inserted periksa_radiologi but failed to update permintaan_radiologi - Error 1644 (45000): request "
         "locked",
         tavrin::logline::kSampleTimeNotWritten, "NULL|NULL"},
        {"confirmation refused",
         [this](const Exam&) {
             his->sql("DROP TRIGGER IF EXISTS request_locked");
             his->sql(
                 "CREATE TRIGGER service_locked BEFORE UPDATE ON order_service_rad FOR EACH ROW "
                 "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'service locked'");
         },
         "SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw=RAD-1", tavrin::logline::kOrderConfirmationNotWritten,
         "NULL|NULL"},
        {"operator without a display name",
         [this](const Exam& e) {
             his->sql("DROP TRIGGER IF EXISTS service_locked");
             sql("UPDATE middleware.practitioner SET name = NULL WHERE id = 'OP-" + e.accession + "'");
         },
         "SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw=RAD-1", tavrin::logline::kUserKonfirmasiNotFetched,
         "2024-03-09 01:30:00|"},
    };
    tariff(*his, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
    auto sync = writer();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Exam e = bookable("S" + std::to_string(++n));
        c.spoil(e);
        const ExamOrder order = snOrder(e.accession);
        EXPECT_TRUE(processOrder(*sync, order));
        EXPECT_EQ(field1(order), fmt::format(fmt::runtime(c.status), e.noRawat));
        EXPECT_EQ(protocolOf(order), "1,1");
        EXPECT_EQ(examinationsOf(e), "1");
        EXPECT_EQ(confirmationOf(e), c.confirmation);
        // The log keeps growing through the loop, so a count of one works because each case
        // expects a different warning.
        EXPECT_EQ(linesWith(c.warning).size(), 1u);
    }
}

TEST_F(HISOrderWriterTest, AFailedStaffLookupFallsBackOnTheLastCodesFound) {
    tariff(*his, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
    auto sync = writer();
    const auto nipAndDoctor = [&](const Exam& e) {
        return hisValue("SELECT concat(nip, '/', kd_dokter) FROM periksa_radiologi WHERE no_rawat = '" + e.noRawat +
                        "'");
    };

    const Exam first = bookable("C1");
    // Fills the cache with NIP-C1 and KD-C1 through an ordinary booking.
    ASSERT_TRUE(processOrder(*sync, snOrder("C1")));
    EXPECT_EQ(nipAndDoctor(first), "NIP-C1/KD-C1");

    // Only the operator is unknown: the NIP of the order before.
    const Exam second = bookable("C2");
    // The lookup of the doctor still works and replaces KD-C1 by KD-C2 in the cache, which the
    // third order shows.
    sql("DELETE FROM middleware.procedure WHERE id = 'C2'");
    const ExamOrder secondOrder = snOrder("C2");
    ASSERT_TRUE(processOrder(*sync, secondOrder));
    EXPECT_EQ(nipAndDoctor(second), "NIP-C1/KD-C2");
    EXPECT_EQ(field1(secondOrder),
              "SUCCESS: Synced to Torvalen - no_rawat=RW-C2, kd_jenis_prw=RAD-1 [WARNING: Used cached values: "
              "NIP=NIP-C1(cached)]");
    const auto fallback = linesWith(tavrin::logline::kCachedNIPUsed);
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0]["id"], secondOrder.id);
    EXPECT_EQ(fallback[0]["cached_nip"], "NIP-C1");
    EXPECT_EQ(fallback[0]["error"], "fetching NIP from database: no rows in result set");

    // Nobody known: both codes from the cache, NIP first.
    const Exam third = bookable("C3");
    sql("DELETE FROM middleware.procedure WHERE id = 'C3'; "
        "DELETE FROM middleware.\"diagnosticReport\" WHERE id = 'C3'");
    const ExamOrder thirdOrder = snOrder("C3");
    ASSERT_TRUE(processOrder(*sync, thirdOrder));
    // The two codes come from different orders: NIP-C1 from the first, since the second found no
    // operator, and KD-C2 from the second.
    EXPECT_EQ(nipAndDoctor(third), "NIP-C1/KD-C2");
    EXPECT_EQ(field1(thirdOrder),
              "SUCCESS: Synced to Torvalen - no_rawat=RW-C3, kd_jenis_prw=RAD-1 [WARNING: Used cached values: "
              "NIP=NIP-C1(cached), KdDokter=KD-C2(cached)]");
    EXPECT_EQ(linesWith(tavrin::logline::kCachedKdDokterUsed)[0]["cached_kd_dokter"], "KD-C2");

    // A partial outcome carries no such note.
    bookable("C4");
    // Both conditions are needed at once: a NIP from the cache, which would call for the note, and
    // a refused stamp, which makes the outcome partial.
    sql("DELETE FROM middleware.procedure WHERE id = 'C4'");
    his->sql(
        "CREATE TRIGGER request_locked BEFORE UPDATE ON permintaan_radiologi FOR EACH ROW "
        "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'request locked'");
    const ExamOrder fourthOrder = snOrder("C4");
    ASSERT_TRUE(processOrder(*sync, fourthOrder));
    EXPECT_EQ(field1(fourthOrder),
              "PARTIAL: Inserted periksa_radiologi but failed to update permintaan_radiologi - Error 1644 (45000): "
              "request locked");
}

TEST_F(HISOrderWriterTest, SuccessOnTheThirdAttemptReplacesTheAttemptsOwnText) {
    // Two attempts per batch make four in all. Attempts 1 and 2 fail for want of a tariff, the
    // pause supplies it, and attempt 3 books the exam, so attempt 4 is not made.
    auto sync = writer(WriterConfig{his->dsn(), "database", "", 2});
    const Exam e = bookable("R1");
    sql("DELETE FROM middleware.procedure WHERE id = 'R1'");
    // Stored by hand because no earlier order has filled the cache. It makes attempt 3 write the
    // note on cached values, which lets the test show that the closing text replaces it.
    cache->setLastNIP("NIP-CACHED");
    // The tariff appears during the pause between the two batches.
    duringPause = [this] { tariff(*his, kCode, "1, 2, 3, 4, 5, 6, 7, 28"); };
    const ExamOrder order = snOrder("R1");

    ASSERT_TRUE(processOrder(*sync, order));
    const std::string noTariff = "ERROR: Failed to fetch tarif - no rows in result set";
    // Attempt 1 has no RETRY text, and between attempts 1 and 2 there is no pause; the waiting
    // text appears at the change of batch alone.
    EXPECT_THAT(statusTexts(order),
                ElementsAre(noTariff, "RETRY: Attempt 2/4", noTariff,
                            "RETRY: First 2 attempts failed, waiting 5s before retry...", "RETRY: Attempt 3/4",
                            "SUCCESS: Synced to Torvalen - no_rawat=RW-R1, kd_jenis_prw=RAD-1 [WARNING: Used cached "
                            "values: NIP=NIP-CACHED(cached)]",
                            "SUCCESS: Synced after 3 attempts"));
    EXPECT_EQ(field1(order), "SUCCESS: Synced after 3 attempts");
    EXPECT_EQ(protocolOf(order), "1,1");
    EXPECT_EQ(examinationsOf(e), "1");
    EXPECT_THAT(pauses, ElementsAre(5s));
    const auto succeeded = linesWith(tavrin::logline::kSyncSucceededAfterRetry);
    ASSERT_EQ(succeeded.size(), 1u);
    EXPECT_EQ(succeeded[0]["attempt"], 3);
    const auto waiting = linesWith(tavrin::logline::kFirstAttemptBatchFailed);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["attempts_done"], 2);
}

TEST_F(HISOrderWriterTest, TheRetrySettingGivesTwoBatchesOfAtLeastOneAttempt) {
    struct Case {
        std::optional<std::int64_t> setting;
        int attempts;
    };
    // The number of attempts is twice the setting, with a setting below 1 treated as 1: 3 gives 6,
    // while 0 and -4 both give 2. An absent setting gives 4, so the default is 2 per batch.
    const std::vector<Case> cases = {
        {std::nullopt, 4}, {3, 6}, {1, 2}, {0, 2}, {-4, 2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? std::to_string(*c.setting) : "absent");
        pauses.clear();
        WriterConfig config{his->dsn(), "", ""};
        config.retryAttempts = c.setting;
        const ExamOrder order = snOrder("N" + std::to_string(++n));  // no NW order: every attempt fails
        ASSERT_FALSE(processOrder(*writer(config), order));
        EXPECT_EQ(linesFor(tavrin::logline::kSyncAttemptFailed, order), static_cast<std::size_t>(c.attempts));
        EXPECT_EQ(
            field1(order),
            fmt::format("ERROR: Failed after {} attempts - fetching NW order: no rows in result set", c.attempts));
        // One pause whatever the number of attempts, since it lies between the batches.
        EXPECT_THAT(pauses, ElementsAre(5s));
    }
}

TEST_F(HISOrderWriterTest, OnlySNOrdersAreTaken) {
    // The exam could be booked in full, so the control code is the one thing that keeps the HIS
    // empty.
    bookable("K1");
    tariff(*his, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
    auto sync = writer();
    // The comparison is case-sensitive: "sn" is passed over like the others.
    for (const std::string control : {"NW", "sn", "RO", "CA"}) {
        SCOPED_TRACE(control);
        const ExamOrder order = snOrder("K1", control);
        // Passing over an order counts as success, with field1 left untouched, so the row is not
        // taken for a failure.
        EXPECT_TRUE(processOrder(*sync, order));
        EXPECT_EQ(field1(order), "NULL");
        EXPECT_EQ(protocolOf(order), "1,0");
    }
    EXPECT_EQ(linesWith(tavrin::logline::kOrderSkippedNotSN).size(), 4u);
    EXPECT_THAT(linesWith(tavrin::logline::kOrderField1Updated), IsEmpty());
    EXPECT_EQ(hisValue("SELECT count(*) FROM periksa_radiologi"), "0");
}

TEST_F(HISOrderWriterTest, AnSNOrderWithoutAccessionNumberFailsAtOnce) {
    auto sync = writer();
    const ExamOrder order = snOrder(std::nullopt);
    auto done = processOrder(*sync, order);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), "order has no accession_number");
    // Final at once, without a second batch: trying again could not supply the number.
    EXPECT_EQ(protocolOf(order), "1,2");
    EXPECT_THAT(statusTexts(order), ElementsAre("ERROR: Order has no accession_number"));
    // No attempt, so no lookup and no pause.
    EXPECT_THAT(linesWith(tavrin::logline::kSyncAttemptFailed), IsEmpty());
    EXPECT_THAT(linesWith(tavrin::logline::kNWOrderNotFetched), IsEmpty());
    EXPECT_THAT(pauses, IsEmpty());
}

TEST_F(HISOrderWriterTest, EveryDateAndTimeOfAnAttemptIsTheCorrectedClockReadOnce) {
    struct Case {
        std::int64_t correction;
        ZonedTime clock;
        const char* written;  // the one date and time every stamp carries
    };
    const SysNanos utc0130 = kNow.instant;
    // The correction is in hours and is added to the local clock: 01:30 plus 7 is 08:30, and minus
    // 2 is 23:30 of the day before, so the date has to move along. In the last case the instant is
    // 18:30 UTC on 8 March, and the offset of 7 hours brings it back to 01:30.
    const std::vector<Case> cases = {
        {7, kNow, "2024-03-09 08:30:00"},
        {-2, kNow, "2024-03-08 23:30:00"},
        // A host east of UTC: its wall clock, not UTC's.
        {0, ZonedTime{utc0130 - 7h, 7h}, "2024-03-09 01:30:00"},
    };
    tariff(*his, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const Exam e = bookable("Z" + std::to_string(++n));
        // Each reading is a second later than the one before.
        auto readings = std::make_shared<int>(0);
        // The count sits behind a shared pointer because the clock is copied into a std::function,
        // and the test has to see the same count. A stamp taken from a second reading would end in
        // 01 and not in 00 seconds.
        auto sync = writer(settings(*his), c.correction, [readings, start = c.clock] {
            return ZonedTime{start.instant + std::chrono::seconds((*readings)++), start.offset};
        });
        ASSERT_TRUE(processOrder(*sync, snOrder(e.accession)));
        EXPECT_EQ(*readings, 1);
        EXPECT_EQ(hisValue("SELECT concat(tgl_periksa, ' ', jam) FROM periksa_radiologi WHERE no_rawat = '" +
                           e.noRawat + "'"),
                  c.written);
        EXPECT_EQ(sampleOf(e), c.written);
        EXPECT_EQ(confirmationOf(e), std::string(c.written) + "|Sari Dewi Lestari");
    }
}

TEST_F(HISOrderWriterTest, OrdersAfterAnHISRestartAreBookedAgain) {
    // A server of its own, because stopping the one behind the fixture would break other tests.
    testing::MySQLServer server;
    testing::TestHISDatabase remote(server.dsn());
    tariff(remote, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
    const Exam before = bookable("H1", remote);
    const Exam during = bookable("H2", remote);
    const Exam after = bookable("H3", remote);
    WriterConfig config = settings(remote);
    config.dsn += "?timeout=2s";
    auto sync = writer(config);

    const ExamOrder first = snOrder(before.accession);
    ASSERT_TRUE(processOrder(*sync, first));
    EXPECT_EQ(protocolOf(first), "1,1");

    // Down through both batches: the order goes back to waiting, with the
    // usual status text, instead of failing for good.
    server.stop();
    const ExamOrder second = snOrder(during.accession);
    // duringPause is not set yet, so the pause passes with the server still down and the second
    // batch fails as well.
    auto down = processOrder(*sync, second);
    ASSERT_FALSE(down);
    // The error carries the tag of an unreachable server, and the order ends at 0,0, where the
    // exhausted attempts of the other tests leave 1,2.
    EXPECT_TRUE(is(down.error(), mysql::kServerUnreachableTag)) << down.error().message();
    EXPECT_EQ(protocolOf(second), "0,0");
    // The text names the lock, so that is the step at which the last attempt met the missing
    // server.
    EXPECT_THAT(field1(second), ::testing::StartsWith("ERROR: Failed after 2 attempts - locking periksa_radiologi"));

    // Back after the pause: the next attempt books it.
    const ExamOrder third = snOrder(after.accession);
    // The server is still down for attempt 1; the hook starts it in the pause, and attempt 2 finds
    // it, on the same writer that lost its connection.
    duringPause = [&] { server.start(); };
    ASSERT_TRUE(processOrder(*sync, third));
    EXPECT_EQ(protocolOf(third), "1,1");
    EXPECT_EQ(field1(third), "SUCCESS: Synced after 2 attempts");

    // A later cycle takes the order given back.
    sql("UPDATE middleware.examorder SET if_flag = 1 WHERE id = " + std::to_string(second.id));
    // The first attempt succeeds now, so field1 ends with the plain text and not with a count of
    // attempts.
    ASSERT_TRUE(processOrder(*sync, second));
    EXPECT_EQ(protocolOf(second), "1,1");
    EXPECT_EQ(field1(second), "SUCCESS: Synced to Torvalen - no_rawat=RW-H2, kd_jenis_prw=RAD-1");
    // One row each for H1, H3 and H2: the attempts that failed left no booking behind.
    EXPECT_EQ(hisValue(remote, "SELECT count(*) FROM periksa_radiologi"), "3");
}

// Two writers booking the same exam at the same moment (two instances of the
// service, or two SN rows of one exam): the check of what the HIS holds and
// the booking are one step for each, so the exam is booked once. The clock,
// read right before the booking, holds each writer until the other one has
// got there too (or a moment has passed): without the lock both would have
// found "not booked yet" and both would book. (Their clocks differ by a
// second, as two real bookings would, so the HIS table's key cannot tell the
// second booking apart from a new examination.)
TEST_F(HISOrderWriterTest, TwoWritersAtOnceBookAnExamOnce) {
    tariff(*his, kCode, "1, 2, 3, 4, 5, 6, 7, 28");
    const Exam e = bookable("L1");
    std::atomic<int> atTheBooking{0};
    const auto together = [&] {
        const int arrived = ++atTheBooking;
        // Waits 40 times 25 ms, one second at most. With the lock in place the first writer waits
        // in vain, goes on and books, and the second then finds the row. Without a limit the two
        // would wait for each other for ever, one at the clock and one at the lock.
        for (int i = 0; i < 40 && atTheBooking < 2; ++i) std::this_thread::sleep_for(25ms);
        // arrived is 1 or 2, so the times would be 01:30:01 and 01:30:02.
        return ZonedTime{kNow.instant + std::chrono::seconds(arrived), kNow.offset};
    };
    // Each writer opens its own HIS connection, so the lock has to hold between connections. The
    // cache is shared by both.
    auto first = writer(settings(*his), 0, together);
    auto second = writer(settings(*his), 0, together);
    const ExamOrder a = snOrder(e.accession);
    const ExamOrder b = snOrder(e.accession);

    auto one = std::async(std::launch::async, [&] { return processOrder(*first, a); });
    auto other = std::async(std::launch::async, [&] { return processOrder(*second, b); });
    EXPECT_TRUE(one.get());
    EXPECT_TRUE(other.get());
    EXPECT_EQ(examinationsOf(e), "1");
    // One booked it; the other found it booked and sampled, and skipped.
    const std::vector<std::string> outcomes{protocolOf(a), protocolOf(b)};
    // Which of the two books the exam is left open, as it depends on the threads.
    EXPECT_THAT(outcomes, ::testing::UnorderedElementsAre("1,1", "1,0"));
}

}  // namespace
}  // namespace tavrin::custom
