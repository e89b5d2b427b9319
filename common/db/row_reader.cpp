/*
 * Walks one row's columns by position; next() moves on even after a failure, but then reads no
 * value.
 */
#include "common/db/row_reader.hpp"

#include <fmt/format.h>

namespace tavrin::db {

std::optional<std::optional<std::string>> RowReader::next() {
    const int column = column_++;
    if (error_) return std::nullopt;
    return rows_.value(row_, column);
}

bool RowReader::checkPresent(const std::optional<std::string>& value) {
    if (value) return true;
    error_ = Error(fmt::format("cannot read NULL from column {} into a required field", lastColumnName()));
    return false;
}

void RowReader::convertFailed(const Error& why) { error_ = wrap(fmt::format("column {}", lastColumnName()), why); }

// next() has already advanced column_, so after the first read it is 1 and the name is column 0's.
std::string RowReader::lastColumnName() const { return std::string(rows_.columnName(column_ - 1)); }

}  // namespace tavrin::db
