#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/http/server.h"

// A photo search API stand-in on a loopback port (plain HTTP). GET /v1/search answers
// {"photos": [...], "total_results": n} from the lists the test sets per colour and page, checks
// that "Authorization" holds the bare key, and can be told to fail.
namespace keldra::testing {

class FakePexels {
 public:
  enum class Fault {
    kNone,
    kUnauthorized,  // 401
    kRateLimited,   // 429 with a text body
    kHTML,          // 200 with an HTML page
    kDown,          // 502 with an HTML page
  };

  explicit FakePexels(std::string key = "fake-key");
  ~FakePexels();
  FakePexels(const FakePexels&) = delete;
  FakePexels& operator=(const FakePexels&) = delete;

  std::string URL() const;

  // The photos answered for a colour ("" for none) and page; others answer an empty list.
  void SetPhotos(const std::string& color, int page, nlohmann::json photos);
  void SetFault(Fault fault);
  // The request targets seen, oldest first.
  std::vector<std::string> Requests() const;

  // A photo as the service describes one.
  static nlohmann::json Photo(int id, std::string color = "#1A2B3C");

 private:
  void Handle(const http::Request& req, http::Response& resp);

  std::string key_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, int>, nlohmann::json> photos_;
  Fault fault_ = Fault::kNone;
  std::vector<std::string> requests_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace keldra::testing
