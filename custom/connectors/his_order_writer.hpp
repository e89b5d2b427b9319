#pragma once

// The "torvalen_order" connector: books the examination of every claimed "SN"
// order into the HIS database. The HIS keys (no_rawat, noorder, kd_jenis_prw)
// come from the NW order of the same accession number, the staff codes from
// the practitioner lookups. One attempt inserts the performed examination
// with its tariffs into periksa_radiologi, stamps the sample time on the
// request (permintaan_radiologi) and the confirmation on order_service_rad.
//
// Every step leaves a short status text in the order's own field1, so that an
// operator can read in the middleware database how far the order got. A
// failed attempt is tried again: N attempts, a 5-second pause, N more. When
// the last attempt failed only because the HIS database could not be reached,
// the order goes back to waiting (db::kPeerAwayTag) instead of result 2: a
// later cycle books it once the HIS database is back.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "custom/connectors/his_records.hpp"
#include "custom/connectors/his_time.hpp"
#include "common/mysql/database.hpp"
#include "custom/connectors/practitioners.hpp"
#include "custom/connectors/retry_batches.hpp"
#include "custom/sync/customer_handler.hpp"

namespace tavrin::custom {

struct HISOrderWriterSettings {
    std::string databaseURL;          // the HIS address, for the handler's summary
    std::int64_t timeCorrection = 0;  // hours added to every date and time written
    std::int64_t retryAttempts = 2;   // N, see retryBatchSize
};

class HISOrderWriter final : public OrderHandler {
public:
    // `his` is open (openHISDatabase); the writer owns it and closes it at
    // close(). `cache` is shared by every order writer of the process.
    // `pause` waits between the batches of attempts, `clock` reads the time
    // that is corrected and written.
    HISOrderWriter(HISOrderWriterSettings settings, std::unique_ptr<mysql::Database> his, PractitionerLookup staff,
                   std::shared_ptr<TorvalenCache> cache, MiddlewareDatabase middleware, const log::Logger& logger,
                   Pause pause = pauseUnlessCut, HISClock clock = localNow);

    void close() override;

protected:
    Result<void> syncOrder(const Context& ctx, ExamOrder order) override;

private:
    using StatusWriter = std::function<void(const std::string&)>;
    // One attempt at booking the order.
    Result<void> tryOnce(const Context& ctx, const ExamOrder& order, const StatusWriter& updateField1);
    Result<void> updateExamOrderField1(const Context& ctx, std::int64_t id, const std::string& message) const;
    Result<PermintaanRadiologi> fetchPermintaanRadiologi(const Context& ctx, const std::string& noRawat);
    Result<JnsPerawatanRadiologi> fetchJnsPerawatanRadiologi(const Context& ctx, const std::string& kdJenisPrw);
    // The time of an attempt: now plus the time correction.
    ZonedTime correctedNow() const;

    const HISOrderWriterSettings settings_;
    std::unique_ptr<mysql::Database> his_;
    const PractitionerLookup staff_;
    const std::shared_ptr<TorvalenCache> cache_;
    const Pause pause_;
    const HISClock clock_;
};

}  // namespace tavrin::custom
