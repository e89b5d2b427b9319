#pragma once

// Reads the columns of one row of a statement's result into a record, one
// column after another in select order. The first failure sticks and later
// reads do nothing, so that a record is read in a straight list of calls and
// its error checked once at the end. The error texts name the column:
//   a NULL in a required field: "cannot read NULL from column <name> into a
//   required field";
//   a value its reader refuses: "column <name>: <the reader's error>".

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/db/pg_connection.hpp"
#include "common/error.hpp"

namespace tavrin::db {

class RowReader {
public:
    // Reads row `row` of `rows`, which must outlive the reader.
    explicit RowReader(const QueryResult& rows, int row = 0) : rows_(rows), row_(row) {}

    void required(std::string& out) {
        if (const auto v = next(); v && checkPresent(*v)) out = **v;
    }
    void optional(std::optional<std::string>& out) {
        if (const auto v = next()) out = *v;
    }
    template <class T>
    void required(T& out, Result<T> (*read)(std::string_view)) {
        if (const auto v = next(); v && checkPresent(*v)) convert(**v, out, read);
    }
    template <class T>
    void optional(std::optional<T>& out, Result<T> (*read)(std::string_view)) {
        const auto v = next();
        if (!v || !*v) return;
        T value{};
        if (convert(**v, value, read)) out = std::move(value);
    }

    const std::optional<Error>& error() const { return error_; }

private:
    // The next column's value (nullopt for NULL), or nothing once failed.
    std::optional<std::optional<std::string>> next();
    bool checkPresent(const std::optional<std::string>& value);
    template <class T>
    bool convert(std::string_view text, T& out, Result<T> (*read)(std::string_view)) {
        auto value = read(text);
        if (!value) {
            convertFailed(value.error());
            return false;
        }
        out = *std::move(value);
        return true;
    }
    void convertFailed(const Error& why);
    // The name of the column read last.
    std::string lastColumnName() const;

    const QueryResult& rows_;
    int row_;
    int column_ = 0;
    std::optional<Error> error_;
};

}  // namespace tavrin::db
