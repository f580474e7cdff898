#include "auth/handlers/routes.h"

#include "api/apperror/apperror.h"

namespace keldra::auth::handlers {

void Register(const http::RouteGroup& api, std::shared_ptr<AuthHandler> auth,
              std::shared_ptr<UsersHandler> users, const api::middleware::Guards& g,
              std::function<void()> on_setup_complete) {
  http::Handler register_handler = http::Bind(auth, &AuthHandler::Register);
  if (on_setup_complete) {
    // Until a setup wizard exists, the first registration completes the set-up.
    register_handler = [register_handler, hook = std::move(on_setup_complete)](
                           http::Request& req, http::Response& resp) {
      register_handler(req, resp);
      // A refused registration attaches its error for the error layer to write later, so the
      // status alone does not tell; only an account really made ends set-up mode.
      if (resp.status == 200 && api::apperror::Errors(req).empty()) hook();
    };
  }
  // The sign-in routes share one limiter: a client's bucket is the same for all of them.
  const http::Middleware& limit = g.limiters.Auth;
  api.POST("/auth/register", register_handler, {g.anyone, limit});
  api.POST("/auth/login", http::Bind(auth, &AuthHandler::Login), {g.anyone, limit});
  api.POST("/auth/refresh", http::Bind(auth, &AuthHandler::Refresh), {g.anyone, limit});
  api.POST("/auth/logout", http::Bind(auth, &AuthHandler::Logout), {g.user});
  api.POST("/auth/local-reset", http::Bind(auth, &AuthHandler::LocalReset), {g.anyone, limit});

  http::RouteGroup group = api.Group("/users", {g.user});
  group.GET("/me", http::Bind(users, &UsersHandler::Me));
  group.POST("/me/password", http::Bind(users, &UsersHandler::ChangeOwnPassword));
  group.GET("", http::Bind(users, &UsersHandler::List), {g.admin});
  group.PATCH("/:id", http::Bind(users, &UsersHandler::UpdateRole), {g.admin});
  group.POST("/:id/reset-password", http::Bind(users, &UsersHandler::ResetUserPassword), {g.admin});
  group.DELETE("/:id", http::Bind(users, &UsersHandler::Delete), {g.admin});
}

}  // namespace keldra::auth::handlers
