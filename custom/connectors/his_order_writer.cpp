#include "custom/connectors/his_order_writer.hpp"

// The HIS writes these tables too; no transaction is held against it: each
// statement stands alone and the next attempt sees what an earlier one
// already wrote. Writers of this service take a named lock on the exam for
// the check of what the HIS holds and the writes that depend on it, so that
// two of them (two instances, or two SN rows of one exam) never both insert.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "custom/connectors/his_lock.hpp"
#include "custom/connectors/study_order.hpp"

namespace tavrin::custom {

namespace {

constexpr std::chrono::seconds kTorvalenBatchPause{5};

mysql::Value amount(const std::optional<double>& value) {
    if (!value) return std::monostate();
    return *value;
}

bool blank(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

HISOrderWriter::HISOrderWriter(HISOrderWriterSettings settings, std::unique_ptr<mysql::Database> his,
                               PractitionerLookup staff, std::shared_ptr<TorvalenCache> cache,
                               MiddlewareDatabase middleware, const log::Logger& logger, Pause pause, HISClock clock)
    : OrderHandler(HandlerIdentity{std::string(kTypeTorvalenOrder), settings.timeCorrection, settings.databaseURL},
                   std::move(middleware), logger),
      settings_(std::move(settings)),
      his_(std::move(his)),
      staff_(std::move(staff)),
      cache_(std::move(cache)),
      pause_(std::move(pause)),
      clock_(std::move(clock)) {}

void HISOrderWriter::close() {
    if (his_) his_->close();
    his_.reset();
}

Result<void> HISOrderWriter::syncOrder(const Context& ctx, ExamOrder order) {
    if (order.orderControl != "SN") {
        logger_.debug("⚙️ skipping order - order_control is not 'SN'", "order_control", order.orderControl,
                      "accession_number", order.accessionNumber);
        return fail(errSkipProcessing());
    }

    const StatusWriter updateField1 = [&](const std::string& message) {
        if (auto written = updateExamOrderField1(ctx, order.id, message); !written) {
            logger_.warn("⚠️ failed to update field1", "id", order.id, "accession_number", order.accessionNumber,
                         "error", written.error());
        }
    };

    // Every HIS key is found through the accession number: without one there
    // is nothing to look up, and trying again cannot change that.
    if (!order.accessionNumber) {
        logger_.warn("⚠️ SN order has no accession_number", "id", order.id);
        updateField1("ERROR: Order has no accession_number");
        return fail("order has no accession_number");
    }

    const std::int64_t batch = retryBatchSize(settings_.retryAttempts);
    const std::int64_t total = 2 * batch;
    std::optional<Error> last;
    for (std::int64_t attempt = 1; attempt <= total; ++attempt) {
        if (attempt == batch + 1) {
            logger_.info("ℹ️ ⚠️ first batch failed, waiting 5 seconds before retry", "id", order.id, "accession_number",
                         order.accessionNumber, "attempts_done", batch);
            updateField1(fmt::format("RETRY: First {} attempts failed, waiting 5s before retry...", batch));
            // Not cut short by the stop signal: the work in hand may finish
            // within the drain deadline, and only that deadline ends it.
            pause_(ctx, kTorvalenBatchPause);
        }
        if (attempt > 1) updateField1(fmt::format("RETRY: Attempt {}/{}", attempt, total));

        auto outcome = tryOnce(ctx, order, updateField1);
        if (outcome) {
            if (attempt > 1) {
                updateField1(fmt::format("SUCCESS: Synced after {} attempts", attempt));
                logger_.info("ℹ️ ✔️ sync succeeded after retry", "id", order.id, "accession_number",
                             order.accessionNumber, "attempt", attempt);
            }
            return {};
        }
        if (isSkip(outcome.error())) return outcome;
        logger_.warn("⚠️ sync attempt failed", "id", order.id, "accession_number", order.accessionNumber, "attempt",
                     attempt, "total_attempts", total, "error", outcome.error());
        last = outcome.error();
        // The stop's drain deadline cut the work: no attempt after it can
        // succeed, and the row goes back to waiting.
        if (ctx.cancelled()) return fail(*last);
    }
    updateField1(fmt::format("ERROR: Failed after {} attempts - {}", total, last->message()));
    logger_.error("❌ sync failed after all retries", "id", order.id, "accession_number", order.accessionNumber,
                  "total_attempts", total, "error", *last);
    // The HIS database could not be reached even after the pause: no fault
    // of the order, which goes back to waiting for a later cycle. Its next
    // attempt starts again from what the HIS holds.
    if (is(*last, mysql::kServerUnreachableTag)) last->tag(db::kPeerAwayTag);
    return fail(*last);
}

Result<void> HISOrderWriter::tryOnce(const Context& ctx, const ExamOrder& order, const StatusWriter& updateField1) {
    // Staff codes taken from the cache instead of a lookup; a success text
    // names them.
    std::vector<std::string> cacheNotes;
    const auto finalStatus = [&](std::string text) {
        if (!cacheNotes.empty() && text.starts_with("SUCCESS")) {
            text += fmt::format(" [WARNING: Used cached values: {}]", fmt::join(cacheNotes, ", "));
        }
        updateField1(text);
    };
    const std::string accession = order.accessionNumber.value_or("");

    // The HIS keys, from the NW order of this accession number.
    auto nw = fetchStudyOrder(ctx, middleware_, order.accessionNumber);
    if (!nw) {
        updateField1("ERROR: NW order not found - " + nw.error().message());
        logger_.warn("⚠️ failed to fetch NW order for accession_number", "accession_number", order.accessionNumber,
                     "error", nw.error());
        return fail(wrap("fetching NW order", nw.error()));
    }
    if (!nw->field1) {
        updateField1("ERROR: NW order has no no_rawat (field1)");
        logger_.warn("⚠️ NW order has no field1 (no_rawat)", "accession_number", order.accessionNumber);
        return fail("nw order field1 is nil");
    }
    if (!nw->field2) {
        updateField1("ERROR: NW order has no noorder (field2)");
        logger_.warn("⚠️ NW order has no field2 (noorder)", "accession_number", order.accessionNumber);
        return fail("nw order field2 is nil");
    }
    if (!nw->studyCode) {
        updateField1("ERROR: NW order has no study_code");
        logger_.warn("⚠️ NW order has no study_code", "accession_number", order.accessionNumber);
        return fail("nw order study_code is nil");
    }
    const std::string noRawat = *nw->field1;
    const std::string noorder = *nw->field2;
    const std::string kdJenisPrw = *nw->studyCode;

    // The confirming user is a courtesy: without a name the confirmation is
    // written with an empty one.
    std::string userKonfirmasi;
    if (auto user = staff_.fetchUserKonfirmasi(ctx, accession); user && !user->empty()) {
        userKonfirmasi = *user;
    } else {
        logger_.warn("⚠️ failed to fetch UserKonfirmasi, will use empty string", "accession_number",
                     order.accessionNumber, "error", user ? Error("empty user name") : user.error());
    }

    if (!his_) return fail("Torvalen database not initialized");

    // From the checks below to the last write, no other writer of this exam.
    auto lock = HISLock::take(ctx, *his_, "periksa_radiologi", noRawat + "|" + kdJenisPrw);
    if (!lock) return fail(lock.error());
    // A lost connection takes the lock with it: then nothing is written. The
    // writes below go through the lock, on its connection only.
    const auto lockLost = [&]() -> std::optional<Error> {
        if (lock->held()) return std::nullopt;
        return lock->lostError();
    };

    // Whether a sample time is on the request already; "00:00:00" is the
    // HIS's "not yet".
    auto sample =
        his_->queryRow(ctx, "SELECT jam_sampel FROM permintaan_radiologi WHERE noorder = ? LIMIT 1", {noorder});
    if (!sample) return fail(wrap("failed to check jam_sampel in permintaan_radiologi", sample.error()));
    const std::string jamSampel = *sample ? (*sample)->text(0).value_or("") : std::string();
    const bool sampleSet = !jamSampel.empty() && jamSampel != "00:00:00";

    auto existing =
        his_->queryRow(ctx, "SELECT EXISTS(SELECT 1 FROM periksa_radiologi WHERE no_rawat = ? AND kd_jenis_prw = ?)",
                       {noRawat, kdJenisPrw});
    if (!existing) return fail(wrap("checking periksa_radiologi existence", existing.error()));
    const bool recorded = *existing && (*existing)->number(0).value_or(0) != 0;

    // The confirmation on the order service; only logged when it fails.
    const auto confirm = [&](const std::string& date, const std::string& time) {
        const std::string confirmedAt = date + " " + time;
        auto updated =
            lock->exec(ctx, "UPDATE order_service_rad SET tgl_konfirmasi = ?, user_konfirmasi = ? WHERE noorder = ?",
                       {confirmedAt, userKonfirmasi, noorder});
        if (!updated) {
            logger_.warn("⚠️ failed to update order_service_rad with tgl_konfirmasi and user_konfirmasi", "no_rawat",
                         noRawat, "noorder", noorder, "error", updated.error());
            return;
        }
        logger_.debug("⚙️ updated order_service_rad with tgl_konfirmasi and user_konfirmasi", "no_rawat", noRawat,
                      "noorder", noorder, "tgl_konfirmasi", confirmedAt, "user_konfirmasi", userKonfirmasi);
    };
    const auto stampSample = [&](const std::string& date, const std::string& time) {
        return lock->exec(ctx, "UPDATE permintaan_radiologi SET tgl_sampel = ?, jam_sampel = ? WHERE noorder = ?",
                          {date, time, noorder});
    };

    if (recorded && sampleSet) {
        logger_.info("ℹ️ skipping order - jam_sampel and periksa_radiologi already exist", "no_rawat", noRawat,
                     "jam_sampel", jamSampel, "kd_jenis_prw", kdJenisPrw, "accession_number", order.accessionNumber);
        updateField1(fmt::format("SKIP: Already synced - no_rawat={}, kd_jenis_prw={}", noRawat, kdJenisPrw));
        return fail(errSkipProcessing());
    }

    if (recorded) {
        logger_.debug("⚙️ periksa_radiologi exists, jam_sampel empty, will only update permintaan_radiologi", "no_rawat",
                      noRawat, "jam_sampel", jamSampel, "kd_jenis_prw", kdJenisPrw, "accession_number",
                      order.accessionNumber);
        const ZonedTime now = correctedNow();
        const std::string date = hisDate(now);
        const std::string time = hisTime(now);
        if (auto lost = lockLost()) return fail(*lost);
        if (auto stamped = stampSample(date, time); !stamped) {
            updateField1("ERROR: Failed to update permintaan_radiologi - " + stamped.error().message());
            return fail(wrap("failed to update permintaan_radiologi", stamped.error()));
        }
        confirm(date, time);
        logger_.debug("⚙️ updated permintaan_radiologi with tgl_sampel and jam_sampel", "no_rawat", noRawat,
                      "tgl_sampel", date, "jam_sampel", time);
        finalStatus(
            fmt::format("SUCCESS: Updated permintaan_radiologi only - no_rawat={} (periksa already exists)", noRawat));
        return {};
    }

    if (sampleSet) {
        logger_.debug("⚙️ periksa_radiologi not found, jam_sampel exists, will insert only", "no_rawat", noRawat,
                      "jam_sampel", jamSampel, "accession_number", order.accessionNumber);
    } else {
        logger_.debug("⚙️ periksa_radiologi not found, jam_sampel empty, will insert and update permintaan_radiologi",
                      "no_rawat", noRawat, "jam_sampel", jamSampel, "accession_number", order.accessionNumber);
    }

    // Staff codes: a fresh lookup is remembered; a failed one falls back on
    // the last code any order found, and only fails the attempt when there is
    // none yet.
    TorvalenCache& cache = *cache_;
    std::string nip;
    if (auto found = staff_.fetchNIP(ctx, accession); found && !found->empty()) {
        nip = *found;
        cache.setLastNIP(nip);
    } else {
        const Error why = found ? Error("empty NIP") : found.error();
        nip = cache.lastNIP();
        if (nip.empty()) {
            updateField1("ERROR: Failed to fetch NIP and no cache available - " + why.message());
            return fail(wrap("failed to fetch NIP (required)", why));
        }
        logger_.warn("⚠️ using cached NIP as fallback", "id", order.id, "accession_number", order.accessionNumber,
                     "cached_nip", nip, "error", why);
        cacheNotes.push_back(fmt::format("NIP={}(cached)", nip));
    }
    std::string kdDokter;
    if (auto found = staff_.fetchKdDokter(ctx, accession); found && !found->empty()) {
        kdDokter = *found;
        cache.setLastKdDokter(kdDokter);
    } else {
        const Error why = found ? Error("empty KdDokter") : found.error();
        kdDokter = cache.lastKdDokter();
        if (kdDokter.empty()) {
            updateField1("ERROR: Failed to fetch KdDokter and no cache available - " + why.message());
            return fail(wrap("failed to fetch KdDokter (required)", why));
        }
        logger_.warn("⚠️ using cached KdDokter as fallback", "id", order.id, "accession_number", order.accessionNumber,
                     "cached_kd_dokter", kdDokter, "error", why);
        cacheNotes.push_back(fmt::format("KdDokter={}(cached)", kdDokter));
    }

    auto tarif = fetchJnsPerawatanRadiologi(ctx, kdJenisPrw);
    if (!tarif) {
        updateField1("ERROR: Failed to fetch tarif - " + tarif.error().message());
        return fail(wrap("failed to fetch jns_perawatan_radiologi (required)", tarif.error()));
    }
    // The referring doctor and care class come from the episode's request,
    // whichever of its requests comes first.
    auto request = fetchPermintaanRadiologi(ctx, noRawat);
    if (!request) {
        updateField1("ERROR: Failed to fetch permintaan_radiologi - " + request.error().message());
        return fail(wrap("failed to fetch permintaan_radiologi (required)", request.error()));
    }

    std::vector<std::string_view> missing;
    if (nip.empty()) missing.push_back("nip");
    if (kdDokter.empty()) missing.push_back("kd_dokter");
    if (blank(request->dokterPerujuk)) missing.push_back("dokter_perujuk");
    if (blank(request->status)) missing.push_back("status");
    if (!missing.empty()) {
        const std::string names = fmt::format("[{}]", fmt::join(missing, " "));
        updateField1("ERROR: Missing required fields: " + names);
        return fail("missing required fields: " + names);
    }

    const ZonedTime now = correctedNow();
    const std::string date = hisDate(now);
    const std::string time = hisTime(now);
    if (auto lost = lockLost()) return fail(*lost);
    // status_bayar 0: not paid yet; the HIS's billing sets it later.
    auto inserted = lock->exec(
        ctx,
        "INSERT INTO periksa_radiologi (no_rawat, nip, kd_jenis_prw, tgl_periksa, jam, dokter_perujuk, bagian_rs, bhp, "
        "tarif_perujuk, tarif_tindakan_dokter, tarif_tindakan_petugas, kso, menejemen, biaya, kd_dokter, status, "
        "id_order, status_bayar) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {noRawat, nip, kdJenisPrw, date, time, *request->dokterPerujuk, amount(tarif->bagianRS), amount(tarif->bhp),
         amount(tarif->tarifPerujuk), amount(tarif->tarifTindakanDokter), amount(tarif->tarifTindakanPetugas),
         amount(tarif->kso), amount(tarif->menejemen), amount(tarif->totalByr), kdDokter, *request->status, accession});
    if (!inserted) {
        updateField1("ERROR: Failed to insert periksa_radiologi - " + inserted.error().message());
        return fail(wrap("inserting periksa_radiologi record", inserted.error()));
    }
    logger_.debug("⚙️ inserted periksa_radiologi record", "no_rawat", noRawat, "kd_jenis_prw", kdJenisPrw, "nip", nip,
                  "kd_dokter", kdDokter, "tgl_periksa", date, "jam", time);

    if (sampleSet) {
        finalStatus(fmt::format("SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw={} (jam_sampel already set)",
                                noRawat, kdJenisPrw));
        return {};
    }
    // The examination is booked: a request that cannot be stamped leaves the
    // order synced, with a status that says what is missing.
    if (auto stamped = stampSample(date, time); !stamped) {
        logger_.warn("⚠️ failed to update permintaan_radiologi with tgl_sampel and jam_sampel", "no_rawat", noRawat,
                     "error", stamped.error());
        finalStatus("PARTIAL: Inserted periksa_radiologi but failed to update permintaan_radiologi - " +
                    stamped.error().message());
        return {};
    }
    confirm(date, time);
    logger_.debug("⚙️ updated permintaan_radiologi with tgl_sampel and jam_sampel", "no_rawat", noRawat, "tgl_sampel",
                  date, "jam_sampel", time);
    finalStatus(fmt::format("SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw={}", noRawat, kdJenisPrw));
    return {};
}

Result<void> HISOrderWriter::updateExamOrderField1(const Context& ctx, std::int64_t id,
                                                   const std::string& message) const {
    auto db = middleware_.pool();
    if (!db) return fail(wrap("updating field1", db.error()));
    auto updated =
        (*db)->exec(ctx, fmt::format("UPDATE {}.examOrder SET field1 = $1 WHERE id = $2", middleware_.schema),
                    {message, std::to_string(id)});
    if (!updated) return fail(wrap("updating field1", updated.error()));
    logger_.debug("⚙️ updated examOrder field1", "id", id, "message", message);
    return {};
}

Result<PermintaanRadiologi> HISOrderWriter::fetchPermintaanRadiologi(const Context& ctx, const std::string& noRawat) {
    if (!his_) return fail("Torvalen database not initialized");
    auto row = his_->queryRow(ctx, "SELECT dokter_perujuk, status FROM permintaan_radiologi WHERE no_rawat = ? LIMIT 1",
                              {noRawat});
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(kNoRowsMessage));
    PermintaanRadiologi request;
    request.noRawat = noRawat;
    request.dokterPerujuk = (*row)->text(0);
    request.status = (*row)->text(1);
    return request;
}

Result<JnsPerawatanRadiologi> HISOrderWriter::fetchJnsPerawatanRadiologi(const Context& ctx,
                                                                         const std::string& kdJenisPrw) {
    if (!his_) return fail("Torvalen database not initialized");
    auto row = his_->queryRow(ctx,
                              "SELECT bagian_rs, bhp, tarif_perujuk, tarif_tindakan_dokter, "
                              "tarif_tindakan_petugas, kso, menejemen, total_byr FROM jns_perawatan_radiologi "
                              "WHERE kd_jenis_prw = ? LIMIT 1",
                              {kdJenisPrw});
    if (!row) return fail(row.error());
    if (!*row) return fail(std::string(kNoRowsMessage));
    const mysql::Row& r = **row;
    JnsPerawatanRadiologi tarif;
    tarif.kdJenisPrw = kdJenisPrw;
    tarif.bagianRS = r.number(0);
    tarif.bhp = r.number(1);
    tarif.tarifPerujuk = r.number(2);
    tarif.tarifTindakanDokter = r.number(3);
    tarif.tarifTindakanPetugas = r.number(4);
    tarif.kso = r.number(5);
    tarif.menejemen = r.number(6);
    tarif.totalByr = r.number(7);
    return tarif;
}

ZonedTime HISOrderWriter::correctedNow() const { return shiftedByHours(clock_(), settings_.timeCorrection); }

}  // namespace tavrin::custom
