/*
 * Gives each test its own database and an AdminDatabase opened on it: the helpers write through
 * db_, the code under test goes through admin_. A work row has to be written before its journal
 * entry, because journal() and protocol() take the id that order(), report() or location()
 * returned. Arguments are pasted into the SQL as they stand, so a caller can pass expressions such
 * as now().
 */
#pragma once

// A fresh middleware database (db/middleware.sql applied) opened as
// tavrinmiddle-admin opens it, with helpers that write work rows and their
// journal entries as the services would leave them.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "admin/admin_database.hpp"
#include "tests/support/pg_database.hpp"

namespace tavrin::testing {

class AdminDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        TAVRIN_REQUIRE_PG();
        db_ = std::make_unique<TestDatabase>();
        auto opened = admin::AdminDatabase::open({db_->plainURL(), "middleware"});
        // A fatal failure here leaves admin_ empty, and GoogleTest then skips the test body, so
        // admin() is not reached.
        ASSERT_TRUE(opened) << opened.error().message();
        admin_.emplace(std::move(*opened));
    }

    admin::AdminDatabase& admin() { return *admin_; }

    // A statement that yields no value gives the text "NULL", which callers can compare with.
    std::string sql(const std::string& statements) const { return db_->sql(statements).value_or("NULL"); }

    // An examorder row; `flags` is "if_flag, result". Returns its id.
    std::string order(const std::string& accession, const std::string& flags, const std::string& issuer = "H",
                      const std::string& created = "now()", const std::string& patient = "MRN-1") const {
        return sql(
            "INSERT INTO middleware.examorder (patient_id, patient_name, order_control, modality, accession_number,"
            " issuer, if_flag, result, create_date) VALUES ('" +
            patient + "', 'Siti', 'NW', 'CT', '" + accession + "', '" + issuer + "', " + flags + ", " + created +
            ") RETURNING id");
    }
    std::string report(const std::string& accession, const std::string& flags,
                       const std::string& created = "now()") const {
        return sql("INSERT INTO middleware.examreport (accession_number, if_flag, result, create_date) VALUES ('" +
                   accession + "', " + flags + ", " + created + ") RETURNING id");
    }
    std::string location(const std::string& idLocation, const std::string& flags,
                         const std::string& created = "now()") const {
        return sql(
            "INSERT INTO middleware.examlocation (id_location, location_name, if_flag, result, create_date) VALUES ('" +
            idLocation + "', 'Room', " + flags + ", " + created + ") RETURNING id");
    }
    void journal(const std::string& table, const std::string& id, const std::string& claimed,
                 const std::string& finished, const std::string& result, const std::string& error = "NULL",
                 const std::string& requeued = "NULL") const {
        // Only the table name is quoted here: an error text must bring its own quotes, as in "'old
        // failure'", and a missing time is the word NULL.
        sql("INSERT INTO middleware.row_journal (work_table, row_id, claimed_at, finished_at, result, error, claims,"
            " requeued_at) VALUES ('" +
            table + "', " + id + ", " + claimed + ", " + finished + ", " + result + ", " + error + ", 1, " + requeued +
            ")");
    }
    std::string protocol(const std::string& table, const std::string& id) const {
        // A failed row reads as "1,2".
        return sql("SELECT if_flag || ',' || result FROM middleware." + table + " WHERE id = " + id);
    }

    std::unique_ptr<TestDatabase> db_;
    // Declared after db_ so that it is destroyed first, while the test database object still
    // exists.
    std::optional<admin::AdminDatabase> admin_;
};

}  // namespace tavrin::testing
