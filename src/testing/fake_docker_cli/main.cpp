// A stand-in for the docker command-line program, for tests of code that runs it. A test makes a
// directory with FakeDockerCLI (fake_docker_cli.h): a "docker" script there runs this program
// with the directory first. Every call is appended to calls.jsonl in the directory as one JSON
// line (argv, working directory, KELDRA_IMAGE when set); the answer comes from the first rule of
// scenario.json whose words all appear in the arguments, in order:
//   {"rules": [{"args": ["compose", "up", "db"], "times": 2, "stdout": "...", "stderr": "...",
//               "exit": 1, "sleep_ms": 100, "stdout_bytes": 10485760,
//               "write_last_arg": "..."}]}
// "times" limits how often a rule answers (counted in the directory); without a rule the call
// succeeds with no output.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Matches(const Json& words, const std::vector<std::string>& args) {
  std::size_t at = 0;
  for (const auto& w : words) {
    const std::string want = w.get<std::string>();
    while (at < args.size() && args[at] != want) ++at;
    if (at == args.size()) return false;
    ++at;
  }
  return true;
}

// Takes one use of rule i; false when it has answered `times` times already.
bool TakeUse(const std::string& dir, std::size_t i, long long times) {
  const std::string counter = dir + "/rule-" + std::to_string(i) + ".count";
  long long used = std::atoll(Slurp(counter).c_str());
  if (used >= times) return false;
  std::ofstream(counter, std::ios::trunc) << used + 1;
  return true;
}

void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);

  Json call{{"argv", args}};
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) call["cwd"] = cwd;
  if (const char* image = std::getenv("KELDRA_IMAGE")) call["keldra_image"] = image;
  if (const char* limit = std::getenv("KELDRA_MEMORY_LIMIT")) call["keldra_memory_limit"] = limit;
  const std::string line = call.dump() + "\n";

  // One lock over the log and the rule counters: several calls may run at once.
  int lock = ::open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ::flock(lock, LOCK_EX);
  int log = ::open((dir + "/calls.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  WriteAll(log, line);
  ::close(log);
  Json rule = Json::object();
  const Json scenario = Json::parse(Slurp(dir + "/scenario.json"), nullptr, false);
  if (scenario.is_object() && scenario.contains("rules")) {
    const Json& rules = scenario["rules"];
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (!Matches(rules[i].value("args", Json::array()), args)) continue;
      if (rules[i].contains("times") && !TakeUse(dir, i, rules[i]["times"].get<long long>())) {
        continue;
      }
      rule = rules[i];
      break;
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);

  if (rule.contains("write_last_arg") && !args.empty()) {
    std::ofstream(args.back(), std::ios::trunc) << rule["write_last_arg"].get<std::string>();
  }
  WriteAll(1, rule.value("stdout", ""));
  if (long long n = rule.value("stdout_bytes", 0LL); n > 0) {
    const std::string chunk(65536, 'x');
    for (long long left = n; left > 0; left -= static_cast<long long>(chunk.size())) {
      WriteAll(1, std::string_view(chunk).substr(
                      0, static_cast<std::size_t>(std::min<long long>(left, chunk.size()))));
    }
  }
  WriteAll(2, rule.value("stderr", ""));
  if (long long ms = rule.value("sleep_ms", 0LL); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  return rule.value("exit", 0);
}
