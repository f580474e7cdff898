/*
 * Answers a photo search from lists kept per colour and page. Handle records the request, then
 * plays the fault in force, then checks path and key, and only then looks up the photos. Setters
 * and Handle share mu_, so a change applies from the next request that takes it.
 */
#include "testing/fake_pexels.h"

#include <chrono>

#include "testing/fake_proxmox.h"

namespace keldra::testing {

FakePexels::FakePexels(std::string key) : key_(std::move(key)) {
  server_ =
      ServeLoopback([this](http::Request& req, http::Response& resp) { Handle(req, resp); }, 2);
}

FakePexels::~FakePexels() { (void)server_->Shutdown(std::chrono::seconds(5)); }

std::string FakePexels::URL() const {
  return "http://127.0.0.1:" + std::to_string(server_->Port());
}

void FakePexels::SetPhotos(const std::string& color, int page, nlohmann::json photos) {
  std::lock_guard lock(mu_);
  photos_[{color, page}] = std::move(photos);
}

void FakePexels::SetFault(Fault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}

std::vector<std::string> FakePexels::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The texts derive from the id: 7 gives "Photographer 7" and addresses containing 7, so photos
// with different ids stay distinguishable. Width and height are the same for all of them.
nlohmann::json FakePexels::Photo(int id, std::string color) {
  std::string n = std::to_string(id);
  return {{"id", id},
          {"width", 6000},
          {"height", 4000},
          {"url", "https://photos.example/photo/" + n + "/"},
          {"photographer", "Photographer " + n},
          {"photographer_url", "https://photos.example/@p" + n},
          {"avg_color", color},
          {"src", {{"original", "https://images.example/photos/" + n + "/original.jpeg"}}}};
}

void FakePexels::Handle(const http::Request& req, http::Response& resp) {
  // Held for the whole call, so requests are answered one at a time although the server has two
  // workers.
  std::lock_guard lock(mu_);
  requests_.push_back(req.target);
  switch (fault_) {
    case Fault::kNone:
      break;
    case Fault::kUnauthorized:
      return resp.SetJSON(401, R"({"error":"Unauthorized"})");
    case Fault::kRateLimited:
      // The blanks around the text reach the client, which has to trim them if it shows the
      // message.
      return resp.SetText(429, "  Too many requests, slow down.  ");
    case Fault::kHTML:
      return resp.SetText(200, "<html><body>maintenance</body></html>", "text/html");
    case Fault::kDown:
      return resp.SetText(502, "<html><body>" + std::string(1000, 'x') + "</body></html>",
                          "text/html");
  }
  if (req.path != "/v1/search") return resp.SetText(404, "not found");
  if (req.headers.Get("Authorization") != key_) {
    return resp.SetJSON(401, R"({"error":"Unauthorized"})");
  }
  std::string color = std::string(req.QueryOr("color"));
  // A missing page counts as 1; text that is not a number becomes 0 through atoi.
  int page = std::atoi(req.QueryOr("page", "1").c_str());
  nlohmann::json photos = nlohmann::json::array();
  if (auto it = photos_.find({color, page}); it != photos_.end()) photos = it->second;
  // per_page is only echoed and does not shorten the list. total_results counts this page alone:
  // with three photos on page 1 and two on page 2, page 2 reports 2.
  resp.SetJSON(200, nlohmann::json{{"page", page},
                                   {"per_page", std::atoi(req.QueryOr("per_page").c_str())},
                                   {"photos", photos},
                                   {"total_results", photos.size()}}
                        .dump());
}

}  // namespace keldra::testing
