/*
 * Turns a small part of PostgREST's HTTP interface into SQL on the middleware database. A request
 * passes the key check, then its table is looked up in the catalog, and the column names found
 * there go to read() or insert(). Those names decide which identifiers may enter the SQL text,
 * while filter values and row data travel as bound parameters. Database failures return through
 * databaseError(), which picks the HTTP status from the SQLSTATE. The column cache is the state
 * requests share here, guarded by the mutex.
 */
#include "standins/postgrest_front.hpp"

#include <nlohmann/json.hpp>

#include "common/http/url.hpp"

namespace tavrin::standins {

using nlohmann::json;

namespace {

// The nullptr defaults become JSON null, so the body has its four keys whether or not details or a
// hint are given.
http::Response apiError(unsigned status, std::string_view code, std::string_view message, const json& details = nullptr,
                        const json& hint = nullptr) {
    const json body = {{"code", code}, {"details", details}, {"hint", hint}, {"message", message}};
    return http::Response::json(status, body.dump());
}

// Quoting keeps upper case and reserved words intact. The name goes in unchanged, so table and
// column names must first have matched the catalog, as handle(), read() and insert() see to.
std::string sqlName(std::string_view identifier) { return "\"" + std::string(identifier) + "\""; }

// "ERROR: duplicate key value violates unique constraint ... (SQLSTATE 23505)"
// -> the SQLSTATE and the message between.
std::pair<std::string, std::string> splitDatabaseError(const std::string& text) {
    std::string message = text;
    // Stays in place when the text carries no SQLSTATE, and statusFor() then answers 500.
    std::string state = "XX000";
    if (const auto at = text.rfind(" (SQLSTATE "); at != std::string::npos) {
        // " (SQLSTATE " is 11 characters long and the code after it is 5.
        state = text.substr(at + 11, 5);
        message = text.substr(0, at);
    }
    // Drops a leading severity such as "ERROR: ", whose colon is at index 5. The limit of 10
    // leaves alone a colon that comes later, inside the message itself.
    if (const auto colon = message.find(": "); colon != std::string::npos && colon < 10)
        message = message.substr(colon + 2);
    return {state, message};
}

// PostgREST's statuses for the database errors the gateway can meet.
unsigned statusFor(std::string_view state) {
    // Unique and foreign key violations are conflicts. They must be tested before the "23" prefix
    // below, which would otherwise give them 400; a not-null violation, 23502, does fall through
    // to it.
    if (state == "23505" || state == "23503") return 409;
    if (state.starts_with("23") || state.starts_with("22") || state == "42703") return 400;
    if (state == "42P01") return 404;
    return 500;
}

http::Response databaseError(const Error& err) {
    const auto [state, message] = splitDatabaseError(err.message());
    return apiError(statusFor(state), state, message);
}

}  // namespace

PostgrestFront::PostgrestFront(std::shared_ptr<db::PGPool> pool, std::string schema, std::string anonKey)
    : pool_(std::move(pool)), schema_(std::move(schema)), anonKey_(std::move(anonKey)) {}

// The lock is released while the query runs, so a slow database does not hold up requests for
// cached tables. Two threads may then query the same table at once, and the later one stores its
// result over the other's.
std::set<std::string> PostgrestFront::columnsOf(const std::string& table) {
    {
        std::lock_guard lock(mu_);
        if (const auto it = columns_.find(table); it != columns_.end()) return it->second;
    }
    auto result = pool_->exec(
        {}, "SELECT column_name FROM information_schema.columns WHERE table_schema = $1 AND table_name = $2",
        {schema_, table});
    std::set<std::string> columns;
    if (!result) return columns;
    for (int row = 0; row < result->rows(); ++row) columns.emplace(result->text(row, 0));
    std::lock_guard lock(mu_);
    // An empty result, from a failed query or an unknown table, is not cached, so the next request
    // asks again. A cached table keeps its column list, and a column added afterwards is not
    // noticed here.
    if (!columns.empty()) columns_[table] = columns;
    return columns;
}

http::Response PostgrestFront::handle(const http::Request& request, std::string_view prefix) {
    std::string_view path = request.path;
    if (!path.starts_with(prefix)) return apiError(404, "PGRST125", "Invalid path specified in request URL");
    path.remove_prefix(prefix.size());
    const std::string table(path);

    const auto params = http::parseQuery(request.query);
    if (http::firstQueryValue(params, "apikey").value_or("") != anonKey_) {
        return apiError(401, "PGRST301", "No suitable key or wrong key type");
    }
    const std::set<std::string> columns = columnsOf(table);
    // A failed catalog query also ends here, as columnsOf() returns an empty set for it.
    if (columns.empty()) {
        return apiError(404, "PGRST205",
                        "Could not find the table '" + schema_ + "." + table + "' in the schema cache");
    }
    if (request.method == "GET") return read(table, columns, request);
    if (request.method == "POST") return insert(table, columns, request);
    return apiError(405, "PGRST117", "Unsupported HTTP method: " + request.method);
}

// Builds one SELECT from the query parameters, in the order they come. Filters add up with AND,
// while a repeated limit or order replaces the earlier one.
http::Response PostgrestFront::read(const std::string& table, const std::set<std::string>& columns,
                                    const http::Request& request) {
    std::string where;
    std::string orderBy;
    std::string limit;
    db::Params values;
    for (const auto& [name, value] : http::parseQuery(request.query)) {
        if (name == "apikey") continue;
        if (name == "limit") {
            // The limit is pasted into the SQL text rather than bound, so nothing but digits may
            // pass.
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
                return apiError(400, "PGRST100", "\"failed to parse limit parameter (" + value + ")\"");
            }
            limit = " LIMIT " + value;
            continue;
        }
        if (name == "order") {
            // "created.desc" splits into column and direction; a bare "created" sorts ascending. A
            // list such as "a.asc,b.desc" splits at its last dot, leaving "a.asc,b", which is
            // refused unless a column has that name.
            const auto dot = value.rfind('.');
            const std::string column = value.substr(0, dot);
            const std::string direction = dot == std::string::npos ? "asc" : value.substr(dot + 1);
            if (!columns.contains(column) || (direction != "asc" && direction != "desc")) {
                return apiError(400, "PGRST100", "\"failed to parse order (" + value + ")\"");
            }
            orderBy = " ORDER BY " + sqlName(column) + (direction == "desc" ? " DESC" : " ASC");
            continue;
        }
        if (!value.starts_with("eq.")) {
            return apiError(400, "PGRST100", "\"failed to parse filter (" + value + ")\"");
        }
        if (!columns.contains(name)) {
            return apiError(400, "42703", "column " + table + "." + name + " does not exist");
        }
        // The value is added first, so the new size is its placeholder number:
        // "id=eq.5&state=eq.new" gives WHERE "id" = $1 AND "state" = $2.
        values.emplace_back(value.substr(3));
        where += (where.empty() ? " WHERE " : " AND ") + sqlName(name) + " = $" + std::to_string(values.size());
    }
    // Filters, order and limit sit in the subquery, so they apply before the rows are aggregated.
    // The aggregate yields exactly one row, and coalesce turns its NULL for no rows into "[]", so
    // text(0, 0) below has a value to read.
    const std::string sql = "SELECT coalesce(json_agg(t), '[]')::text FROM (SELECT * FROM " + sqlName(schema_) + "." +
                            sqlName(table) + where + orderBy + limit + ") t";
    auto result = pool_->exec({}, sql, values);
    if (!result) return databaseError(result.error());
    return http::Response::json(200, std::string(result->text(0, 0)));
}

