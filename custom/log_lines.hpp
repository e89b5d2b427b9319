#pragma once

// The log lines of tavrinmiddle-custom: the sync loop and its customer connectors.
// Their texts are part of what operators and their log tooling rely on
// (docs/logging.md): a text changes here and nowhere else, and tests
// refer to these names.

namespace tavrin::logline {

// The HIS database address carried parameters the connection does not use.
inline constexpr char kHISParametersIgnored[] = "⚙️ DB_TORVALEN parameters accepted without effect";
// The HIS order writer skipped an order whose order_control is not SN.
inline constexpr char kOrderSkippedNotSN[] = "⚙️ skipping order - order_control is not 'SN'";
// The status text of an order's sync (examOrder.field1) could not be written.
inline constexpr char kOrderField1NotUpdated[] = "⚠️ failed to update field1";
inline constexpr char kSNOrderWithoutAccession[] = "⚠️ SN order has no accession_number";
// A connector's first batch of attempts failed; it pauses 5 seconds before the second batch.
inline constexpr char kFirstAttemptBatchFailed[] = "ℹ️ ⚠️ first batch failed, waiting 5 seconds before retry";
// A connector delivered the row on an attempt after the first.
inline constexpr char kSyncSucceededAfterRetry[] = "ℹ️ ✔️ sync succeeded after retry";
// One attempt of a connector to deliver a row failed.
inline constexpr char kSyncAttemptFailed[] = "⚠️ sync attempt failed";
// Every attempt of a connector to deliver a row failed.
inline constexpr char kSyncAttemptsExhausted[] = "❌ sync failed after all retries";
// The NW order that holds the HIS keys of an accession number could not be read.
inline constexpr char kNWOrderNotFetched[] = "⚠️ failed to fetch NW order for accession_number";
inline constexpr char kNWOrderWithoutNoRawat[] = "⚠️ NW order has no field1 (no_rawat)";
inline constexpr char kNWOrderWithoutNoorder[] = "⚠️ NW order has no field2 (noorder)";
inline constexpr char kNWOrderWithoutStudyCode[] = "⚠️ NW order has no study_code";
// The confirming user's name could not be found; the confirmation is written with an empty one.
inline constexpr char kUserKonfirmasiNotFetched[] = "⚠️ failed to fetch UserKonfirmasi, will use empty string";
// The confirmation time and user could not be written to order_service_rad.
inline constexpr char kOrderConfirmationNotWritten[] =
    "⚠️ failed to update order_service_rad with tgl_konfirmasi and user_konfirmasi";
// The confirmation time and user were written to order_service_rad.
inline constexpr char kOrderConfirmationWritten[] =
    "⚙️ updated order_service_rad with tgl_konfirmasi and user_konfirmasi";
// The HIS has both the exam record and the sample time of the order; nothing is written.
inline constexpr char kOrderAlreadyInHIS[] = "ℹ️ skipping order - jam_sampel and periksa_radiologi already exist";
// The HIS has the exam record but no sample time: only permintaan_radiologi is stamped.
inline constexpr char kOrderNeedsSampleTimeOnly[] =
    "⚙️ periksa_radiologi exists, jam_sampel empty, will only update permintaan_radiologi";
// The sample date and time were written to permintaan_radiologi.
inline constexpr char kSampleTimeWritten[] = "⚙️ updated permintaan_radiologi with tgl_sampel and jam_sampel";
// The HIS has the sample time but no exam record: periksa_radiologi is inserted only.
inline constexpr char kOrderNeedsExamRecordOnly[] =
    "⚙️ periksa_radiologi not found, jam_sampel exists, will insert only";
// The HIS has neither: periksa_radiologi is inserted and permintaan_radiologi stamped.
inline constexpr char kOrderNeedsExamRecordAndSample[] =
    "⚙️ periksa_radiologi not found, jam_sampel empty, will insert and update permintaan_radiologi";
// The NIP lookup failed and the last NIP any order found is used instead.
inline constexpr char kCachedNIPUsed[] = "⚠️ using cached NIP as fallback";
// The KdDokter lookup failed and the last KdDokter any order found is used instead.
inline constexpr char kCachedKdDokterUsed[] = "⚠️ using cached KdDokter as fallback";
// The order's exam record was inserted into periksa_radiologi.
inline constexpr char kExamRecordInserted[] = "⚙️ inserted periksa_radiologi record";
// The exam record is in the HIS but the sample time could not be written; the order counts as synced.
inline constexpr char kSampleTimeNotWritten[] =
    "⚠️ failed to update permintaan_radiologi with tgl_sampel and jam_sampel";
// The status text of an order's sync was written to examOrder.field1.
inline constexpr char kOrderField1Updated[] = "⚙️ updated examOrder field1";
// The HIS report writer skipped a report that is not confirmed (report_status other than C).
inline constexpr char kReportSkippedNotConfirmed[] = "⚙️ skipping report - report_status is not 'C'";
inline constexpr char kNWOrderWithoutRawatOrStudyCode[] = "⚠️ NW order has no field1 (no_rawat) or study_code";
// The HIS connection broke while the report's result was stored; the step is done once more.
inline constexpr char kHISReportStoreRepeated[] = "ℹ️ HIS connection lost, storing the report again";
// The report is stored but its result time could not be written to permintaan_radiologi.
inline constexpr char kResultTimeNotWritten[] = "⚠️ failed to update permintaan_radiologi";
// The report's result time was written to permintaan_radiologi.
inline constexpr char kResultTimeWritten[] = "⚙️ updated permintaan_radiologi";
// The report's row in hasil_radiologi existed and was updated.
inline constexpr char kHISResultUpdated[] = "⚙️ updated existing record";
// The report's row was inserted into hasil_radiologi.
inline constexpr char kHISResultInserted[] = "⚙️ inserted new record";
// The idle HIS connection was found closed by the server; a new one is opened.
inline constexpr char kHISConnectionReplaced[] = "⚙️ HIS connection closed by the server, opening a new one";
// A HIS statement whose connection was lost before it could take effect was run again.
inline constexpr char kHISStatementRepeated[] = "ℹ️ HIS statement repeated on a fresh connection";
// The placeholder API connector was set up.
inline constexpr char kAPIPlaceholderReady[] = "ℹ️ initialized API client";
// The placeholder API connector took a report (nothing is sent).
inline constexpr char kAPIPlaceholderCalled[] = "ℹ️ API call (placeholder)";
// The placeholder file connector was set up.
inline constexpr char kFilePlaceholderReady[] = "ℹ️ initialized file writer";
// The placeholder file connector took a report (nothing is written).
inline constexpr char kFilePlaceholderWritten[] = "ℹ️ file write (placeholder)";
inline constexpr char kNIPFoundInDatabase[] = "⚙️ found NIP from database";
inline constexpr char kKdDokterFoundInDatabase[] = "⚙️ found KdDokter from database";
// The confirming user's name was read from the middleware database.
inline constexpr char kUserNameFoundInDatabase[] = "⚙️ found user name from database";
// The exam's Procedure is fetched to find its operator (for the NIP).
inline constexpr char kFHIRProcedureRequested[] = "⚙️ fetching FHIR procedure";
// The exam's Procedure named its operator (for the NIP).
inline constexpr char kOperatorPractitionerFound[] = "⚙️ found operator practitioner";
// A Practitioner is fetched for its staff code (NIP or KdDokter).
inline constexpr char kFHIRPractitionerRequested[] = "⚙️ fetching FHIR practitioner";
inline constexpr char kNIPFoundInFHIR[] = "⚙️ found NIP from FHIR";
// The exam's DiagnosticReport is fetched to find its performer (for the KdDokter).
inline constexpr char kFHIRDiagnosticReportRequested[] = "⚙️ fetching FHIR diagnostic report";
// The exam's DiagnosticReport named its performer (for the KdDokter).
inline constexpr char kPerformerPractitionerFound[] = "⚙️ found performer practitioner";
inline constexpr char kKdDokterFoundInFHIR[] = "⚙️ found KdDokter from FHIR";
// The exam's Procedure is fetched to find its operator (for the confirming user).
inline constexpr char kFHIRProcedureRequestedForUser[] = "⚙️ fetching FHIR procedure for user name";
// The exam's Procedure named its operator (for the confirming user).
inline constexpr char kOperatorFoundForUser[] = "⚙️ found operator practitioner for user name";
// The operator's Practitioner is fetched for the confirming user's name.
inline constexpr char kFHIRPractitionerRequestedForUser[] = "⚙️ fetching FHIR practitioner for user name";
// The confirming user's name was read from the operator's Practitioner.
inline constexpr char kUserNameFoundInFHIR[] = "⚙️ found user name from FHIR";
// The verification service accepted a report's verification.
inline constexpr char kReportVerified[] = "ℹ️ ✔️ successfully verified report with Ravelo";
// The report's performer (the doctor id sent for verification) was read from the middleware database.
inline constexpr char kDoctorIDFound[] = "⚙️ found doctor_id from database";
inline constexpr char kCustomerSyncsInitialized[] = "ℹ️ initialized customer syncs";
// One line per enabled customer sync, at startup.
inline constexpr char kCustomerSyncEnabled[] = "ℹ️ customer sync enabled";
// Report sync is switched on but no enabled customer sync takes reports; they are left waiting.
inline constexpr char kReportsWithoutHandler[] = "⚠️ no handler takes exam reports, leaving them waiting";
// Order sync is switched on but no enabled customer sync takes orders; they are left waiting.
inline constexpr char kOrdersWithoutHandler[] = "⚠️ no handler takes exam orders, leaving them waiting";
inline constexpr char kSyncServiceStarting[] = "ℹ️ starting sync service";
// The sync service could not connect to the middleware database at startup; it exits.
inline constexpr char kInitialConnectionFailed[] = "❌ failed to establish initial database connection";
// The sync service could not set up its customer syncs at startup; it exits.
inline constexpr char kSyncManagerNotBuilt[] = "❌ failed to initialize sync manager";
// The sync loop ended with an error other than the stop; the service exits.
inline constexpr char kSyncLoopFailed[] = "❌ sync loop exited with error";
// The sync loop ended by itself without an error.
inline constexpr char kApplicationExitedCleanly[] = "ℹ️ application exited cleanly";
// Neither report nor order sync is switched on; the service idles until the stop.
inline constexpr char kNoSyncJobsEnabled[] = "ℹ️ no sync jobs enabled - waiting for shutdown signal";
// The outcome of a claimed exam report could not be written to its result column.
inline constexpr char kReportResultNotWritten[] = "❌ failed to update exam report result";
inline constexpr char kReportResultWritten[] = "⚙️ updated exam report result";
// A report was synced but writing its synced result failed.
inline constexpr char kReportSyncedResultNotWritten[] = "⚠️ failed to update exam report result";
inline constexpr char kReportSynced[] = "ℹ️ ✔️ successfully synced data";
// The outcome of a claimed exam order could not be written to its result column.
inline constexpr char kOrderResultNotWritten[] = "❌ failed to update exam order result";
inline constexpr char kOrderResultWritten[] = "⚙️ updated exam order result";
// An order was synced but writing its synced result failed.
inline constexpr char kOrderSyncedResultNotWritten[] = "⚠️ failed to update exam order result";
inline constexpr char kOrderSynced[] = "ℹ️ ✔️ successfully synced order data";
// A connector skipped the row; its result is left as it is.
inline constexpr char kRowSkippedByConnector[] = "⚙️ skipped processing - no result update";
// A report-only customer sync was offered an exam order.
inline constexpr char kOrderIgnoredByReportSync[] = "⚙️ ProcessExamOrder not implemented for this sync type";
// A claimed report is handed to one customer sync.
inline constexpr char kReportOfferedToCustomerSync[] = "⚙️ processing report for customer";
// A customer sync failed to deliver a claimed report.
inline constexpr char kReportCustomerSyncFailed[] = "❌ customer sync failed";
// A claimed order is handed to one customer sync.
inline constexpr char kOrderOfferedToCustomerSync[] = "⚙️ processing order for customer";
// A customer sync failed to deliver a claimed order.
inline constexpr char kOrderCustomerSyncFailed[] = "❌ customer sync failed for order";
// A customer sync threw while handling a row; the row is marked failed.
inline constexpr char kCustomerSyncFaulted[] = "❌ Recovered from panic in customer sync";
inline constexpr char kSyncLoopStarting[] = "ℹ️ starting sync loop";
// The sync loop ended at the stop.
inline constexpr char kSyncLoopStopped[] = "ℹ️ sync loop stopped";
// A sync cycle threw; the loop goes on with the next tick.
inline constexpr char kSyncCycleFaulted[] = "❌ Recovered from panic in RunSyncCycle";
// The middleware database is not connected; the cycle is skipped and a reconnection requested.
inline constexpr char kSyncCycleSkippedNotConnected[] = "⚠️ database not connected, skipping sync cycle";
// Claiming the cycle's batch of waiting exam reports failed.
inline constexpr char kReportBatchNotClaimed[] = "❌ failed to process exam reports";
// Claiming the cycle's batch of waiting exam orders failed.
inline constexpr char kOrderBatchNotClaimed[] = "❌ failed to process exam orders";
inline constexpr char kNoReportsWaiting[] = "⚙️ no exam reports to process";
// A batch of exam reports was claimed; their work begins.
inline constexpr char kReportBatchStarting[] = "ℹ️ processing exam reports";
inline constexpr char kNoOrdersWaiting[] = "⚙️ no exam orders to process";
// A batch of exam orders was claimed; their work begins.
inline constexpr char kOrderBatchStarting[] = "ℹ️ processing exam orders";
// A claimed exam report row could not be read; it is marked failed.
inline constexpr char kClaimedReportUnreadable[] = "❌ failed to read claimed exam report";
// A claimed exam report row was read (one line per row of the batch).
inline constexpr char kClaimedReportRead[] = "⚙️ fetched exam report";
// A claimed exam order row could not be read; it is marked failed.
inline constexpr char kClaimedOrderUnreadable[] = "❌ failed to read claimed exam order";
// A claimed exam order row was read (one line per row of the batch).
inline constexpr char kClaimedOrderRead[] = "⚙️ fetched exam order";

}  // namespace tavrin::logline
