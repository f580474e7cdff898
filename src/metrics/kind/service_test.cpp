/*
 * Runs the generic Service against a fake collector and a fake repository and checks three things:
 * what it hands down, what it returns and what it logs. The fixture joins service, fakes and an
 * in-memory log sink. A call enters through the service, the fakes note the arguments they were
 * given and answer with fixed values or, once their fail flag is set, with a fixed error. The
 * tests then compare the result, the noted arguments and the captured lines. Each test gets a new
 * fixture, so flags, counters and lines do not carry over.
 */
#include "metrics/kind/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace keldra::metrics::kind {
namespace {

// Keeps every written line. Both methods take the same mutex, and Lines hands out a copy, so a
// test can walk its snapshot while later calls append to the sink.
class MemorySink : public log::Sink {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    // The view is copied into an owned string, because the text behind it need not live longer
    // than this call.
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

struct Sample {
  int value = 0;
};
struct Row {
  int value = 0;
};

class FakeCollector : public Collector<Sample> {
 public:
  Result<Sample> Collect(const Context&) override {
    // Counted before the failure check, so failed collections count too.
    ++calls;
    if (fail) return Failf("sensor gone");
    return Sample{next};
  }
  bool fail = false;
  int next = 7;
  int calls = 0;
};

// Each read answers with values of its own: 1 and 2 for the history of all hosts, 3 for one host's
// history, 11 for the latest and 12 for the latest by host. A test can therefore tell from the
// value which method the service reached. Arguments are noted before the failure check, so they
// are known for failed calls as well.
class FakeRepo : public Repository<Sample, Row> {
 public:
  Result<std::vector<Row>> GetHistoricalMetrics(const Context&, double hours) override {
    last_hours = hours;
    if (fail) return Failf("db down");
    return std::vector<Row>{{1}, {2}};
  }
  Result<std::vector<Row>> GetHistoricalMetricsByHost(const Context&, std::uint64_t host,
                                                      double hours) override {
    last_host = host;
    last_hours = hours;
    if (fail) return Failf("db down");
    return std::vector<Row>{{3}};
  }
  Result<Sample> GetLatestMetric(const Context&) override {
    if (fail) return Failf("db down");
    return Sample{11};
  }
  Result<std::optional<Sample>> GetLatestMetricByHost(const Context&, std::uint64_t host) override {
    last_host = host;
    if (fail) return Failf("db down");
    // Host 9 stands for a host without samples: the call succeeds and holds an empty optional,
    // which is different from an error.
    if (host == 9) return std::optional<Sample>();
    return std::optional<Sample>(Sample{12});
  }
  Status SaveCurrentMetric(const Context&, const Sample& s, std::uint64_t host) override {
    last_host = host;
    // Failing before the push keeps `saved` a list of successful stores only.
    if (fail) return Failf("db down");
    saved.push_back(s.value);
    return Ok();
  }
  bool fail = false;
  std::uint64_t last_host = 0;
  double last_hours = 0;
  std::vector<int> saved;
};

class GenericServiceTest : public ::testing::Test {
 protected:
  // Debug is enabled because the tests also look for the lines of successful calls.
  GenericServiceTest() : logger_(log::Options{.level = log::Level::kDebug, .to_stderr = false}) {
    logger_.AddSink(sink_);
  }

