#pragma once

#include <chrono>
#include <memory>

#include "auth/users/service.h"
#include "lib/crypto/bcrypt.h"

namespace keldra::auth::users {

// The costs and waits of the user service. Production uses the defaults; tests shorten them.
struct UserServiceTuning {
  int bcrypt_cost = crypto::kBcryptCost;
  // How long a replicated submit is retried while the cluster has no reachable leader.
  std::chrono::nanoseconds retry_budget = std::chrono::seconds(5);
  std::chrono::nanoseconds retry_interval = std::chrono::milliseconds(200);
};

std::unique_ptr<UserService> NewUserService(UserRepository& users, TokenService* token_service,
                                            invitations::Service& invitations, RaftReplicator* raft,
                                            UserServiceTuning tuning);

}  // namespace keldra::auth::users
