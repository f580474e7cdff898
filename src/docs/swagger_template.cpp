/*
 * Supplies the Swagger 2.0 description of the server's HTTP API as a text template, with one of
 * its placeholders already filled in. The document is a raw string literal fixed at compile time.
 * The first call to the accessor copies it, puts the name of the environment variable that enables
 * the Prometheus export into the /metrics description, and keeps the result for the life of the
 * process. Later calls return a view of that same text. The remaining double-brace fields, such as
 * the title, host and base path, are still in the returned text, so it becomes valid JSON only
 * after a later rendering step fills them.
 */
#include "docs/swagger_template.h"

#include <string>

#include "platform/envvars/names.h"

namespace keldra::docs {
namespace {

// Paths are relative to basePath. Operations that need a signed-in user carry the BearerAuth
// requirement; error responses are documented as {"error": "..."} objects.
constexpr std::string_view kTemplate = R"json({
  "schemes": {{.Schemes}},
  "swagger": "2.0",
  "info": {
    "description": "{{escape .Description}}",
    "title": "{{.Title}}",
    "contact": {},
    "version": "{{.Version}}"
  },
  "host": "{{.Host}}",
  "basePath": "{{.BasePath}}",
  "paths": {
    "/metrics": {
      "get": {
        "description": "HTTP, runtime and system metrics for Prometheus; needs {{.PrometheusSwitch}}.",
        "produces": ["text/plain"],
        "tags": ["prometheus"],
        "summary": "Prometheus metrics",
        "responses": {
          "200": {"description": "OK", "schema": {"type": "string"}},
          "404": {"description": "Prometheus export is disabled"}
        }
      }
    },
    "/auth/login": {
      "post": {
        "description": "Checks the credentials and starts a session: the access and refresh tokens are set as HTTP-only cookies.",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "tags": ["auth"],
        "summary": "Log in",
        "parameters": [
          {
            "description": "Credentials",
            "name": "request",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/handlers.LoginRequest"}
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/auth/logout": {
      "post": {
        "description": "Revokes the given refresh token.",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "tags": ["auth"],
        "summary": "Log out",
        "parameters": [
          {
            "description": "Refresh token to revoke",
            "name": "request",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/handlers.LogoutRequest"}
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/auth/refresh": {
      "post": {
        "description": "Exchanges a valid refresh token (its cookie, or the body's) for new access and refresh token cookies.",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "tags": ["auth"],
        "summary": "Refresh tokens",
        "parameters": [
          {
            "description": "Refresh token",
            "name": "request",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/handlers.RefreshRequest"}
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/auth/register": {
      "post": {
        "description": "Creates a user account.",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "tags": ["auth"],
        "summary": "Register",
        "parameters": [
          {
            "description": "New account",
            "name": "request",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/handlers.RegisterRequest"}
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "403": {
            "description": "Forbidden",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/cpu": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "CPU samples of the selected host over the requested period.",
        "produces": ["application/json"],
        "tags": ["metrics"],
        "summary": "Get CPU metrics",
        "parameters": [
          {
            "type": "number",
            "description": "Hours of history to return",
            "name": "hours",
            "in": "query"
          },
          {
            "type": "integer",
            "description": "Host to read; the current host when omitted",
            "name": "host_id",
            "in": "query"
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/disk": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Disk samples of the selected host over the requested period.",
        "produces": ["application/json"],
        "tags": ["metrics"],
        "summary": "Get disk metrics",
        "parameters": [
          {
            "type": "number",
            "description": "Hours of history to return",
            "name": "hours",
            "in": "query"
          },
          {
            "type": "integer",
            "description": "Host to read; the current host when omitted",
            "name": "host_id",
            "in": "query"
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/docker": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Docker container samples of the selected host over the requested period.",
        "produces": ["application/json"],
        "tags": ["metrics"],
        "summary": "Get Docker container metrics",
        "parameters": [
          {
            "type": "number",
            "description": "Hours of history to return",
            "name": "hours",
            "in": "query"
          },
          {
            "type": "integer",
            "description": "Host to read; the current host when omitted",
            "name": "host_id",
            "in": "query"
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/health": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Reports whether the server and its database are working.",
        "produces": ["application/json"],
        "tags": ["health"],
        "summary": "Health check",
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/hosts": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Returns every host known to this server.",
        "produces": ["application/json"],
        "tags": ["hosts"],
        "summary": "List hosts",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"type": "array", "items": {"type": "object", "additionalProperties": true}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/hosts/current": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Returns the host this server runs on; host is null while this machine has no record (it has no network adapter to be identified by).",
        "produces": ["application/json"],
        "tags": ["hosts"],
        "summary": "Current host",
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "404": {
            "description": "Not Found",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/hosts/register": {
      "post": {
        "security": [{"BearerAuth": []}],
        "description": "Registers the host this server runs on, or updates its record.",
        "produces": ["application/json"],
        "tags": ["hosts"],
        "summary": "Register current host",
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/memory": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Memory samples of the selected host over the requested period.",
        "produces": ["application/json"],
        "tags": ["metrics"],
        "summary": "Get memory metrics",
        "parameters": [
          {
            "type": "number",
            "description": "Hours of history to return",
            "name": "hours",
            "in": "query"
          },
          {
            "type": "integer",
            "description": "Host to read; the current host when omitted",
            "name": "host_id",
            "in": "query"
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/metrics/current": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Returns the latest snapshot of every metric of the selected host.",
        "produces": ["application/json"],
        "tags": ["metrics"],
        "summary": "Current metrics",
        "parameters": [
          {
            "type": "integer",
            "description": "Host to read; the current host when omitted",
            "name": "host_id",
            "in": "query"
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/network": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Network samples of the selected host over the requested period.",
        "produces": ["application/json"],
        "tags": ["metrics"],
        "summary": "Get network metrics",
        "parameters": [
          {
            "type": "number",
            "description": "Hours of history to return",
            "name": "hours",
            "in": "query"
          },
          {
            "type": "integer",
            "description": "Host to read; the current host when omitted",
            "name": "host_id",
            "in": "query"
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/sensors": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Sensor samples of the selected host over the requested period.",
        "produces": ["application/json"],
        "tags": ["metrics"],
        "summary": "Get sensor metrics",
        "parameters": [
          {
            "type": "number",
            "description": "Hours of history to return",
            "name": "hours",
            "in": "query"
          },
          {
            "type": "integer",
            "description": "Host to read; the current host when omitted",
            "name": "host_id",
            "in": "query"
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/setup/complete": {
      "post": {
        "description": "Creates the first administrator and writes the token secrets to .env.",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "tags": ["setup"],
        "summary": "Complete setup",
        "parameters": [
          {
            "description": "First administrator",
            "name": "request",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/handlers.CompleteSetupRequest"}
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "403": {
            "description": "Forbidden",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/setup/config": {
      "get": {
        "description": "The configuration the setup wizard proposes, until setup is complete.",
        "produces": ["application/json"],
        "tags": ["setup"],
        "summary": "Setup configuration",
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "403": {
            "description": "Forbidden",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/setup/status": {
      "get": {
        "description": "Reports whether the first-run setup still has to be completed.",
        "produces": ["application/json"],
        "tags": ["setup"],
        "summary": "Setup status",
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/stream": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Server-sent events carrying each new metrics sample as it is collected.",
        "produces": ["text/event-stream"],
        "tags": ["stream"],
        "summary": "Live metrics stream",
        "responses": {
          "200": {"description": "Event stream", "schema": {"type": "string"}},
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/users": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Returns every user account. Administrators only.",
        "produces": ["application/json"],
        "tags": ["users"],
        "summary": "List users",
        "responses": {
          "200": {
            "description": "OK",
            "schema": {"type": "array", "items": {"type": "object", "additionalProperties": true}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "403": {
            "description": "Forbidden",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/users/me": {
      "get": {
        "security": [{"BearerAuth": []}],
        "description": "Returns the account of the signed-in user.",
        "produces": ["application/json"],
        "tags": ["users"],
        "summary": "Current user",
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "404": {
            "description": "Not Found",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    },
    "/users/{id}": {
      "delete": {
        "security": [{"BearerAuth": []}],
        "description": "Deletes a user account. Administrators only.",
        "produces": ["application/json"],
        "tags": ["users"],
        "summary": "Delete user",
        "parameters": [
          {
            "type": "integer",
            "description": "User ID",
            "name": "id",
            "in": "path",
            "required": true
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "403": {
            "description": "Forbidden",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "404": {
            "description": "Not Found",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      },
      "patch": {
        "security": [{"BearerAuth": []}],
        "description": "Changes the role of a user account. Administrators only.",
        "consumes": ["application/json"],
        "produces": ["application/json"],
        "tags": ["users"],
        "summary": "Change user role",
        "parameters": [
          {
            "type": "integer",
            "description": "User ID",
            "name": "id",
            "in": "path",
            "required": true
          },
          {
            "description": "New role",
            "name": "request",
            "in": "body",
            "required": true,
            "schema": {"$ref": "#/definitions/handlers.UpdateRoleRequest"}
          }
        ],
        "responses": {
          "200": {"description": "OK", "schema": {"type": "object", "additionalProperties": true}},
          "400": {
            "description": "Bad Request",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "401": {
            "description": "Unauthorized",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "403": {
            "description": "Forbidden",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "404": {
            "description": "Not Found",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          },
          "500": {
            "description": "Internal Server Error",
            "schema": {"type": "object", "properties": {"error": {"type": "string"}}}
          }
        }
      }
    }
  },
  "definitions": {
    "handlers.CompleteSetupRequest": {
      "type": "object",
      "required": ["email", "password"],
      "properties": {"email": {"type": "string"}, "password": {"type": "string", "minLength": 8}}
    },
    "handlers.LoginRequest": {
      "type": "object",
      "required": ["email", "password"],
      "properties": {"email": {"type": "string"}, "password": {"type": "string", "minLength": 8}}
    },
    "handlers.LogoutRequest": {
      "type": "object",
      "properties": {"refresh_token": {"type": "string"}}
    },
    "handlers.RefreshRequest": {
      "type": "object",
      "properties": {"refresh_token": {"type": "string"}}
    },
    "handlers.RegisterRequest": {
      "type": "object",
      "required": ["email", "password"],
      "properties": {"email": {"type": "string"}, "password": {"type": "string", "minLength": 8}}
    },
    "handlers.UpdateRoleRequest": {
      "type": "object",
      "required": ["role"],
      "properties": {"role": {"type": "string", "enum": ["ADMIN", "USER"]}}
    }
  },
  "securityDefinitions": {
    "BearerAuth": {"type": "apiKey", "name": "Authorization", "in": "header"}
  }
})json";

// The variable that switches the export on is named by the settings, not here.
constexpr std::string_view kPrometheusSwitch = "{{.PrometheusSwitch}}";

}  // namespace

// Returns a view of the prepared template, not a finished document: {{.Schemes}}, {{escape
// .Description}}, {{.Title}}, {{.Version}}, {{.Host}} and {{.BasePath}} are still in it for the
// caller to render. {{.Schemes}} stands outside quotes, so its replacement must be a complete JSON
// value such as an array, while the others sit inside quoted strings and need text that is valid
// there. The view refers to storage owned by this function, so callers have nothing to free and
// may hold it until static objects are destroyed at exit. Only the first call does any building
// work.
std::string_view SwaggerTemplate() {
  // The lambda is called on the spot, so several statements can build a string that is const from
  // then on. Being a function-local static, it is built on the first call rather than at program
  // start, and the language makes concurrent first callers wait until one of them has finished. If
  // the lambda throws, the variable stays uninitialised and the next call tries again. Static
  // storage is also what keeps the returned view valid: with an ordinary local, the characters
  // would be gone as soon as the function returned.
  static const std::string text = [] {
    // The literal behind kTemplate is read-only, so the edit needs a copy of its own. This copies
    // the whole document, which is acceptable because it happens once per successful
    // initialisation. The parentheses matter: std::string converts from a string_view only
    // explicitly, so writing this with an equals sign would not compile.
    std::string t(kTemplate);
    // Finds the first occurrence only, which is enough because the placeholder appears once in the
    // template, in the description of GET /metrics. A second use elsewhere in the document would
    // be left unreplaced unless this became a loop. The search is for the exact characters, braces
    // and leading dot included, so the spelling in the template and in kPrometheusSwitch must
    // change together. If they differ, find returns npos, and the replace below then throws
    // std::out_of_range instead of quietly serving the raw placeholder.
    const std::size_t at = t.find(kPrometheusSwitch);
    // Swaps the 21 characters of the placeholder for the variable's name and leaves the text on
    // both sides alone, so "needs {{.PrometheusSwitch}}." becomes "needs ", the name and the
    // closing full stop. The lengths need not match, since the string shifts its tail: a
    // 10-character name would make the document 11 characters shorter. The name lands inside a
    // quoted JSON string and is not escaped here, so it must not contain a quote, a backslash or a
    // control character. Taking it from the shared constant keeps the documentation in step when
    // the variable is renamed.
    t.replace(at, kPrometheusSwitch.size(), platform::envvars::kPrometheusEnabled);
    // The local string is moved or constructed directly into the static, so handing it over does
    // not copy the document a second time.
    return t;
  }();
  // Converts the string to a view without copying. The view stays correct because the string is
  // const: nothing can modify it or make it reallocate after initialisation, so every caller sees
  // the same characters at the same address, and concurrent readers need no lock.
  return text;
}

}  // namespace keldra::docs
