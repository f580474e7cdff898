#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldra::docs {

// An API document: the template of an OpenAPI 2.0 (Swagger) JSON text and the values that fill
// its {{...}} placeholders.
struct Spec {
  std::string Version;
  std::string Host;
  std::string BasePath;
  std::vector<std::string> Schemes;
  std::string Title;
  std::string Description;
  std::string InfoInstanceName;
  std::string SwaggerTemplate;

  // The template with {{.Schemes}} replaced by a JSON array of the schemes and {{.Title}},
  // {{.Version}}, {{.Host}}, {{.BasePath}} and {{escape .Description}} by the JSON-escaped
  // values (the template supplies the surrounding quotes). Unknown placeholders stay as they are.
  std::string ReadDoc() const;
};

// Makes doc available under name, replacing any earlier registration of that name. The document
// must outlive every Lookup that can return it. Safe to call from any thread.
void Register(std::string name, const Spec* doc);

// The document registered under name, or nullptr. Safe to call from any thread.
const Spec* Lookup(std::string_view name);

// This server's API document, registered under its instance name ("swagger") on first use.
const Spec& SwaggerInfo();

// Registers SwaggerInfo(); start-up calls it so that the document is there before the router
// looks for it, whatever the linker did with static initialisers.
void RegisterDocs();

}  // namespace keldra::docs
