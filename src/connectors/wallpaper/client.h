#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/registry/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// The photo search service behind the dashboard wallpaper: one authenticated search, and the
// check of an API key before it is saved.
namespace keldra::connectors::wallpaper {

// The service answered 401 or 403. Carried as the detail of the error.
struct AuthError {
  std::string Status;  // the status line's code and reason
};

struct Photo {
  std::int64_t ID = 0, Width = 0, Height = 0;
  std::string URL;  // the photo's page at the service
  std::string Photographer, PhotographerURL;
  std::string AvgColor;
  std::string Original;  // "src" "original": the full-size image
};

struct SearchResponse {
  std::vector<Photo> Photos;
  std::int64_t TotalResults = 0;
};

class Client final : public registry::KeyProber {
 public:
  // Every trailing "/" of the base is dropped.
  explicit Client(std::string_view base);

  const std::string& Base() const { return base_; }

  // An empty colour searches without one.
  Result<SearchResponse> Search(const Context& ctx, std::string_view key, std::string_view query,
                                std::string_view color, int page, int per_page) const;
  // A refused key is an error that wraps connectors::registry::kErrAuthFailed.
  Status ProbeKey(const Context& ctx, std::string_view key) override;

 private:
  std::string base_;
};

// Form encoding of a query value: blanks as "+", everything but unreserved characters
// percent-encoded.
std::string FormEscape(std::string_view text);

}  // namespace keldra::connectors::wallpaper
