/*
 * Turns a claimed SN order into an examination booking in the hospital's MySQL tables, reporting
 * progress into the order's own row. syncOrder filters the order and runs tryOnce under a retry
 * loop. Each try reads the keys from the matching NW order, takes the lock named after them, reads
 * what is booked already, and then skips, stamps the sample time, or inserts the examination
 * first. A Booking carries the state of one try and is rebuilt for the next; the staff code cache
 * outlives it. The order of steps matters: keys before lock, lock before check, check before
 * writes.
 */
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

#include "custom/connectors/study_order.hpp"
#include "custom/log_lines.hpp"
#include "custom/sync/batch_reads.hpp"

namespace tavrin::custom {

namespace {

// A tariff that is absent is handed on as an empty value and not as 0, so an unknown amount does
// not turn into a price of zero.
mysql::Value amount(const std::optional<double>& value) {
    if (!value) return std::monostate();
    return *value;
}

// NULL and an empty string both count as blank. A string of spaces does not, since nothing is
// trimmed.
bool blank(const std::optional<std::string>& value) { return !value || value->empty(); }

}  // namespace

// What one attempt carries from step to step.
struct HISOrderWriter::Booking {
    // This and the next two members are references into the frames of syncOrder and tryOnce. A
    // Booking must therefore not outlive the attempt that made it.
    const Context& ctx;
    const ExamOrder& order;
    const StatusWriter& updateField1;
    // A copy of the order's accession number with the optional removed. syncOrder has turned away
    // orders without one before any Booking exists.
    std::string accession;
    // Empty until readHISKeys has succeeded, because that method receives this same Booking. Code
    // that runs before then has to work from `order` instead.
    HISKeys keys;
    // The confirming user is a courtesy: without a name the confirmation is
    // written with an empty one.
    std::string userKonfirmasi;
    // Staff codes taken from the cache instead of a lookup; a success text
    // names them.
    std::vector<std::string> cacheNotes;

