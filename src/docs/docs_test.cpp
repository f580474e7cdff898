/*
 * Renders API documents through Spec::ReadDoc, parses the text as JSON and checks the result, then
 * tests the registry that finds documents by name. The content tests pin the server's own
 * document: its routes, security and definitions, with exact counts, so an addition to the
 * template needs a matching change here. The substitution tests work on copies of that document.
 * The registry is shared by the whole process, so the registry tests use a name of their own
 * beside "swagger".
 */
#include "docs/docs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace keldra::docs {
namespace {

using nlohmann::json;

// A broken document is reported with its first 400 characters, then parsed without exceptions. The
// result is then a discarded value, for which is_object() is false, so callers can stop on that
// instead of being thrown out.
json ParsedDoc(const Spec& doc) {
  const std::string text = doc.ReadDoc();
  EXPECT_TRUE(json::accept(text)) << text.substr(0, 400);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

TEST(SwaggerDoc, RendersTheServerDocument) {
  const json doc = ParsedDoc(SwaggerInfo());
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["info"]["title"], "Corvane API");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_EQ(doc["info"]["description"],
            "Self-hosted system monitoring dashboard API. Provides CPU, memory, disk, network, "
            "Docker, and sensor metrics with SSE streaming.");
  EXPECT_EQ(doc["host"], "localhost:8080");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  // The server's document sets no schemes, and an empty list must render as [] rather than null.
  EXPECT_EQ(doc["schemes"], json::array());
  EXPECT_EQ(doc["securityDefinitions"]["BearerAuth"],
            json({{"type", "apiKey"}, {"name", "Authorization"}, {"in", "header"}}));
}

// The table has 23 paths and the document must have as many, so a path missing from either side
// fails. The same holds per path: equal method counts plus the presence of each listed method
// leave no room for an extra one. A new route needs a row here and a higher count.
TEST(SwaggerDoc, DescribesEveryRouteOnce) {
  const json doc = ParsedDoc(SwaggerInfo());
  const std::vector<std::pair<std::string, std::vector<std::string>>> routes = {
      {"/metrics", {"get"}},
      {"/auth/login", {"post"}},
      {"/auth/logout", {"post"}},
      {"/auth/refresh", {"post"}},
      {"/auth/register", {"post"}},
      {"/cpu", {"get"}},
      {"/disk", {"get"}},
      {"/docker", {"get"}},
      {"/health", {"get"}},
      {"/hosts", {"get"}},
      {"/hosts/current", {"get"}},
      {"/hosts/register", {"post"}},
      {"/memory", {"get"}},
      {"/metrics/current", {"get"}},
      {"/network", {"get"}},
      {"/sensors", {"get"}},
      {"/setup/complete", {"post"}},
      {"/setup/config", {"get"}},
      {"/setup/status", {"get"}},
      {"/stream", {"get"}},
      {"/users", {"get"}},
      {"/users/me", {"get"}},
      {"/users/{id}", {"delete", "patch"}},
  };
  const json& paths = doc["paths"];
  EXPECT_EQ(paths.size(), 23u);
  for (const auto& [path, methods] : routes) {
    // Indexing a const json with a key it lacks is not allowed, so these presence checks must end
    // the test before the lookups that follow.
    ASSERT_TRUE(paths.contains(path)) << path;
    EXPECT_EQ(paths[path].size(), methods.size()) << path;
    for (const auto& method : methods) {
      ASSERT_TRUE(paths[path].contains(method)) << method << " " << path;
      const json& op = paths[path][method];
      EXPECT_TRUE(op.contains("summary")) << method << " " << path;
      EXPECT_TRUE(op["responses"].contains("200")) << method << " " << path;
    }
  }
  // These two routes answer with a metrics text and an event stream, not with JSON.
  EXPECT_EQ(paths["/metrics"]["get"]["produces"], json::array({"text/plain"}));
  EXPECT_EQ(paths["/stream"]["get"]["produces"], json::array({"text/event-stream"}));
}

// Every protected operation names BearerAuth, and every $ref resolves to a definition.
TEST(SwaggerDoc, SecurityAndReferencesAreConsistent) {
  const json doc = ParsedDoc(SwaggerInfo());
  // The nested braces build the array [{"BearerAuth": []}]: one requirement, with an empty list of
  // scopes.
  const json bearer = json::array({{{"BearerAuth", json::array()}}});
  for (const char* path : {"/cpu", "/users", "/users/me", "/stream", "/hosts/register"}) {
    for (const auto& [method, op] : doc["paths"][path].items()) {
      EXPECT_EQ(op["security"], bearer) << method << " " << path;
    }
  }
  for (const char* path : {"/auth/login", "/auth/register", "/setup/status", "/metrics"}) {
    for (const auto& [method, op] : doc["paths"][path].items()) {
      // An open operation has no security member at all; an empty list would fail here too.
      EXPECT_FALSE(op.contains("security")) << method << " " << path;
    }
  }

  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"/auth/login", "handlers.LoginRequest"},
      {"/auth/logout", "handlers.LogoutRequest"},
      {"/auth/refresh", "handlers.RefreshRequest"},
      {"/auth/register", "handlers.RegisterRequest"},
      {"/setup/complete", "handlers.CompleteSetupRequest"},
  };
  for (const auto& [path, definition] : bodies) {
    const json& params = doc["paths"][path]["post"]["parameters"];
    ASSERT_EQ(params.size(), 1u) << path;
    EXPECT_EQ(params[0]["in"], "body") << path;
    EXPECT_EQ(params[0]["schema"]["$ref"], "#/definitions/" + definition) << path;
  }

  const json& definitions = doc["definitions"];
  // Six are the five request bodies above and handlers.UpdateRoleRequest.
  EXPECT_EQ(definitions.size(), 6u);
  const std::string prefix = "#/definitions/";
  // Operations without parameters yield an empty array, and parameters without a schema, such as
  // plain path values, are skipped. A schema written inline has no $ref, gives an empty string and
  // fails the prefix check. Cutting the prefix off "#/definitions/handlers.LoginRequest" leaves
  // "handlers.LoginRequest", the key to look up.
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      for (const auto& param : op.value("parameters", json::array())) {
        if (!param.contains("schema")) continue;
        const std::string ref = param["schema"].value("$ref", "");
        ASSERT_TRUE(ref.starts_with(prefix)) << method << " " << path;
        EXPECT_TRUE(definitions.contains(ref.substr(prefix.size()))) << ref;
      }
    }
  }
}

