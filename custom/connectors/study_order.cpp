/*
 * Reads from the middleware database the lowest-id NW or RO order of one accession number and
 * returns just the keys the HIS writers need, with one query per call.
 */
#include "custom/connectors/study_order.hpp"

#include <fmt/format.h>

namespace tavrin::custom {

Result<ExamOrder> fetchStudyOrder(const Context& ctx, const MiddlewareDatabase& middleware,
                                  const std::optional<std::string>& accessionNumber) {
    // A null accession number matches no order; nothing is looked up by it.
    if (!accessionNumber) return fail("accession_number is null");
    auto db = middleware.pool();
    if (!db) return fail(db.error());
    // A schema name cannot be bound as a parameter, so it is formatted in; the accession number is
    // bound. Of orders 7 (RO) and 9 (NW), 7 wins.
    auto rows = (*db)->exec(ctx,
                            fmt::format("SELECT field1, field2, study_code FROM {}.examOrder "
                                        "WHERE accession_number = $1 AND order_control IN ('NW', 'RO') "
                                        "ORDER BY id ASC LIMIT 1",
                                        middleware.schema),
                            {*accessionNumber});
    if (!rows) return fail(rows.error());
    if (rows->rows() == 0) return fail(noRowsError());
    ExamOrder nw;
    nw.accessionNumber = accessionNumber;
    // Columns are read by position, so these indexes must follow the SELECT list.
    nw.field1 = rows->value(0, 0);
    nw.field2 = rows->value(0, 1);
    nw.studyCode = rows->value(0, 2);
    return nw;
}

}  // namespace tavrin::custom