http::Response PostgrestFront::insert(const std::string& table, const std::set<std::string>& columns,
                                      const http::Request& request) {
    const json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        return apiError(400, "PGRST102", "Empty or invalid json");
    }
    std::string list;
    // Collects the columns the body names. A key repeated in the body was already merged by the
    // parser, so no column is listed twice.
    for (const auto& item : body.items()) {
        if (!columns.contains(item.key())) {
            return apiError(400, "PGRST204",
                            "Could not find the '" + item.key() + "' column of '" + table + "' in the schema cache");
        }
        list += (list.empty() ? "" : ", ") + sqlName(item.key());
    }
    const std::string target = sqlName(schema_) + "." + sqlName(table);
    // An empty object would give an empty column list, which is not valid SQL.
    if (list.empty()) {
        auto result = pool_->exec({}, "INSERT INTO " + target + " DEFAULT VALUES");
        if (!result) return databaseError(result.error());
        return http::Response::empty(201);
    }
    // The same list names the targets and the selected fields, so the positions agree. Columns
    // missing from the body stay out of it and take their defaults instead of the NULL that
    // json_populate_record gives them.
    const std::string sql = "INSERT INTO " + target + " (" + list + ") SELECT " + list +
                            " FROM json_populate_record(NULL::" + target + ", $1::json)";
    auto result = pool_->exec({}, sql, {body.dump()});
    if (!result) return databaseError(result.error());
    return http::Response::empty(201);
}

}  // namespace tavrin::standins