TEST(SwaggerDoc, DefinitionsCarryTheirValidationRules) {
  // The member is copied out by value because the parsed document is a temporary that ends with
  // this statement.
  const json definitions = ParsedDoc(SwaggerInfo())["definitions"];
  for (const char* name :
       {"handlers.CompleteSetupRequest", "handlers.LoginRequest", "handlers.RegisterRequest"}) {
    ASSERT_TRUE(definitions.contains(name)) << name;
    const json& def = definitions[name];
    // JSON arrays compare in order, so "email" must come before "password".
    EXPECT_EQ(def["required"], json::array({"email", "password"})) << name;
    EXPECT_EQ(def["properties"]["password"]["minLength"], 8) << name;
  }
  for (const char* name : {"handlers.LogoutRequest", "handlers.RefreshRequest"}) {
    ASSERT_TRUE(definitions.contains(name)) << name;
    EXPECT_TRUE(definitions[name]["properties"].contains("refresh_token")) << name;
  }
  const json& role = definitions["handlers.UpdateRoleRequest"];
  EXPECT_EQ(role["required"], json::array({"role"}));
  EXPECT_EQ(role["properties"]["role"]["enum"], json::array({"ADMIN", "USER"}));
}

TEST(SwaggerDoc, SubstitutesEscapedValues) {
  struct Case {
    std::string description;
    std::vector<std::string> schemes;
  };
  const Case cases[] = {
      {R"(say "hi" to C:\temp)", {}},
      {"line one\nline two\ttabbed", {"https"}},
      // A value that looks like a placeholder is text, not something to substitute again.
      {"{{.Title}} and {{.Host}}", {"http", "https"}},
  };
  for (const auto& c : cases) {
    // Copying leaves the shared document, which the other tests read, untouched.
    Spec custom = SwaggerInfo();
    custom.Description = c.description;
    custom.Schemes = c.schemes;
    const json doc = ParsedDoc(custom);
    ASSERT_TRUE(doc.is_object()) << c.description;
    // Parsing undoes the escaping, so the text must come back exactly as it was set. In the last
    // case a second substitution would turn "{{.Title}}" into "Corvane API".
    EXPECT_EQ(doc["info"]["description"], c.description);
    EXPECT_EQ(doc["schemes"], json(c.schemes));
    EXPECT_EQ(doc["info"]["title"], "Corvane API");
  }
}

// Looks at the raw text, since a parsed value cannot show how it was escaped: the quote gains a
// backslash and the backslash is doubled.
TEST(SwaggerDoc, EscapesTheRawBackslashAndQuote) {
  Spec custom = SwaggerInfo();
  custom.Description = R"(a "b" \c)";
  EXPECT_NE(custom.ReadDoc().find(R"("description": "a \"b\" \\c")"), std::string::npos);
}

TEST(DocsRegistry, SwaggerInfoIsRegisteredUnderItsInstanceName) {
  const Spec& info = SwaggerInfo();
  EXPECT_EQ(info.InfoInstanceName, "swagger");
  // Addresses are compared because the registry hands back the registered object itself, not a
  // copy. Calling RegisterDocs again must leave the same object in place.
  EXPECT_EQ(Lookup("swagger"), &info);
  RegisterDocs();
  EXPECT_EQ(Lookup("swagger"), &info);
}

TEST(DocsRegistry, LooksUpByNameAndReplaces) {
  EXPECT_EQ(Lookup("no-such-document"), nullptr);

  const Spec first{.Title = "first"};
  const Spec second{.Title = "second"};
  Register("registry-test", &first);
  EXPECT_EQ(Lookup("registry-test"), &first);
  Register("registry-test", &second);
  EXPECT_EQ(Lookup("registry-test"), &second);
  // A name must match in full; a shorter prefix of a registered name finds nothing.
  EXPECT_EQ(Lookup("registry-tes"), nullptr);
}

}  // namespace
}  // namespace keldra::docs
