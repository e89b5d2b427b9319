#pragma once

// A PostgREST-compatible front on the middleware database, for development
// and tests: the subset the HIS API uses. POST inserts one JSON object into a
// table (201); GET reads a table with column=eq.value filters, order=column.asc
// or .desc and limit=n. The anonymous key must come as the query parameter
// "apikey". Errors are PostgREST's status codes and JSON bodies (code,
// message, details, hint).

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/db/pg_pool.hpp"
#include "common/http/message.hpp"

namespace tavrin::standins {

class PostgrestFront {
public:
    PostgrestFront(std::shared_ptr<db::PGPool> pool, std::string schema, std::string anonKey);

    // Answers a request whose path is `prefix` followed by a table name.
    http::Response handle(const http::Request& request, std::string_view prefix);

private:
    // The columns of `table` in the schema; empty when there is no such table.
    std::set<std::string> columnsOf(const std::string& table);
    http::Response read(const std::string& table, const std::set<std::string>& columns, const http::Request& request);
    http::Response insert(const std::string& table, const std::set<std::string>& columns, const http::Request& request);

    std::shared_ptr<db::PGPool> pool_;
    const std::string schema_;
    const std::string anonKey_;
    std::mutex mu_;
    std::map<std::string, std::set<std::string>> columns_;
};

}  // namespace tavrin::standins
