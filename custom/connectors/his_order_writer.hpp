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

#include "common/mysql/database.hpp"
#include "custom/connectors/his_lock.hpp"
#include "custom/connectors/his_records.hpp"
#include "custom/connectors/his_time.hpp"
#include "custom/connectors/practitioners.hpp"
#include "custom/connectors/retry_batches.hpp"
#include "custom/sync/customer_handler.hpp"

namespace tavrin::custom {

struct HISStaffCode;

struct HISOrderWriterSettings {
    std::int64_t timeCorrection = 0;  // hours added to every date and time written
    std::int64_t retryAttempts = 2;   // N, see retryBatchSize
};

class HISOrderWriter final : public OrderHandler {
public:
    // `his` is open (openHISDatabase); the writer owns it and closes it at
    // close(). `cache` is shared by every order writer of the process.
    // `pause` waits between the batches of attempts (for real when not
    // given), `clock` reads the time that is corrected and written.
    HISOrderWriter(HISOrderWriterSettings settings, std::unique_ptr<mysql::Database> his, PractitionerLookup staff,
                   std::shared_ptr<TorvalenCache> cache, MiddlewareDatabase middleware, const log::Logger& logger,
                   Pause pause = {}, HISClock clock = localNow);

    void close() override;

protected:
    Result<Handled> syncOrder(const Context& ctx, ExamOrder order) override;

private:
    using StatusWriter = std::function<void(const std::string&)>;
    struct Booking;
    // The HIS keys of the order, from the NW order of its accession number.
    struct HISKeys {
        std::string noRawat;     // field1
        std::string noorder;     // field2
        std::string kdJenisPrw;  // study_code
    };
    // What the HIS holds of the order already.
    struct HISHolding {
        std::string jamSampel;  // the request's sample time
        bool recorded = false;  // the examination is in periksa_radiologi
        // "00:00:00" is the HIS's "not yet".
        bool sampleSet() const { return !jamSampel.empty() && jamSampel != "00:00:00"; }
    };
    // The examination as it is written.
    struct Examination {
        std::string nip;
        std::string kdDokter;
        std::string date;
        std::string time;
    };

    // One attempt at booking the order.
    Result<Handled> tryOnce(const Context& ctx, const ExamOrder& order, const StatusWriter& updateField1);
    Result<HISKeys> readHISKeys(const Booking& booking) const;
    // The user who confirms the order; empty (with a warning) when the lookup fails.
    std::string confirmingUser(const Booking& booking) const;
    Result<HISHolding> readHISHolding(const Booking& booking);
    // The examination is recorded already: only the sample time is stamped.
    Result<Handled> stampSampleOnly(Booking& booking, const HISLock& lock, const HISHolding& held);
    // A staff code: looked up, or the last one found when the lookup fails.
    Result<std::string> findStaffCode(Booking& booking, const HISStaffCode& code) const;
    Result<Handled> bookExamination(Booking& booking, const HISLock& lock, const HISHolding& held);
    Result<void> insertExamination(const Booking& booking, const HISLock& lock, const Examination& exam,
                                   const JnsPerawatanRadiologi& tarif, const PermintaanRadiologi& request);
    // After the insert: the sample time and the confirmation, unless the
    // request has its sample time already, and the final status.
    Result<Handled> finishBooking(const Booking& booking, const HISLock& lock, const HISHolding& held,
                                  const Examination& exam);
    static Result<std::uint64_t> stampSample(const Booking& booking, const HISLock& lock, const std::string& date,
                                             const std::string& time);
    // The confirmation on the order service; only logged when it fails.
    void confirmOrder(const Booking& booking, const HISLock& lock, const std::string& date,
                      const std::string& time) const;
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
