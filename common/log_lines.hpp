#pragma once

// The log lines written by the code both programs share (database connections, claims and
// outcomes, the health listener, the service runner).
// Their texts are part of what operators and their log tooling rely on
// (docs/logging.md): a text changes here and nowhere else, and tests
// refer to these names.

namespace tavrin::logline {

// A single-row claim whose COMMIT answer was lost could not be settled; the settlement is owed.
inline constexpr char kClaimInDoubtUnsettled[] = "❌ claim in doubt not settled, the row may stay claimed until it is";
// A batch claim whose COMMIT answer was lost could not be settled; the settlement is owed.
inline constexpr char kBatchClaimInDoubtUnsettled[] =
    "❌ batch claim in doubt not settled yet, its rows stay claimed until it is";
// A claimed row went back to waiting (given back, or released after a claim in doubt).
inline constexpr char kClaimedRowReleased[] = "ℹ️ claimed row released";
// Settling a claim in doubt found the database on another timeline than the claim; its rows need checking.
inline constexpr char kClaimInDoubtHistoryChanged[] =
    "❌ claim in doubt not settled: the database's history changed since the claim, check its rows";
// A claimed row's outcome was written only after retries on a fresh connection.
inline constexpr char kRowOutcomeWrittenAfterRetry[] = "ℹ️ ✔️ outcome written after retry";
// A claimed row's outcome could not be written; the write is owed and the row stays claimed.
inline constexpr char kRowOutcomeOwed[] = "❌ outcome not written, the row stays claimed until it is";
// The work on a claimed row failed because the middleware database went away; the row goes back to waiting.
inline constexpr char kRowGivenBackDatabaseAway[] =
    "⚠️ the database went away during the work on a claimed row, giving it back";
// The work on a claimed row failed because a peer was unreachable; the row goes back to waiting.
inline constexpr char kRowGivenBackPeerAway[] =
    "⚠️ a peer could not be reached during the work on a claimed row, giving it back";
// Giving a claimed row back failed; it stays claimed until the owed release is done.
inline constexpr char kClaimedRowNotReleased[] = "❌ claimed row not released, it stays claimed until it is";
// The connection manager's first connection to the middleware database is up.
inline constexpr char kDatabaseConnected[] = "ℹ️ ✔️ database connection established successfully";
// The periodic ping of the middleware database failed; a reconnection follows.
inline constexpr char kDatabaseCheckFailed[] = "⚠️ database connection check failed";
inline constexpr char kReconnectionStarting[] = "ℹ️ database disconnection detected, starting reconnection process";
// The reconnection stopped waiting for connections still borrowed from the lost pool.
inline constexpr char kLostPoolStillInUse[] = "⚠️ connections of the lost pool still in use, reconnecting without them";
// The manager was closed between reconnection cycles.
inline constexpr char kReconnectionCancelled[] = "ℹ️ reconnection process cancelled";
inline constexpr char kReconnectionCycleStarting[] = "ℹ️ starting reconnection cycle";
inline constexpr char kReconnectionAttemptStarting[] = "ℹ️ attempting database reconnection";
inline constexpr char kDatabaseReconnected[] = "ℹ️ ✔️ database reconnection successful";
inline constexpr char kReconnectionAttemptFailed[] = "❌ database reconnection attempt failed";
// Every attempt of a reconnection cycle failed; the next cycle starts after a minute.
inline constexpr char kReconnectionCycleFailed[] =
    "ℹ️ all reconnection attempts in cycle failed, waiting 1 minute before next cycle";
// The manager was closed during the pause between reconnection cycles.
inline constexpr char kReconnectionCancelledWhileWaiting[] = "ℹ️ reconnection process cancelled during wait period";
inline constexpr char kReconnectionPoolNotCreated[] = "❌ failed to create database pool during reconnection";
// A reconnection attempt built a pool but its first ping failed.
inline constexpr char kReconnectionPingFailed[] = "❌ database ping failed during reconnection";
inline constexpr char kConnectionManagerClosed[] = "ℹ️ database connection manager closed";
// The server sent a notice on the LISTEN connection, often its last words before it goes away.
inline constexpr char kListenerNoticeReceived[] = "⚠️ notice from the database on the listening connection";
// The listener's own test notification (the delivery check) could not be sent.
inline constexpr char kTestNotificationNotSent[] = "test notification not sent";
// A notification was dropped because its subscription's queue was full; the poller picks the row up.
inline constexpr char kPGNotificationDropped[] = "dropped notification due to full buffer";
// The row journal table lacks the claim_token column; logged once, claims are journaled without it.
inline constexpr char kRowJournalTokenColumnMissing[] =
    "⚠️ row journal has no claim_token column, claims are journaled without it (re-run db/middleware.sql)";
// The row journal table does not exist; logged once, rows are not journaled.
inline constexpr char kRowJournalTableMissing[] =
    "⚠️ row journal table missing, rows are not journaled (re-run db/middleware.sql)";
// A row journal entry could not be written; the row's work goes on.
inline constexpr char kRowJournalNotWritten[] = "⚠️ row journal not written";
// A statement owed from an earlier failure (an outcome, a release, a settlement) was written.
inline constexpr char kOwedWriteDone[] = "ℹ️ ✔️ owed write done";
// At the stop an owed statement still could not be written; its row stays claimed.
inline constexpr char kOwedWriteLeftAtStop[] = "❌ write left undone at the stop, its row stays claimed";
inline constexpr char kHealthServerStarting[] = "ℹ️ starting health server";
// A request handler threw; the client gets a 500.
inline constexpr char kRequestHandlerFaulted[] = "❌ Recovered from panic in request handler";
// The client closed the connection before a request was read whole.
inline constexpr char kRequestCutByClient[] = "⚠️ connection closed by the client in the middle of a request";
// The connection was closed because the client did not send the request in time.
inline constexpr char kSlowClientDisconnected[] = "⚠️ connection closed: client too slow";
// The client disconnected while its request was forwarded; the upstream call was cancelled.
inline constexpr char kClientGoneUpstreamCancelled[] = "ℹ️ client went away, upstream request cancelled";
// The HTTP layer itself refused a malformed or oversized request and closed the connection.
inline constexpr char kRequestRefused[] = "⚠️ request refused";
// A new connection was closed at once because the open-connection cap was reached (at most one line a second).
inline constexpr char kConnectionLimitReached[] = "⚠️ connection refused: too many open connections";
// Accepting a connection failed (out of descriptors and the like); the listener tries again shortly.
inline constexpr char kAcceptFailed[] = "⚠️ accepting a connection failed";
// An I/O loop of the HTTP server threw; the loop runs on.
inline constexpr char kHTTPServerLoopFaulted[] = "❌ Recovered from panic in HTTP server";
// A second SIGINT/SIGTERM arrived during the stop; the process exits at once.
inline constexpr char kSecondStopSignal[] = "⚠️ second stop signal, stopping at once";
// The first SIGINT/SIGTERM: intake stops and the work in hand is finished.
inline constexpr char kStopSignalReceived[] = "ℹ️ stop signal received, finishing the work in hand";
// A part started by the service runner ended by throwing.
inline constexpr char kServicePartFaulted[] = "❌ service part ended by an unexpected fault";
// The stop's drain deadline passed; the work still running is cut and its rows given back.
inline constexpr char kDrainDeadlinePassed[] = "⚠️ drain deadline passed, giving back the work still in hand";
// A watched loop stopped beating; keep-alives to the service manager are withheld.
inline constexpr char kWatchdogLoopStalled[] = "⚠️ watchdog: a loop has stalled, keep-alives withheld";
// Every watched loop beats again; keep-alives to the service manager resume.
inline constexpr char kWatchdogLoopsAlive[] = "ℹ️ watchdog: every loop is alive again, keep-alives resumed";
// The health listener could not start or stopped serving.
inline constexpr char kHealthServerFailed[] = "❌ health server failed";
// The service's parts have ended at the stop.
inline constexpr char kApplicationStopped[] = "ℹ️ application stopped";

}  // namespace tavrin::logline
