#pragma once

// The exams the sync drills work on, SD-1 to SD-<n>: their NW orders, staff
// data and diagnostic reports in the middleware, their requests and tariff in
// the HIS; and the radiology side's final reports and SN orders of them.

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/mysql_database.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::drill {

// Exams SD-<from> to SD-<to> as the HIS side and the staff data know them.
inline void seedSyncExams(const testing::TestDatabase& db, const testing::TestHISDatabase& his, int from, int to) {
    const std::string range = "generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") AS g";
    const std::string seq = "seq_" + std::to_string(from) + "_to_" + std::to_string(to);
    db.sql(
        "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, field1, field2, "
        "study_code, issuer, if_flag, result) SELECT 'P-' || g, 'NW', 'CR', 'SD-' || g, 'RW-' || g, 'OR-' || g, "
        "'RAD-1', 'H', 1, 1 FROM " +
        range);
    db.sql(
        "INSERT INTO middleware.practitioner (id, optional_1, name) SELECT 'OP-' || g, 'NIP-' || g, "
        "'[{\"given\":[\"Sari\"],\"family\":\"Lestari\"}]' FROM " +
        range + " UNION ALL SELECT 'DR-' || g, 'KD-' || g, NULL FROM " + range);
    db.sql(
        "INSERT INTO middleware.procedure (id, \"performer.actor\") SELECT 'SD-' || g, ('[{\"reference\":"
        "\"Practitioner/OP-' || g || '\",\"display\":\"Operator\"}]')::jsonb FROM " +
        range);
    db.sql("INSERT INTO middleware.\"diagnosticReport\" (id, performer) SELECT 'SD-' || g, 'DR-' || g FROM " + range);
    his.sql(
        "INSERT INTO jns_perawatan_radiologi (kd_jenis_prw, nm_perawatan, bagian_rs, bhp, tarif_perujuk, "
        "tarif_tindakan_dokter, tarif_tindakan_petugas, kso, menejemen, total_byr) VALUES ('RAD-1', 'Thorax PA', "
        "1, 2, 3, 4, 5, 6, 7, 28)");
    his.sql(
        "INSERT INTO permintaan_radiologi (noorder, no_rawat, tgl_permintaan, jam_permintaan, jam_sampel, "
        "dokter_perujuk, status) SELECT CONCAT('OR-', seq), CONCAT('RW-', seq), '2024-03-08', '09:00:00', "
        "'00:00:00', 'D-REF', 'ralan' FROM " +
        seq);
    his.sql("INSERT INTO order_service_rad (noorder) SELECT CONCAT('OR-', seq) FROM " + seq);
}

// The final reports and SN orders of exams SD-<from> to SD-<to>, waiting for
// the sync service. Each insert is tried again until it gets through (the
// database may be restarting), and inserts its rows once whatever happened to
// an earlier answer.
inline void insertReportsAndOrders(const testing::TestDatabase& db, int from, int to) {
    const std::string range = "generate_series(" + std::to_string(from) + ", " + std::to_string(to) + ") AS g";
    for (const std::string& statement :
         {"INSERT INTO middleware.examreport (accession_number, confirm_date_time, report, report_status, "
          "issuer) SELECT 'SD-' || g, '2024-03-09 08:30:00', 'Cor dan pulmo normal.', 'C', 'P' FROM " +
              range + " WHERE NOT EXISTS (SELECT 1 FROM middleware.examreport r WHERE r.accession_number = 'SD-' || g)",
          "INSERT INTO middleware.examorder (patient_id, order_control, modality, accession_number, issuer) "
          "SELECT 'P-' || g, 'SN', 'CR', 'SD-' || g, 'P' FROM " +
              range +
              " WHERE NOT EXISTS (SELECT 1 FROM middleware.examorder o WHERE o.accession_number = 'SD-' || g "
              "AND o.order_control = 'SN')"}) {
        while (true) {
            try {
                db.sql(statement);
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
    }
}

// How many reports and radiology-side orders have no outcome yet.
inline const std::string kRowsWithoutOutcome =
    "SELECT (SELECT count(*) FROM middleware.examreport WHERE NOT (if_flag = 1 AND result IN (1, 2))) + "
    "(SELECT count(*) FROM middleware.examorder WHERE issuer = 'P' AND NOT (if_flag = 1 AND result IN (1, 2)))";

}  // namespace tavrin::drill
