#pragma once

#include <chrono>
#include <optional>
#include <string>

// A request's work may depend on a peer that refuses it for load and asks to be tried again
// later (the cluster leader's limit on forwarded writes). The code that meets the refusal notes
// it on the thread that does the request's work; the HTTP layer, which runs a request's whole
// chain on one thread, then answers the caller "too many requests" instead of a server error,
// whichever handler failed.
namespace keldra::overload {

// Notes a refusal on this thread, with the wait the peer asked for (0 when it named none); the
// longer of two waits stands.
void Note(std::chrono::seconds retry_after);
// The refusal noted on this thread since the last call, if any, and forgets it.
std::optional<std::chrono::seconds> Take();

// The same for a peer that did not answer in time, or a leader nobody could name: the request
// did not get through and may be tried again after the wait, which the HTTP layer answers as
// "service unavailable" instead of a server error.
void NoteUnavailable(std::chrono::seconds retry_after);
std::optional<std::chrono::seconds> TakeUnavailable();
// The same with the cause in words, which the caller is shown in place of the general text (this
// node's cluster layer restarting, say); the first cause noted stands. TakeUnavailableReason
// gives it back (empty when none was noted) and forgets it.
void NoteUnavailable(std::chrono::seconds retry_after, std::string reason);
std::string TakeUnavailableReason();

// A write of the request's was committed by the cluster (it is made) but this node could not
// apply it yet (its database does not take it now): the HTTP layer answers that it is made and
// applied here once the database is back, instead of a failure the caller would repeat.
void NoteAppliedLater();
bool TakeAppliedLater();

// This node's own database could not be reached, or took no write (its disk full), with the
// cause in words. A server error that follows is answered "service unavailable" with the wait;
// weighed after everything above, so a write the cluster committed is still answered as made.
struct StoreUnavailable {
  std::chrono::seconds retry_after{0};
  std::string reason;
};
void NoteStoreUnavailable(std::chrono::seconds retry_after, std::string reason);
std::optional<StoreUnavailable> TakeStoreUnavailable();

}  // namespace keldra::overload
