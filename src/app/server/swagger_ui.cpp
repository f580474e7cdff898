/*
 * Answers three paths with text held in the executable or registered in the process: an HTML page,
 * the script it loads, and the API document the script renders. The handler chooses by the `any`
 * route parameter and gives other values a 404. In the browser the page asks for "ui.js" and the
 * script asks for "doc.json", both by relative name, so the three must be served side by side
 * under one directory. The handler keeps nothing between requests.
 */
#include "app/server/swagger_ui.h"

#include <string_view>

#include "docs/docs.h"

namespace keldra::app::server {

namespace {

// The ids title, info and ops are where the script writes, and the classes m, p, s, body and those
// named after HTTP methods are the ones it puts on the elements it builds, so a rename here needs
// the same rename in kScript.
constexpr std::string_view kPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Corvane API</title>
<style>
body{font:14px/1.45 system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1d2330}
header{background:#1d2330;color:#fff;padding:16px 24px}
header h1{margin:0;font-size:20px}header p{margin:4px 0 0;opacity:.8}
main{max-width:1000px;margin:0 auto;padding:16px}
h2{font-size:16px;margin:24px 0 8px;text-transform:capitalize}
details{background:#fff;border:1px solid #d9dde5;border-radius:6px;margin:6px 0}
summary{cursor:pointer;padding:8px 12px;display:flex;gap:12px;align-items:center}
.m{font:600 12px monospace;padding:2px 8px;border-radius:4px;color:#fff;min-width:56px;text-align:center}
.get{background:#2f7dd1}.post{background:#2b9a5b}.put{background:#c98a1b}.patch{background:#8a5cc9}.delete{background:#cc3d3d}
.p{font-family:monospace}.s{color:#5b6476}
.body{padding:0 12px 12px}table{border-collapse:collapse;width:100%}td,th{border-top:1px solid #eceef2;padding:4px 6px;text-align:left;vertical-align:top}
code,pre{font-family:monospace;font-size:12px}pre{background:#f0f2f5;padding:8px;overflow:auto}
</style>
</head>
<body>
<header><h1 id="title">API</h1><p id="info"></p></header>
<main id="ops"><p>Loading the API document&hellip;</p></main>
<script src="ui.js"></script>
</body>
</html>
)html";

// Text from the document goes into the page through textContent, so markup in a description shows
// as plain characters. Operations are grouped by their first tag, or under "other" without one,
// and the groups are sorted by name. With basePath "/api/v1", a get on "/nodes" is shown as "GET
// /api/v1/nodes". A failed fetch, parse or rendering step ends in the catch, which replaces the
// content of ops with the reason.
constexpr std::string_view kScript = R"js('use strict';
(function () {
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const schemaText = (s) => (s ? JSON.stringify(s, null, 2) : '');
  fetch('doc.json').then((r) => r.json()).then((doc) => {
    document.getElementById('title').textContent = doc.info.title + ' ' + doc.info.version;
    document.getElementById('info').textContent = (doc.info.description || '') + ' Base path: ' + doc.basePath;
    const groups = {};
    for (const [path, ops] of Object.entries(doc.paths || {})) {
      for (const [method, op] of Object.entries(ops)) {
        const tag = (op.tags && op.tags[0]) || 'other';
        (groups[tag] = groups[tag] || []).push({ path, method, op });
      }
    }
    const root = document.getElementById('ops');
    root.textContent = '';
    for (const tag of Object.keys(groups).sort()) {
      root.appendChild(el('h2', '', tag));
      for (const { path, method, op } of groups[tag]) {
        const d = el('details');
        const s = el('summary');
        s.appendChild(el('span', 'm ' + method, method.toUpperCase()));
        s.appendChild(el('span', 'p', doc.basePath + path));
        s.appendChild(el('span', 's', op.summary || ''));
        d.appendChild(s);
        const body = el('div', 'body');
        if (op.description) body.appendChild(el('p', '', op.description));
        if (op.security) body.appendChild(el('p', 's', 'Requires a signed-in user.'));
        if (op.parameters && op.parameters.length) {
          const t = el('table');
          t.appendChild(el('tr')).append(el('th', '', 'Parameter'), el('th', '', 'In'), el('th', '', 'Type'), el('th', '', 'Description'));
          for (const p of op.parameters) {
            t.appendChild(el('tr')).append(el('td', 'p', p.name + (p.required ? ' *' : '')), el('td', '', p.in),
              el('td', '', p.type || (p.schema ? 'object' : '')), el('td', '', p.description || ''));
          }
          body.appendChild(t);
        }
        for (const [code, resp] of Object.entries(op.responses || {})) {
          body.appendChild(el('p', '', code + ' ' + (resp.description || '')));
          if (resp.schema) body.appendChild(el('pre', '', schemaText(resp.schema)));
        }
        d.appendChild(body);
        root.appendChild(d);
      }
    }
  }).catch((err) => {
    document.getElementById('ops').textContent = 'The API document could not be loaded: ' + err;
  });
})();
)js";

}  // namespace

http::Handler SwaggerHandler() {
  return [](http::Request& req, http::Response& resp) {
    std::string_view any = req.Param("any");
    // The parameter is compared with its leading slash, so the route has to deliver "/ui.js"
    // rather than "ui.js"; an empty value counts as the directory itself.
    if (any == "/" || any.empty() || any == "/index.html") {
      resp.SetText(200, std::string(kPage), "text/html; charset=utf-8");
      return;
    }
    if (any == "/ui.js") {
      resp.SetText(200, std::string(kScript), "application/javascript; charset=utf-8");
      return;
    }
    if (any == "/doc.json") {
      // Looked up at each request, not when the handler is made, so the document may be registered
      // later than the route. Without it the page still loads and shows that the document could
      // not be loaded.
      const docs::Spec* doc = docs::Lookup("swagger");
      if (!doc) {
        resp.SetJSON(500, R"({"error":"API document not registered"})");
        return;
      }
      resp.SetJSON(200, doc->ReadDoc());
      return;
    }
    resp.status = 404;
    resp.body.clear();
  };
}

}  // namespace keldra::app::server
