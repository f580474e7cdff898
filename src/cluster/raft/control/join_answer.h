#pragma once

#include <string>
#include <string_view>

#include "lib/http/request.h"

namespace keldra::cluster::raft::control {

// Whether a join request asked for its answer as text (Accept names text/plain and not JSON),
// as the one-line join command does: a shell prints the answer as it comes.
bool WantsTextAnswer(const http::Request& req);

// The join endpoint's JSON answer as the shell line prints it: on success which node joined which
// cluster and where to sign in; on a refusal the server's reason (and its detail) as sentences.
// An answer of another shape is given back as it came. Ends with a line break.
std::string JoinAnswerText(int status, std::string_view body);

}  // namespace keldra::cluster::raft::control