    // Takes the text by value so that it can be extended. With the notes "NIP=12(cached)" and
    // "KdDokter=D3(cached)", a success text gains " [WARNING: Used cached values: NIP=12(cached),
    // KdDokter=D3(cached)]". A text that does not start with SUCCESS is written as it came.
    void finalStatus(std::string text) const {
        if (!cacheNotes.empty() && text.starts_with("SUCCESS")) {
            text += fmt::format(" [WARNING: Used cached values: {}]", fmt::join(cacheNotes, ", "));
        }
        updateField1(text);
    }
};

// One of the staff codes: where it is looked up, where the last one found is
// kept, and the words of its texts.
struct HISStaffCode {
    std::string_view name;             // "NIP", in the error and status texts
    std::string_view fallbackMessage;  // the warning when the cached code is used
    std::string_view cachedAttribute;  // that warning's attribute with the code
    // This and the two pointers below it name member functions, not objects. findStaffCode applies
    // them to its own lookup and cache, so a single routine serves both codes.
    Result<std::string> (PractitionerLookup::*fetch)(const Context&, const std::string&) const;
    std::string (TorvalenCache::*last)() const;
    void (TorvalenCache::*remember)(std::string);
};

namespace {

// Initialised by position, so the order must follow the fields of HISStaffCode. The NIP and
// KdDokter functions have matching signatures, so pairing the lookup of one with the cache of the
// other would still compile.
constexpr HISStaffCode kNIP{"NIP",
                            logline::kCachedNIPUsed,
                            "cached_nip",
                            &PractitionerLookup::fetchNIP,
                            &TorvalenCache::lastNIP,
                            &TorvalenCache::setLastNIP};
constexpr HISStaffCode kKdDokter{"KdDokter",
                                 logline::kCachedKdDokterUsed,
                                 "cached_kd_dokter",
                                 &PractitionerLookup::fetchKdDokter,
                                 &TorvalenCache::lastKdDokter,
                                 &TorvalenCache::setLastKdDokter};

}  // namespace

HISOrderWriter::HISOrderWriter(HISOrderWriterSettings settings, std::unique_ptr<mysql::Database> his,
                               PractitionerLookup staff, std::shared_ptr<TorvalenCache> cache,
                               MiddlewareDatabase middleware, const log::Logger& logger, Pause pause, HISClock clock)
    : OrderHandler(kTypeTorvalenOrder, std::move(middleware), logger),
      settings_(std::move(settings)),
      his_(std::move(his)),
      staff_(std::move(staff)),
      cache_(std::move(cache)),
      pause_(realPauseUnlessSet(std::move(pause))),
      clock_(std::move(clock)) {}

// Calling this again does nothing, as the pointer is empty by then. An attempt made after closing
// still reads its keys from the middleware and then fails at the check in tryOnce.
void HISOrderWriter::close() {
    if (his_) his_->close();
    his_.reset();
}

// Skips every order control but SN, refuses an order without accession number at once, and leaves
// the rest to the retry loop. The notes given to that loop are what writes the RETRY and final
// ERROR texts.
Result<Handled> HISOrderWriter::syncOrder(const Context& ctx, ExamOrder order) {
    if (order.orderControl != "SN") {
        logger_.debug(logline::kOrderSkippedNotSN, "order_control", order.orderControl, "accession_number",
                      order.accessionNumber);
        return Handled::Skipped;
    }

    // Status texts are best effort: a write that fails is logged and does not change the outcome
    // of the order. The lambda refers to this call's ctx and order, so it must not be kept after
    // syncOrder returns.
    const StatusWriter updateField1 = [&](const std::string& message) {
        if (auto written = updateExamOrderField1(ctx, order.id, message); !written) {
            logger_.warn(logline::kOrderField1NotUpdated, "id", order.id, "accession_number", order.accessionNumber,
                         "error", written.error());
        }
    };

    // Every HIS key is found through the accession number: without one there
    // is nothing to look up, and trying again cannot change that.
    if (!order.accessionNumber) {
        logger_.warn(logline::kSNOrderWithoutAccession, "id", order.id);
        updateField1("ERROR: Order has no accession_number");
        return fail("order has no accession_number");
    }

    // Each hook overwrites field1, so the column shows the latest text and not a history. With a
    // batch of 2 the first hook writes "RETRY: First 2 attempts failed, waiting 5s before
    // retry...". The 5s is fixed wording, while the wait itself is done by pause_.
    RetryNotes notes;
    notes.batchFailed = [&](std::int64_t batch) {
        updateField1(fmt::format("RETRY: First {} attempts failed, waiting 5s before retry...", batch));
    };
    notes.retrying = [&](std::int64_t attempt, std::int64_t total) {
        updateField1(fmt::format("RETRY: Attempt {}/{}", attempt, total));
    };
    notes.succeededAfterRetry = [&](std::int64_t attempt) {
        updateField1(fmt::format("SUCCESS: Synced after {} attempts", attempt));
    };
    // The error arrives by reference because the tag has to land on the caller's error and not on
    // a copy.
    notes.gaveUp = [&](std::int64_t total, Error& last) {
        updateField1(fmt::format("ERROR: Failed after {} attempts - {}", total, last.message()));
        // The HIS database could not be reached even after the pause: no
        // fault of the order, which goes back to waiting for a later cycle.
        // Its next attempt starts again from what the HIS holds.
        if (is(last, mysql::kServerUnreachableTag)) last.tag(db::kPeerAwayTag);
    };
    // Every try calls tryOnce from the beginning and keeps nothing of the one before. Skipped is a
    // result like Done and not an error, so it gives no reason to try again.
    return retryInBatches(
        ctx, settings_.retryAttempts, pause_, logger_.with("id", order.id, "accession_number", order.accessionNumber),
        [&] { return tryOnce(ctx, order, updateField1); }, notes);
}

// Decides by two facts, whether the examination is recorded and whether the sample time is set.
// Both true: skip. Recorded only: stamp the sample time. Not recorded: insert, and finishBooking
// then stamps the request unless its sample time was set already.
Result<Handled> HISOrderWriter::tryOnce(const Context& ctx, const ExamOrder& order, const StatusWriter& updateField1) {
    Booking booking{ctx, order, updateField1, order.accessionNumber.value_or(""), {}, {}, {}};
    auto keys = readHISKeys(booking);
    if (!keys) return fail(keys.error());
    booking.keys = std::move(*keys);
    booking.userKonfirmasi = confirmingUser(booking);

    // Checked before the lock is taken, since take() is given the dereferenced pointer.
    if (!his_) return fail("Torvalen database not initialized");
    // From the checks below to the last write, no other writer of this exam.
    // A lost connection takes the lock with it: then nothing is written. The
    // writes go through the lock, on its connection only.
    auto lock = HISLock::take(ctx, *his_, "periksa_radiologi", booking.keys.noRawat + "|" + booking.keys.kdJenisPrw);
    if (!lock) return fail(lock.error());
    // Has to follow the lock. Read earlier, the answer could be out of date by the time of the
    // insert, and a second row for the same examination could be written.
    auto held = readHISHolding(booking);
    if (!held) return fail(held.error());
    const HISKeys& k = booking.keys;

    // Nothing is written to the HIS on this path. The text goes straight to updateField1, since no
    // staff code has been looked up yet and there are no cache notes to add.
    if (held->recorded && held->sampleSet()) {
        logger_.info(logline::kOrderAlreadyInHIS, "no_rawat", k.noRawat, "jam_sampel", held->jamSampel, "kd_jenis_prw",
                     k.kdJenisPrw, "accession_number", order.accessionNumber);
        updateField1(fmt::format("SKIP: Already synced - no_rawat={}, kd_jenis_prw={}", k.noRawat, k.kdJenisPrw));
        return Handled::Skipped;
    }
    // Reached for instance when the examination was entered by the HIS itself but the request
    // still shows "00:00:00" as its sample time.
    if (held->recorded) return stampSampleOnly(booking, *lock, *held);

    if (held->sampleSet()) {
        logger_.debug(logline::kOrderNeedsExamRecordOnly, "no_rawat", k.noRawat, "jam_sampel", held->jamSampel,
                      "accession_number", order.accessionNumber);
    } else {
        logger_.debug(logline::kOrderNeedsExamRecordAndSample, "no_rawat", k.noRawat, "jam_sampel", held->jamSampel,
                      "accession_number", order.accessionNumber);
    }
    return bookExamination(booking, *lock, *held);
}

// Uses the order from the batch reads when there is one and queries the middleware otherwise. Each
// failure leaves its own text in field1, logs a warning and fails the attempt, so no lock is taken
// and no HIS table is touched without all three keys.
Result<HISOrderWriter::HISKeys> HISOrderWriter::readHISKeys(const Booking& booking) const {
    const ExamOrder& order = booking.order;
    // Both the batch reads and the accession number may be absent; either case gives nullopt and
    // leads to the single query below.
    std::optional<ExamOrder> read = middleware_.reads && order.accessionNumber
                                        ? middleware_.reads->studyOrder(*order.accessionNumber)
                                        : std::nullopt;
    // Without Field2 the order is looked up again, to fail as the read of the moment says.
    if (read && !read->field2) read.reset();
    // Wrapping the batch result in a Result lets the checks below treat both sources alike.
    auto nw =
        read ? Result<ExamOrder>(std::move(*read)) : fetchStudyOrder(booking.ctx, middleware_, order.accessionNumber);
    if (!nw) {
        booking.updateField1("ERROR: NW order not found - " + nw.error().message());
        logger_.warn(logline::kNWOrderNotFetched, "accession_number", order.accessionNumber, "error", nw.error());
        return fail(wrap("fetching NW order", nw.error()));
    }
    if (!nw->field1) {
        booking.updateField1("ERROR: NW order has no no_rawat (field1)");
        logger_.warn(logline::kNWOrderWithoutNoRawat, "accession_number", order.accessionNumber);
        return fail("nw order field1 is nil");
    }
    if (!nw->field2) {
        booking.updateField1("ERROR: NW order has no noorder (field2)");
        logger_.warn(logline::kNWOrderWithoutNoorder, "accession_number", order.accessionNumber);
        return fail("nw order field2 is nil");
    }
    if (!nw->studyCode) {
        booking.updateField1("ERROR: NW order has no study_code");
        logger_.warn(logline::kNWOrderWithoutStudyCode, "accession_number", order.accessionNumber);
        return fail("nw order study_code is nil");
    }
    // Filled by position with three strings, so a swap would compile: field1 is no_rawat, field2
    // is noorder, and the study code is kd_jenis_prw.
    return HISKeys{*nw->field1, *nw->field2, *nw->studyCode};
}

// Cannot fail the attempt. An empty name is treated like a failed lookup, with an error made up
// for the log because a successful result has none to show.
std::string HISOrderWriter::confirmingUser(const Booking& booking) const {
    auto user = staff_.fetchUserKonfirmasi(booking.ctx, booking.accession);
    if (user && !user->empty()) return *user;
    logger_.warn(logline::kUserKonfirmasiNotFetched, "accession_number", booking.order.accessionNumber, "error",
                 user ? Error("empty user name") : user.error());
    return {};
}

// The two reads use different keys: the sample time belongs to the request and is found by
// noorder, the examination by no_rawat and procedure. The caller must hold the exam's lock for the
// answer to stay true until the writes.
Result<HISOrderWriter::HISHolding> HISOrderWriter::readHISHolding(const Booking& booking) {
    const HISKeys& k = booking.keys;
    // Whether a sample time is on the request already.
    auto sample = his_->queryRow(booking.ctx, "SELECT jam_sampel FROM permintaan_radiologi WHERE noorder = ? LIMIT 1",
                                 {k.noorder});
    if (!sample) return fail(wrap("failed to check jam_sampel in permintaan_radiologi", sample.error()));
    HISHolding held;
    // A request that is not found and one with a NULL time both become an empty string, which
    // sampleSet() reads as not set, just like "00:00:00". A value such as "08:15:00" counts as
    // set.
    held.jamSampel = *sample ? (*sample)->text(0).value_or("") : std::string();

    auto existing = his_->queryRow(
        booking.ctx, "SELECT EXISTS(SELECT 1 FROM periksa_radiologi WHERE no_rawat = ? AND kd_jenis_prw = ?)",
        {k.noRawat, k.kdJenisPrw});
    if (!existing) return fail(wrap("checking periksa_radiologi existence", existing.error()));
    // EXISTS yields 1 or 0. No row or no number is taken as 0, which means not recorded.
    held.recorded = *existing && (*existing)->number(0).value_or(0) != 0;
    return held;
}

// Needs no staff codes or tariffs, since the examination row is left as it is. A failed stamp
// fails the attempt here, unlike in finishBooking, because the stamp is the whole work of this
// path and nothing has been written before it.
Result<Handled> HISOrderWriter::stampSampleOnly(Booking& booking, const HISLock& lock, const HISHolding& held) {
    const HISKeys& k = booking.keys;
    logger_.debug(logline::kOrderNeedsSampleTimeOnly, "no_rawat", k.noRawat, "jam_sampel", held.jamSampel,
                  "kd_jenis_prw", k.kdJenisPrw, "accession_number", booking.order.accessionNumber);
    // The clock is read once for both date and time. Two readings around midnight could pair the
    // old date with a time of the new day. The confirmation gets the same values.
    const ZonedTime now = correctedNow();
    const std::string date = hisDate(now);
    const std::string time = hisTime(now);
    // The lock may have gone during the reads since it was taken. Without it another writer could
    // be at work on the same exam, so the attempt ends before its first write.
    if (!lock.held()) return fail(lock.lostError());
    if (auto stamped = stampSample(booking, lock, date, time); !stamped) {
        booking.updateField1("ERROR: Failed to update permintaan_radiologi - " + stamped.error().message());
        return fail(wrap("failed to update permintaan_radiologi", stamped.error()));
    }
    // Comes after the stamp, so a failed stamp leaves the order service unconfirmed. Its own
    // failure does not undo the success reported below.
    confirmOrder(booking, lock, date, time);
    logger_.debug(logline::kSampleTimeWritten, "no_rawat", k.noRawat, "tgl_sampel", date, "jam_sampel", time);
    booking.finalStatus(
        fmt::format("SUCCESS: Updated permintaan_radiologi only - no_rawat={} (periksa already exists)", k.noRawat));
    return Handled::Done;
}

// Tries the lookup first and turns to the cache only if that fails or returns an empty code. A
// success therefore always carries a non-empty code. The method is const yet updates the cache,
// which it reaches through a shared pointer.
Result<std::string> HISOrderWriter::findStaffCode(Booking& booking, const HISStaffCode& code) const {
    TorvalenCache& cache = *cache_;
    auto found = (staff_.*code.fetch)(booking.ctx, booking.accession);
    // Only a non-empty code is remembered. An empty string is how the cache says that it has
    // nothing, so storing one would wipe out a code that later orders could fall back on.
    if (found && !found->empty()) {
        (cache.*code.remember)(*found);
        return found;
    }
    // A lookup that succeeded with an empty code has no error of its own, so one is made for the
    // status text, the log and the returned failure.
    const Error why = found ? Error(fmt::format("empty {}", code.name)) : found.error();
    std::string cached = (cache.*code.last)();
    if (cached.empty()) {
        booking.updateField1(
            fmt::format("ERROR: Failed to fetch {} and no cache available - {}", code.name, why.message()));
        return fail(wrap(fmt::format("failed to fetch {} (required)", code.name), why));
    }
    logger_.warn(code.fallbackMessage, "id", booking.order.id, "accession_number", booking.order.accessionNumber,
                 code.cachedAttribute, cached, "error", why);
    // Kept for finalStatus, which lists these notes in the order of the lookups, NIP before
    // KdDokter.
    booking.cacheNotes.push_back(fmt::format("{}={}(cached)", code.name, cached));
    return cached;
}

// Collects everything the row needs before writing anything, so a failed lookup leaves the HIS
// tables unchanged and the next attempt can start over.
Result<Handled> HISOrderWriter::bookExamination(Booking& booking, const HISLock& lock, const HISHolding& held) {
    // Staff codes: a fresh lookup is remembered; a failed one falls back on
    // the last code any order found, and only fails the attempt when there is
    // none yet.
    auto nip = findStaffCode(booking, kNIP);
    if (!nip) return fail(nip.error());
    auto kdDokter = findStaffCode(booking, kKdDokter);
    if (!kdDokter) return fail(kdDokter.error());

    // The procedure must exist, but its amounts may be NULL: a missing row fails the attempt,
    // while a NULL amount is passed on to the insert.
    auto tarif = fetchJnsPerawatanRadiologi(booking.ctx, booking.keys.kdJenisPrw);
    if (!tarif) {
        booking.updateField1("ERROR: Failed to fetch tarif - " + tarif.error().message());
        return fail(wrap("failed to fetch jns_perawatan_radiologi (required)", tarif.error()));
    }
    // The referring doctor and care class come from the episode's request,
    // whichever of its requests comes first.
    auto request = fetchPermintaanRadiologi(booking.ctx, booking.keys.noRawat);
    if (!request) {
        booking.updateField1("ERROR: Failed to fetch permintaan_radiologi - " + request.error().message());
        return fail(wrap("failed to fetch permintaan_radiologi (required)", request.error()));
    }

    // All gaps are gathered before failing, so the status names them together. A request with a
    // NULL doctor and an empty status gives "[dokter_perujuk status]".
    std::vector<std::string_view> missing;
    if (nip->empty()) missing.push_back("nip");
    if (kdDokter->empty()) missing.push_back("kd_dokter");
    if (blank(request->dokterPerujuk)) missing.push_back("dokter_perujuk");
    if (blank(request->status)) missing.push_back("status");
    // insertExamination dereferences the referring doctor and the status without a check of its
    // own and relies on this return.
    if (!missing.empty()) {
        const std::string names = fmt::format("[{}]", fmt::join(missing, " "));
        booking.updateField1("ERROR: Missing required fields: " + names);
        return fail("missing required fields: " + names);
    }

    // Taken after the lookups, so the time written is close to that of the insert. The same values
    // later become the sample time and the confirmation time.
    const ZonedTime now = correctedNow();
    const Examination exam{*nip, *kdDokter, hisDate(now), hisTime(now)};
    // The lookups above run while the lock is held and may take a while, so it is checked again
    // right before the insert.
    if (!lock.held()) return fail(lock.lostError());
    if (auto inserted = insertExamination(booking, lock, exam, *tarif, *request); !inserted) {
        return fail(inserted.error());
    }
    return finishBooking(booking, lock, held, exam);
}

// Requires a request whose doctor and status are set. The values follow the column list by
// position: 17 are bound and the 18th, status_bayar, is the literal 0. The column biaya receives
// the procedure's total_byr, and id_order the accession number.
Result<void> HISOrderWriter::insertExamination(const Booking& booking, const HISLock& lock, const Examination& exam,
                                               const JnsPerawatanRadiologi& tarif, const PermintaanRadiologi& request) {
    const HISKeys& k = booking.keys;
    // status_bayar 0: not paid yet; the HIS's billing sets it later.
    auto inserted = lock.exec(
        booking.ctx,
        "INSERT INTO periksa_radiologi (no_rawat, nip, kd_jenis_prw, tgl_periksa, jam, dokter_perujuk, bagian_rs, bhp, "
        "tarif_perujuk, tarif_tindakan_dokter, tarif_tindakan_petugas, kso, menejemen, biaya, kd_dokter, status, "
        "id_order, status_bayar) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0)",
        {k.noRawat, exam.nip, k.kdJenisPrw, exam.date, exam.time, *request.dokterPerujuk, amount(tarif.bagianRS),
         amount(tarif.bhp), amount(tarif.tarifPerujuk), amount(tarif.tarifTindakanDokter),
         amount(tarif.tarifTindakanPetugas), amount(tarif.kso), amount(tarif.menejemen), amount(tarif.totalByr),
         exam.kdDokter, *request.status, booking.accession});
    // Failing is enough even if the row was written and only the reply got lost: the next attempt
    // finds it in readHISHolding and does not insert again.
    if (!inserted) {
        booking.updateField1("ERROR: Failed to insert periksa_radiologi - " + inserted.error().message());
        return fail(wrap("inserting periksa_radiologi record", inserted.error()));
    }
    logger_.debug(logline::kExamRecordInserted, "no_rawat", k.noRawat, "kd_jenis_prw", k.kdJenisPrw, "nip", exam.nip,
                  "kd_dokter", exam.kdDokter, "tgl_periksa", exam.date, "jam", exam.time);
    return {};
}

// Returns Done on every path. The examination row exists by now, so an error here would only
// repeat an order whose main work is finished.
Result<Handled> HISOrderWriter::finishBooking(const Booking& booking, const HISLock& lock, const HISHolding& held,
                                              const Examination& exam) {
    const HISKeys& k = booking.keys;
    // `held` was read before the insert but under the same lock. A sample time that was already
    // there is kept, and the confirmation is not written either.
    if (held.sampleSet()) {
        booking.finalStatus(
            fmt::format("SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw={} (jam_sampel already set)",
                        k.noRawat, k.kdJenisPrw));
        return Handled::Done;
    }
    // The examination is booked: a request that cannot be stamped leaves the
    // order synced, with a status that says what is missing.
    if (auto stamped = stampSample(booking, lock, exam.date, exam.time); !stamped) {
        logger_.warn(logline::kSampleTimeNotWritten, "no_rawat", k.noRawat, "error", stamped.error());
        booking.finalStatus("PARTIAL: Inserted periksa_radiologi but failed to update permintaan_radiologi - " +
                            stamped.error().message());
        return Handled::Done;
    }
    // Reached only once the request carries its sample time; the PARTIAL path above leaves the
    // order service unconfirmed.
    confirmOrder(booking, lock, exam.date, exam.time);
    logger_.debug(logline::kSampleTimeWritten, "no_rawat", k.noRawat, "tgl_sampel", exam.date, "jam_sampel", exam.time);
    booking.finalStatus(
        fmt::format("SUCCESS: Synced to Torvalen - no_rawat={}, kd_jenis_prw={}", k.noRawat, k.kdJenisPrw));
    return Handled::Done;
}

// Writes date and time in one statement, for the one request named by noorder. It is jam_sampel
// that readHISHolding looks at later to tell whether this step is done. Callers test for an error
// and do not look at the row count.
Result<std::uint64_t> HISOrderWriter::stampSample(const Booking& booking, const HISLock& lock, const std::string& date,
                                                  const std::string& time) {
    return lock.exec(booking.ctx, "UPDATE permintaan_radiologi SET tgl_sampel = ?, jam_sampel = ? WHERE noorder = ?",
                     {date, time, booking.keys.noorder});
}

// Returns nothing, so callers cannot let their outcome depend on it. The user name may be empty,
// see confirmingUser.
void HISOrderWriter::confirmOrder(const Booking& booking, const HISLock& lock, const std::string& date,
                                  const std::string& time) const {
    const HISKeys& k = booking.keys;
    const std::string confirmedAt = date + " " + time;
    auto updated =
        lock.exec(booking.ctx, "UPDATE order_service_rad SET tgl_konfirmasi = ?, user_konfirmasi = ? WHERE noorder = ?",
                  {confirmedAt, booking.userKonfirmasi, k.noorder});
    if (!updated) {
        logger_.warn(logline::kOrderConfirmationNotWritten, "no_rawat", k.noRawat, "noorder", k.noorder, "error",
                     updated.error());
        return;
    }
    logger_.debug(logline::kOrderConfirmationWritten, "no_rawat", k.noRawat, "noorder", k.noorder, "tgl_konfirmasi",
                  confirmedAt, "user_konfirmasi", booking.userKonfirmasi);
}

// Writes to the middleware database and not to the HIS, so it needs no exam lock. The id must be
// that of the SN order: in an NW order the same column holds the no_rawat that readHISKeys depends
// on.
Result<void> HISOrderWriter::updateExamOrderField1(const Context& ctx, std::int64_t id,
                                                   const std::string& message) const {
    auto db = middleware_.pool();
    if (!db) return fail(wrap("updating field1", db.error()));
    // The schema is formatted into the text because an identifier cannot be a bound parameter. The
    // message and the id are bound, so quotes in an error message do no harm to the statement.
    auto updated =
        (*db)->exec(ctx, fmt::format("UPDATE {}.examOrder SET field1 = $1 WHERE id = $2", middleware_.schema),
                    {message, std::to_string(id)});
    if (!updated) return fail(wrap("updating field1", updated.error()));
    logger_.debug(logline::kOrderField1Updated, "id", id, "message", message);
    return {};
}

// Fails when the episode has no request at all. NULL columns are no error here; they stay empty
// and are reported by the check for missing fields in bookExamination.
Result<PermintaanRadiologi> HISOrderWriter::fetchPermintaanRadiologi(const Context& ctx, const std::string& noRawat) {
    if (!his_) return fail("Torvalen database not initialized");
    auto row = his_->queryRow(ctx, "SELECT dokter_perujuk, status FROM permintaan_radiologi WHERE no_rawat = ? LIMIT 1",
                              {noRawat});
    // Two different outcomes: the outer result says whether the query ran, the inner one whether
    // it found a row.
    if (!row) return fail(row.error());
    if (!*row) return fail(noRowsError());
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
    if (!*row) return fail(noRowsError());
    // Unwraps the result and then the optional row. The reference points into `row` and is valid
    // only as long as that is.
    const mysql::Row& r = **row;
    JnsPerawatanRadiologi tarif;
    tarif.kdJenisPrw = kdJenisPrw;
    // The indexes follow the SELECT list, 0 for bagian_rs up to 7 for total_byr. A column added in
    // the middle shifts all those after it.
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

// The hours are added before date and time are split, so the date moves along: 20:30 on 3 March
// with a correction of 7 becomes 03:30 on 4 March.
ZonedTime HISOrderWriter::correctedNow() const { return shiftedByHours(clock_(), settings_.timeCorrection); }

}  // namespace tavrin::custom
