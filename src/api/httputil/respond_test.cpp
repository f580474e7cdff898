/*
 * Runs the JSON answer writers over a table of calls and compares status, body and content type
 * with fixed values. Each row holds a lambda that fills a fresh response, so one loop can exercise
 * the different overloads side by side. The rows fall into three groups: member order and
 * presence, escaping and invalid UTF-8, and whole bodies passed as braces or as a sorted object.
 */
#include "api/httputil/respond.h"

#include <functional>

#include <gtest/gtest.h>

namespace keldra::api::httputil {
namespace {

using nlohmann::ordered_json;

// Clients and tests compare error answers as text, so each variant is pinned to the byte.
TEST(RespondTest, ErrorAnswersAreExactBytes) {
  struct Case {
    const char* name;
    // Wrapping the call lets a row pick its own overload and pass a braced list, which has no type
    // of its own to store in a field.
    std::function<void(http::Response&)> write;
    int status;
    // Views string literals, which outlive the table. Rows that spell out bytes use ordinary
    // literals, since a raw literal would keep \xEF as four characters.
    std::string_view body;
  };
  const Case cases[] = {
      {"message only", [](http::Response& r) { WriteError(r, 404, "host not found"); }, 404,
       R"({"error":"host not found"})"},
      {"code before error",
       [](http::Response& r) { WriteError(r, 401, "unauthorized", "Authentication required"); },
       401, R"({"code":"unauthorized","error":"Authentication required"})"},
      {"an empty code is still a member",
       [](http::Response& r) { WriteError(r, 400, "", "no code"); }, 400,
       R"({"code":"","error":"no code"})"},
      {"extra members follow in their own order",
       [](http::Response& r) {
         // With a single string before the extra members, that string becomes the error text and
         // no code member is written. "zeta" stays ahead of "alpha", so the extra must not pass
         // through a key-sorting type.
         WriteErrorWith(r, 409, "mac_conflict", {{"zeta", "m"}, {"alpha", 7}});
       },
       409, R"({"error":"mac_conflict","zeta":"m","alpha":7})"},
      {"extra of another type",
       [](http::Response& r) {
         WriteErrorWith(r, 500, "daemon gone", {{"docker_available", false}});
       },
       500, R"({"error":"daemon gone","docker_available":false})"},
      {"code, error, then extra",
       [](http::Response& r) {
         WriteErrorWith(r, 400, "validation_error", "Invalid request data",
                        {{"detail", "email: required"}});
       },
       400,
       R"({"code":"validation_error","error":"Invalid request data","detail":"email: required"})"},
      {"an empty extra adds nothing",
       [](http::Response& r) {
         WriteErrorWith(r, 403, "forbidden", "Insufficient role", ordered_json::object());
       },
       403, R"({"code":"forbidden","error":"Insufficient role"})"},
      {"text that needs escaping",
       [](http::Response& r) { WriteError(r, 500, "a \"quoted\"\nline\\"); }, 500,
       R"({"error":"a \"quoted\"\nline\\"})"},
      {"valid UTF-8 stays as it is",
       [](http::Response& r) { WriteError(r, 401, "changed \u2014 sign in again"); }, 401,
       "{\"error\":\"changed \u2014 sign in again\"}"},
      {"bad bytes in the message are replaced",
       [](http::Response& r) { WriteError(r, 500, "bad \xff byte"); }, 500,
       "{\"error\":\"bad \xEF\xBF\xBD byte\"}"},
      {"bad bytes in the code are replaced",
       [](http::Response& r) { WriteError(r, 400, "c\xc3", "m"); }, 400,
       "{\"code\":\"c\xEF\xBF\xBD\",\"error\":\"m\"}"},
      {"bad bytes in an extra member are replaced",
       [](http::Response& r) {
         // 0xfe can't occur in UTF-8, so this one byte becomes the three bytes EF BF BD, the
         // replacement character U+FFFD.
         WriteErrorWith(r, 400, "c", "m", {{"detail", "d\xfe"}});
       },
       400, "{\"code\":\"c\",\"error\":\"m\",\"detail\":\"d\xEF\xBF\xBD\"}"},
      {"a braced body keeps its order",
       [](http::Response& r) {
         // The nested braces become objects because each inner list is a pair starting with a
         // string. Order is kept at the inner level too.
         WriteJSON(r, 200, {{"data", {{"zeta", 1}, {"alpha", "x\xff"}}}});
       },
       200, "{\"data\":{\"zeta\":1,\"alpha\":\"x\xEF\xBF\xBD\"}}"},
      {"a sorted body is written in key order",
       [](http::Response& r) {
         // nlohmann::json sorts its keys, so "alpha" comes out first although "zeta" was given
         // first.
         WriteJSON(r, 201, nlohmann::json{{"zeta", "n\xc3"}, {"alpha", true}});
       },
       201, "{\"alpha\":true,\"zeta\":\"n\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    http::Response resp;
    // The library's default dump throws on invalid UTF-8, which the bad-byte rows would trigger. A
    // throw here ends the test, while the checks below let later rows run.
    ASSERT_NO_THROW(c.write(resp)) << c.name;
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_EQ(resp.body, c.body) << c.name;
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.name;
  }
}

}  // namespace
}  // namespace keldra::api::httputil
