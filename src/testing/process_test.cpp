// A child's sanitizer report fails the test that started it, however the child ended; what a
// child writes otherwise does not.
#include "testing/process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace keldra::testing {
namespace {

// Passes the text in a variable rather than in the script, so its quotes, newlines and percent
// signs need no shell escaping.
ProcessOptions Writing(const std::string& err, const std::string& script) {
  ProcessOptions options;
  options.args = {"-c", script};
  options.env["ERR"] = err;
  return options;
}

TEST(ProcessTest, AChildsSanitizerReportFailsTheTestThatRanIt) {
  struct Case {
    const char* name;
    std::string err;
    const char* shown;  // a line of the report the failure quotes
  };
  // Each quoted line lies before the summary, so a match shows that the report is carried from its
  // beginning and not just its last line. The leak case opens with LeakSanitizer but ends with an
  // AddressSanitizer summary, so start and end markers must be matched independently.
  const Case cases[] = {
      {"memory fault",
       "level=info msg=starting\n"
       "=================================================================\n"
       "==41==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020 at pc 0x55\n"
       "    #0 0x55 in keldra::Foo() src/foo.cpp:3\n"
       "SUMMARY: AddressSanitizer: heap-use-after-free src/foo.cpp:3 in keldra::Foo()\n"
       "==41==ABORTING\n",
       "    #0 0x55 in keldra::Foo() src/foo.cpp:3"},
      {"leak",
       "\n=================================================================\n"
       "==42==ERROR: LeakSanitizer: detected memory leaks\n\n"
       "Direct leak of 8 byte(s) in 1 object(s) allocated from:\n"
       "SUMMARY: AddressSanitizer: 8 byte(s) leaked in 1 allocation(s).\n",
       "Direct leak of 8 byte(s) in 1 object(s) allocated from:"},
      {"undefined behaviour",
       "src/bar.cpp:10:5: runtime error: signed integer overflow: 2147483647 + 1\n"
       "    #0 0x56 in keldra::Bar() src/bar.cpp:10\n"
       "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/bar.cpp:10:5 in\n",
       "src/bar.cpp:10:5: runtime error: signed integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The macro expects exactly one non-fatal failure containing the text and keeps it from
    // failing this test.
    EXPECT_NONFATAL_FAILURE(RunProcess("/bin/sh", Writing(c.err, "printf '%s' \"$ERR\" >&2")),
                            c.shown);
  }
  // A server reports its leaks only as it ends, when the test stops it.
  Process server("/bin/sh", Writing(cases[1].err,
                                    "trap 'printf \"%s\" \"$ERR\" >&2; exit 23' TERM; "
                                    "echo up; while :; do sleep 0.05; done"));
  // The script sets its trap before it echoes, so waiting for "up" ensures that SIGTERM reaches
  // the handler. Sent earlier, the signal would end the shell without a report.
  ASSERT_TRUE(server.WaitForOutput("up", std::chrono::seconds(30)));
  EXPECT_NONFATAL_FAILURE(server.Stop(), "detected memory leaks");
}

TEST(ProcessTest, OtherOutputFailsNothing) {
  // The text has "SUMMARY:" and "runtime error:" but names no sanitizer, so no end marker matches.
  // The exit status of 1 is returned to the caller and is not a failure in itself.
  auto result = RunProcess("/bin/sh", Writing("SUMMARY: 3 hosts, 1 runtime error: none\n",
                                              "printf '%s' \"$ERR\" >&2; exit 1"));
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "SUMMARY: 3 hosts, 1 runtime error: none\n");
}

}  // namespace
}  // namespace keldra::testing
