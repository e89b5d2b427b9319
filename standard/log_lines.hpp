#pragma once

// The log lines of tavrinmiddle: the HIS gateway and the dispatcher.
// Their texts are part of what operators and their log tooling rely on
// (docs/logging.md): a text changes here and nowhere else, and tests
// refer to these names.

namespace tavrin::logline {

// Opening of the line for a failed query of a table's pending ids; the table name and " pending failed" follow.
inline constexpr char kPollQueryFailedPrefix[] = "❌ fallback: query ";
// The poller's work on a waiting exam order failed.
inline constexpr char kPolledOrderFailed[] = "❌ failed to process exam order in fallback";
// The poller's work on a waiting exam location failed.
inline constexpr char kPolledLocationFailed[] = "❌ failed to process exam location in fallback";
// The poller's work on an exam location threw.
inline constexpr char kPolledLocationFaulted[] = "❌ Recovered from panic processing examLocation";
// A poller pass threw outside any row's own guard.
inline constexpr char kPollPassFaulted[] = "❌ Recovered from panic in runFallbackOnce";
// The poller could not connect to the middleware database; it tries again in 10 seconds.
inline constexpr char kPollerConnectionFailed[] =
    "❌ failed to establish initial database connection for fallback poller";
// The poller path threw; it starts again after 5 seconds.
inline constexpr char kPollerFaulted[] = "❌ Recovered from panic in StartFallbackPoller";
inline constexpr char kPollerStarted[] = "ℹ️ fallback poller started";
// The poller ended at the stop.
inline constexpr char kPollerStopped[] = "ℹ️ fallback poller stopped: context done";
// The middleware database is not connected; the pass is skipped and a reconnection requested.
inline constexpr char kPollSkippedNotConnected[] = "⚠️ database not connected, skipping fallback poll";
// The connection manager has no pool at the moment; the pass is skipped.
inline constexpr char kPollSkippedNoPool[] = "⚠️ database pool not available, skipping fallback poll";
// A FHIR or PACS write was not sent because its address is unusable.
inline constexpr char kAPIRequestNotBuilt[] = "❌ Failed to create HTTP request";
// A FHIR or PACS write is about to be sent.
inline constexpr char kAPIRequestStarting[] = "⚙️ Preparing API request";
// An attempt of a FHIR or PACS write got no answer; the next attempt follows a pause.
inline constexpr char kAPIRequestRetrying[] = "⚠️ API request failed, retrying...";
// A FHIR or PACS write was answered with a 2xx status.
inline constexpr char kAPIRequestSucceeded[] = "ℹ️ ✔️ API succeeded";
// The body of a successful FHIR or PACS write's answer.
inline constexpr char kAPIResponseBody[] = "⚙️ API response body";
// A FHIR or PACS write was answered with a status other than 2xx.
inline constexpr char kAPIRequestFailed[] = "❌ API request failed";
// Every attempt of a FHIR or PACS write failed.
inline constexpr char kAPIRequestAttemptsExhausted[] = "❌ API request failed after retries";
// The read of a ServiceRequest was not sent because its address is unusable.
inline constexpr char kServiceRequestGetNotBuilt[] = "❌ Failed to create GET request";
// The read of a ServiceRequest got no answer.
inline constexpr char kServiceRequestGetNotSent[] = "❌ GET request failed";
inline constexpr char kServiceRequestFound[] = "ℹ️ GET ServiceRequest succeeded";
// The body of a ServiceRequest read from the FHIR server.
inline constexpr char kServiceRequestBody[] = "⚙️ ServiceRequest response body";
inline constexpr char kServiceRequestNotFound[] = "ℹ️ ServiceRequest not found";
// The read of a ServiceRequest was answered with neither 200 nor 404.
inline constexpr char kServiceRequestGetUnexpectedStatus[] = "❌ GET ServiceRequest returned unexpected status";
// The Patient search was not sent because its address is unusable.
inline constexpr char kPatientSearchNotBuilt[] = "❌ Failed to create GET request for patient search";
// The Patient search got no answer.
inline constexpr char kPatientSearchNotSent[] = "❌ GET request for patient search failed";
// The Patient search was answered with a status other than 200.
inline constexpr char kPatientSearchUnexpectedStatus[] = "❌ Patient search returned unexpected status";
// The Patient search's answer is not a JSON object.
inline constexpr char kPatientSearchUndecodable[] = "❌ Failed to decode patient search response";
// The body of the Patient search's answer.
inline constexpr char kPatientSearchResponse[] = "⚙️ Patient search response";
// The Patient search returned entries that do not carry the patient id exactly.
inline constexpr char kPatientSearchEntriesIgnored[] = "ℹ️ Ignored patient search entries without the exact identifier";
// The Patient search found a Patient carrying the patient id.
inline constexpr char kPatientFound[] = "ℹ️ Found existing patient";
// The Patient search found no Patient carrying the patient id.
inline constexpr char kPatientNotFound[] = "ℹ️ No patient found with identifier";
// A patient record is about to be posted to the PACS.
inline constexpr char kPACSPostStarting[] = "⚙️ Sending POST to PACS API";
// Claiming an exam location row failed.
inline constexpr char kLocationNotClaimed[] = "❌ Failed to claim exam location for processing";
// An exam location row was not claimed: another worker has it, or it is no longer waiting.
inline constexpr char kLocationTakenElsewhere[] = "⚙️ Exam location already being processed by another thread";
// An exam order's or location's id cannot be a FHIR id; the row fails without a request.
inline constexpr char kFHIRIDRefused[] = "❌ Invalid FHIR id";
// The Location could not be written to the FHIR server; the row fails.
inline constexpr char kLocationNotWritten[] = "❌ PUT to FHIR Location API failed";
// An exam location's data is about to be turned into a Location.
inline constexpr char kLocationSyncStarting[] = "ℹ️ Preparing data for FHIR Location API";
// The Location resource is built and about to be written.
inline constexpr char kLocationPutPrepared[] = "ℹ️ Preparing API request for PUT to FHIR Location API";
// The listener received its own test notification: notifications reach it.
inline constexpr char kListenerCheckPassed[] = "⚙️ ✔️ listener heard its own test notification";
// The listener's own test notification never arrived: new rows wait for the poller.
inline constexpr char kListenerCheckFailed[] =
    "⚠️ the listener does not hear notifications: new rows wait for the 5-second poll";
// A notification arrived while the middleware database was not connected; its row waits for the poller.
inline constexpr char kNotificationSkippedNotConnected[] = "⚠️ database not connected, skipping notification";
// A notification arrived while the connection manager had no pool; its row waits for the poller.
inline constexpr char kNotificationSkippedNoPool[] = "⚠️ database pool not available, skipping notification";
// The work on a notified exam order failed.
inline constexpr char kNotifiedOrderFailed[] = "❌ failed to process exam order";
// The work on a notified exam location threw.
inline constexpr char kNotifiedLocationFaulted[] = "❌ Recovered from panic processing notification";
// The work on a notified exam location failed.
inline constexpr char kNotifiedLocationFailed[] = "❌ failed to process exam location";
// A notification arrived on a LISTEN channel that no table is handled for.
inline constexpr char kNotificationUnrouted[] = "❌ Unknown channel";
// LISTEN took effect on one channel (one line per table).
inline constexpr char kListenerSubscribed[] = "ℹ️ Listening on channel";
// The connection manager replaced its pool; the listener starts again on the new one.
inline constexpr char kListenerRestarting[] = "ℹ️ database connection replaced, restarting listener";
inline constexpr char kNotificationReceived[] = "ℹ️ Got notification";
// The notifier ended at the stop.
inline constexpr char kNotifierStopped[] = "ℹ️ Context done, shutting down notifier";
// The listener waits 5 seconds for the middleware database to be connected again.
inline constexpr char kListenerAwaitsReconnection[] = "⚠️ database not connected, waiting for reconnection";
// The listener waits 5 seconds for the connection manager to have a pool.
inline constexpr char kListenerAwaitsPool[] = "⚠️ database pool not available, waiting";
// The listener's run ended with an error; it starts again after 10 seconds.
inline constexpr char kListenerFailed[] = "❌ notification listener failed";
// The notifier could not connect to the middleware database; it tries again in 10 seconds.
inline constexpr char kNotifierConnectionFailed[] = "❌ failed to establish initial database connection for notifier";
// The notifier path threw; it starts again after 5 seconds.
inline constexpr char kNotifierFaulted[] = "❌ Recovered from panic in StartNotifier";
// The TIME_ZONE setting could not be read or moves the order time out of range; the time is left as it is.
inline constexpr char kTimeZoneUnusable[] = "⚠️ Failed to parse timezone";
// The order time was moved by the TIME_ZONE setting.
inline constexpr char kOrderTimeShifted[] = "⚙️ Applied timezone adjustment to OrderDatetime";
// An exam order has no accession number; it fails.
inline constexpr char kOrderWithoutAccession[] = "❌ AccessionNumber is nil";
// Reading the order's ServiceRequest from the FHIR server failed; the order fails.
inline constexpr char kServiceRequestLookupFailed[] = "❌ GET ServiceRequest failed";
// A new (NW) order's ServiceRequest exists already; nothing is written and the order fails.
inline constexpr char kNewOrderServiceRequestExists[] = "ℹ️ ServiceRequest already exists, skipping creation";
// Synchronising the order's patient failed; the order fails.
inline constexpr char kPatientSyncFailed[] = "❌ Patient operations failed";
// The patient is synchronised; the new order's ServiceRequest is written next.
inline constexpr char kServiceRequestCreationStarting[] = "⚙️ Starting PUT to FHIR ServiceRequest API";
// The ServiceRequest could not be written to the FHIR server; the order fails.
inline constexpr char kServiceRequestNotWritten[] = "❌ PUT to FHIR ServiceRequest API failed";
// A replace (RO) order has no ServiceRequest to change; the order fails.
inline constexpr char kReplaceOrderWithoutServiceRequest[] = "ℹ️ ServiceRequest does not exist, skipping update";
// A cancel (CA) order has no ServiceRequest to revoke; the order fails.
inline constexpr char kCancelOrderWithoutServiceRequest[] = "ℹ️ ServiceRequest does not exist, skipping cancellation";
// The work on an exam order threw outside an order control's own work.
inline constexpr char kOrderProcessingFaulted[] = "❌ Recovered from panic in processExamOrderByID";
// Claiming an exam order row failed.
inline constexpr char kOrderNotClaimed[] = "❌ Failed to claim exam order for processing";
// An exam order row was not claimed: another worker has it, or it is no longer waiting.
inline constexpr char kOrderTakenElsewhere[] = "⚙️ Exam order already being processed by another thread";
// The claimed exam order's row could not be read; it fails or goes back to waiting.
inline constexpr char kClaimedOrderNotFetched[] = "⚙️ Failed to fetch exam order";
// The work on a cancel (CA) order threw; the row fails.
inline constexpr char kCancelOrderFaulted[] = "❌ Recovered from panic in processCancelOrder";
// The work on a new (NW) order threw; the row fails.
inline constexpr char kNewOrderFaulted[] = "❌ Recovered from panic in processNewOrder";
// The work on a replace (RO) order threw; the row fails.
inline constexpr char kReplaceOrderFaulted[] = "❌ Recovered from panic in processReplaceOrder";
// An exam order's order_control is none of NW, RO and CA; the row fails.
inline constexpr char kOrderControlUnknown[] = "❌ Unknown order control";
// The order has no patient name; the Patient is written with a placeholder name.
inline constexpr char kPatientNameMissing[] = "⚠️ PatientName is nil";
// The order has no birth date; the Patient is written with a placeholder date.
inline constexpr char kPatientBirthdayMissing[] = "⚠️ PatientBirthday is nil";
// The patient id is empty or a placeholder; the Patient is not written.
inline constexpr char kPatientIDRefused[] = "❌ Invalid patient ID";
// The patient id is empty or a placeholder; the Patient found under another id is not rewritten.
inline constexpr char kReconciledPatientIDRefused[] = "❌ Invalid patient ID for Mirth";
// The patient id is empty or a placeholder; nothing is posted to the PACS.
inline constexpr char kPACSPatientIDRefused[] = "❌ Invalid patient ID for PACS";
inline constexpr char kPACSPatientNameMissing[] = "⚙️ ⚠️ PatientName is nil for PACS";
inline constexpr char kPACSPatientBirthdayMissing[] = "⚙️ ⚠️ PatientBirthday is nil for PACS";
inline constexpr char kPACSPatientSexMissing[] = "⚙️ ⚠️ PatientSex is nil for PACS";
// The patient id is empty or a placeholder; patient synchronisation fails before any request.
inline constexpr char kPatientSyncIDRefused[] = "❌ Invalid patient ID in handlePatientOperations";
// The Patient search on the FHIR server failed.
inline constexpr char kPatientLookupFailed[] = "❌ Failed to check patient existence";
// A Patient was found under another id; its identifier is rewritten before the Patient is written.
inline constexpr char kPatientReconciling[] = "ℹ️ Reconciling MIRTH patient identifier";
// Rewriting the identifier of the Patient found under another id failed.
inline constexpr char kPatientReconcileFailed[] = "❌ Renaming MIRTH Patient failed";
inline constexpr char kFHIRPatientNotWritten[] = "❌ PUT to FHIR Patient API failed";
inline constexpr char kFHIRPatientWritten[] = "⚙️ FHIR patient upserted";
inline constexpr char kPACSPatientNotWritten[] = "❌ POST to PACS API failed";
inline constexpr char kPACSPatientWritten[] = "⚙️ PACS patient synchronized";
// Patient synchronisation threw; the order fails.
inline constexpr char kPatientSyncFaulted[] = "❌ Recovered from panic in handlePatientOperations";
// The new ServiceRequest's occurrenceDateTime is the order time.
inline constexpr char kOrderTimeUsedAsOccurrence[] = "⚙️ Using OrderDatetime for occurrenceDateTime";
// The order has no order time; the new ServiceRequest is written without an occurrence time.
inline constexpr char kOrderTimeMissing[] = "⚠️ OrderDatetime is nil";
// The new ServiceRequest resource is built and about to be written.
inline constexpr char kServiceRequestPutPrepared[] = "ℹ️ Preparing PUT to FHIR Study API";
// Reading a claimed exam order's row failed or found no row.
inline constexpr char kOrderRowNotRead[] = "⚙️ fetchExamOrder query failed";
// Reading a claimed exam location's row failed or found no row.
inline constexpr char kLocationRowNotRead[] = "❌ fetchExamLocation query failed";
// The outcome of a claimed exam order could not be written.
inline constexpr char kOrderOutcomeNotWritten[] = "❌ updateExamOrderResult failed";
// The outcome of a claimed exam location could not be written.
inline constexpr char kLocationOutcomeNotWritten[] = "❌ updateExamLocationResult failed";
// The claim statement for an exam order failed, or its COMMIT answer was lost.
inline constexpr char kOrderClaimStatementFailed[] = "❌ claimExamOrderForProcessing failed";
inline constexpr char kOrderClaimed[] = "⚙️ ✔️ Successfully claimed exam order for processing";
// The claim statement for an exam location failed, or its COMMIT answer was lost.
inline constexpr char kLocationClaimStatementFailed[] = "❌ claimExamLocationForProcessing failed";
inline constexpr char kLocationClaimed[] = "⚙️ ✔️ Successfully claimed exam location for processing";
// Every request to the gateway, before its credentials are checked.
inline constexpr char kGatewayRequestReceived[] = "ℹ️ incoming request";
// The body of POST /order is not a JSON object; the client gets a 400.
inline constexpr char kOrderPostBodyUnreadable[] = "❌ Failed to parse request body";
// The body of POST /order was read.
inline constexpr char kOrderPostReceived[] = "ℹ️ Received JSON body for POST";
// The POST /order body failed validation; the client gets the validation errors.
inline constexpr char kOrderPostInvalid[] = "⚠️ Order validation failed";
// The POST /order body was turned into the examOrder row to store.
inline constexpr char kOrderPostTransformed[] = "ℹ️ Transformed JSON body for POST";
// The mock order resource could not answer a POST /order.
inline constexpr char kMockOrderPostFailed[] = "❌ Failed to handle mock POST request";
// The order resource's address is unusable; the client gets a 500.
inline constexpr char kOrderPostNotBuilt[] = "❌ Failed to create request";
// POST /order is forwarded to the order resource.
inline constexpr char kOrderPostForwarding[] = "ℹ️ Making POST request";
// The forwarded POST /order got no answer; the client gets a 502.
inline constexpr char kOrderPostNotForwarded[] = "❌ Failed to forward request";
// A forwarded request was answered but its body broke off.
inline constexpr char kUpstreamResponseUnread[] = "❌ Failed to read response body";
// The order resource answered the forwarded POST /order.
inline constexpr char kOrderPostAnswered[] = "ℹ️ Response from POST request";
// GET /order was turned into a query of the order resource.
inline constexpr char kOrderQueryBuilt[] = "ℹ️ Built order query URL";
// The query behind GET /order failed; the client gets a 502.
inline constexpr char kOrderQueryFailed[] = "❌ Failed to fetch order data";
// The order resource answered the query behind GET /order.
inline constexpr char kOrderQueryAnswered[] = "ℹ️ Received order response";
// GET /report was turned into a query of the report resource.
inline constexpr char kReportQueryBuilt[] = "ℹ️ Built report query URL";
// The query behind GET /report failed; the client gets a 502.
inline constexpr char kReportQueryFailed[] = "❌ Failed to fetch report data";
// The report resource answered the query behind GET /report.
inline constexpr char kReportQueryAnswered[] = "ℹ️ Received report response";
// The gateway's order and report resource addresses, at startup.
inline constexpr char kGatewayResourcesConfigured[] = "ℹ️ Resource URLs configured";
inline constexpr char kReportRequestReceived[] = "ℹ️ Incoming request for /report";
inline constexpr char kGatewayStarting[] = "ℹ️ starting API Gateway";
// The gateway stops taking connections and finishes the open requests.
inline constexpr char kGatewayStopping[] = "ℹ️ API Gateway stopping: no new connections, finishing open requests";
inline constexpr char kGatewayStopped[] = "ℹ️ API Gateway stopped";
// A gateway request is forwarded upstream.
inline constexpr char kUpstreamRequestStarting[] = "ℹ️ Making HTTP request";
// A forwarded gateway request got no answer.
inline constexpr char kUpstreamRequestFailed[] = "❌ HTTP request failed";
// The upstream answered a forwarded gateway request.
inline constexpr char kUpstreamResponseReceived[] = "ℹ️ HTTP response received";
// Config.env could not be read at startup; the service exits.
inline constexpr char kEnvFileNotLoaded[] = "failed to load env";
// The configuration is invalid at startup; the service exits.
inline constexpr char kConfigNotLoaded[] = "failed to load config";
inline constexpr char kApplicationStarting[] = "ℹ️ starting application";
// The gateway could not start or stopped with an error; the service exits.
inline constexpr char kGatewayFailed[] = "❌ API Gateway error";

}  // namespace tavrin::logline
