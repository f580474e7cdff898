#include "docs/docs.h"

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "docs/swagger_template.h"
#include "lib/record/json_text.h"

namespace keldra::docs {
namespace {

// A JSON string literal's content, without the quotes. Invalid UTF-8 is replaced rather than
// thrown on: the document must always render.
std::string EscapeJson(const std::string& text) {
  const std::string quoted = record::DumpLenient(nlohmann::json(text));
  return quoted.substr(1, quoted.size() - 2);
}

std::string SchemesJson(const std::vector<std::string>& schemes) {
  return record::DumpLenient(nlohmann::json(schemes));
}

struct Registry {
  std::mutex mu;
  std::map<std::string, const Spec*, std::less<>> docs;
};

// Function-local so that registrations made from other translation units' initialisers find it
// constructed.
Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Also register at load time, for code that looks the document up without calling anything in
// this package first; SwaggerInfo and RegisterDocs cover the case where this is not run.
[[maybe_unused]] const bool kRegisteredAtLoad = (RegisterDocs(), true);

}  // namespace

std::string Spec::ReadDoc() const {
  // Values are JSON-escaped even where the template only asks for plain substitution, so that a
  // host or title with a quote in it cannot break the document.
  const std::pair<std::string_view, std::string> values[] = {
      {"{{.Schemes}}", SchemesJson(Schemes)}, {"{{escape .Description}}", EscapeJson(Description)},
      {"{{.Title}}", EscapeJson(Title)},      {"{{.Version}}", EscapeJson(Version)},
      {"{{.Host}}", EscapeJson(Host)},        {"{{.BasePath}}", EscapeJson(BasePath)},
  };

  // One pass over the template, so that text inside a substituted value is never taken for a
  // placeholder.
  std::string out;
  out.reserve(SwaggerTemplate.size() + Description.size());
  std::string_view rest = SwaggerTemplate;
  while (!rest.empty()) {
    const auto open = rest.find("{{");
    if (open == std::string_view::npos) {
      out.append(rest);
      break;
    }
    out.append(rest.substr(0, open));
    rest.remove_prefix(open);
    bool replaced = false;
    for (const auto& [placeholder, value] : values) {
      if (rest.starts_with(placeholder)) {
        out.append(value);
        rest.remove_prefix(placeholder.size());
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.append(rest.substr(0, 2));
      rest.remove_prefix(2);
    }
  }
  return out;
}

void Register(std::string name, const Spec* doc) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  registry.docs.insert_or_assign(std::move(name), doc);
}

const Spec* Lookup(std::string_view name) {
  auto& registry = TheRegistry();
  std::lock_guard lock(registry.mu);
  const auto it = registry.docs.find(name);
  return it == registry.docs.end() ? nullptr : it->second;
}

const Spec& SwaggerInfo() {
  static const Spec doc = [] {
    Spec s;
    s.Version = "1.0";
    s.Host = "localhost:8080";
    s.BasePath = "/api/v1";
    s.Title = "Corvane API";
    s.Description =
        "Self-hosted system monitoring dashboard API. Provides CPU, memory, disk, network, "
        "Docker, and sensor metrics with SSE streaming.";
    s.InfoInstanceName = "swagger";
    s.SwaggerTemplate = std::string(docs::SwaggerTemplate());
    return s;
  }();
  static const bool registered = (Register(doc.InfoInstanceName, &doc), true);
  (void)registered;
  return doc;
}

void RegisterDocs() { SwaggerInfo(); }

}  // namespace keldra::docs