  // The lines written, each reduced to level, message and fields.
  std::vector<std::string> Lines() { return sink_->Lines(); }

  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
  log::Logger logger_;
  FakeCollector collector_;
  FakeRepo repo_;
  // Declared after the logger and both fakes, since members are initialised in declaration order
  // and the service is built from them.
  Service<Sample, Row> service_{logger_, "disk", collector_, repo_};
  Context ctx_ = Context::Background();
};

// Matches a part of a line, so whatever stands before or after the wanted text does not matter.
bool HasLine(const std::vector<std::string>& lines, std::string_view want) {
  for (const auto& l : lines) {
    if (l.find(want) != std::string::npos) return true;
  }
  return false;
}

TEST_F(GenericServiceTest, SuccessfulCallsDelegateAndLogOnlyAtDebug) {
  auto s = service_.Collect(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->value, 7);
  ASSERT_TRUE(service_.Save(ctx_, Sample{5}, 3));
  EXPECT_EQ(repo_.saved, std::vector<int>{5});
  EXPECT_EQ(service_.GetLatest(ctx_)->value, 11);
  EXPECT_EQ(service_.GetHistorical(ctx_, 0.5)->size(), 2u);
  // Checked before the by-host call below, which overwrites last_hours with 2. The exact
  // comparison holds because 0.5 has an exact binary form.
  EXPECT_EQ(repo_.last_hours, 0.5);
  EXPECT_EQ(service_.GetHistoricalByHost(ctx_, 4, 2)->at(0).value, 3);
  EXPECT_EQ(repo_.last_host, 4u);

  auto lines = Lines();
  EXPECT_TRUE(HasLine(lines, "Collecting metrics module=disk"));
  EXPECT_TRUE(HasLine(lines, "Saving metrics module=disk host_id=3"));
  EXPECT_TRUE(HasLine(lines, "Metrics saved module=disk host_id=3"));
  // Failure lines carry an error= field, so the absence of that text shows that no failure was
  // logged.
  for (const auto& l : lines) EXPECT_EQ(l.find("error"), std::string::npos) << l;
}

TEST_F(GenericServiceTest, EachFailureIsLoggedOnceWithItsKeysAndReturnedUnchanged) {
  collector_.fail = true;
  repo_.fail = true;
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> call;
    std::string line;  // empty: no line at all
  };
  // Reduces results of different value types to an optional error, so that one table can hold all
  // the calls.
  auto err = [](const auto& r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"Collect", [&] { return err(service_.Collect(ctx_)); },
       "Failed to collect metrics module=disk error=\"sensor gone\""},
      {"Save", [&] { return err(service_.Save(ctx_, Sample{}, 2)); },
       "Failed to save metrics module=disk error=\"db down\" host_id=2"},
      {"GetLatest", [&] { return err(service_.GetLatest(ctx_)); },
       "Failed to get latest metrics module=disk error=\"db down\""},
      {"GetLatestByHost", [&] { return err(service_.GetLatestByHost(ctx_, 2)); }, ""},
      {"GetHistorical", [&] { return err(service_.GetHistorical(ctx_, 1.5)); },
       "Failed to get historical metrics module=disk error=\"db down\" hours=1.5"},
      {"GetHistoricalByHost", [&] { return err(service_.GetHistoricalByHost(ctx_, 2, 1.5)); },
       "Failed to get historical metrics by host module=disk error=\"db down\" host_id=2 "
       "hours=1.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink keeps the lines of earlier cases, so only those from this index on belong to the
    // current call.
    std::size_t before = Lines().size();
    auto e = c.call();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Message() == "db down" || e->Message() == "sensor gone");
    auto lines = Lines();
    std::vector<std::string> errors;
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("error") != std::string::npos) errors.push_back(lines[i]);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      // An ASSERT, because errors[0] is read next and must exist.
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(c.line), std::string::npos) << errors[0];
    }
  }
}

TEST_F(GenericServiceTest, LatestByHostPassesNoneThrough) {
  auto none = service_.GetLatestByHost(ctx_, 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The first dereference opens the Result, the arrow then reaches through the optional to the
  // sample.
  EXPECT_EQ((*service_.GetLatestByHost(ctx_, 1))->value, 12);
}

TEST_F(GenericServiceTest, CollectAndSaveSavesNothingWhenCollectionFails) {
  ASSERT_TRUE(service_.CollectAndSave(ctx_, 6));
  EXPECT_EQ(repo_.saved, std::vector<int>{7});
  EXPECT_EQ(repo_.last_host, 6u);

  collector_.fail = true;
  // Only the collector fails here. The repository would still accept a save, so an unchanged count
  // of one shows that no save was tried.
  auto st = service_.CollectAndSave(ctx_, 6);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "sensor gone");
  EXPECT_EQ(repo_.saved.size(), 1u);
}

// A kind that replaces Collect keeps the generic collect-and-save, as the kinds that answer
// Collect differently also replace CollectAndSave where it matters.
TEST_F(GenericServiceTest, OverridesReplaceOnlyTheirOwnMethod) {
  struct Live : Service<Sample, Row> {
    using Service::Service;
    Result<Sample> GetLatest(const Context& ctx) override { return Collect(ctx); }
  } live(logger_, "memory", collector_, repo_);
  // Called through the base interface, so the test covers virtual dispatch. The override yields
  // the collector's 7 where the generic method would yield the repository's 11, while
  // GetLatestByHost still gives the stored 12.
  KindService<Sample, Row>& any = live;
  EXPECT_EQ(any.GetLatest(ctx_)->value, 7);
  EXPECT_EQ(collector_.calls, 1);
  EXPECT_EQ((*any.GetLatestByHost(ctx_, 1))->value, 12);
}

}  // namespace
}  // namespace keldra::metrics::kind
