/*
 * Sends read-only GET requests to a Docker daemon and turns its JSON into plain structs. Calls go
 * through Get, which settles the API version with a Ping on first use, prefixes the path with it
 * and rejects answers outside 2xx; GetJSON adds parsing, and Raw underneath does the one HTTP
 * exchange. Fields missing from an answer become empty or zero values, while a failed request or a
 * wrong top-level shape becomes an error. The negotiated version is the only state that changes
 * after construction, and mu_ guards it. Log streams are returned raw and need Demultiplex unless
 * the container has a terminal.
 */
#include "lib/dockerclient/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/lenient.h"

namespace keldra::dockerclient {

namespace {

// Without a deadline of the caller's, a request still ends some time.
constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::minutes(2);

// "1.41" as (1, 41); unreadable parts are 0.
std::pair<int, int> VersionParts(std::string_view v) {
  // Both start at 0 because from_chars leaves its target untouched when it finds no digits. The
  // pair compares as numbers, so 1.9 sorts below 1.41, which a text comparison would get wrong.
  int major = 0;
  int minor = 0;
  auto dot = v.find('.');
  // Without a dot, find returns npos; min turns that into the end of the text, so "2" reads as (2,
  // 0).
  std::from_chars(v.data(), v.data() + std::min(dot, v.size()), major);
  if (dot != std::string_view::npos)
    std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  return {major, minor};
}

// Escapes each byte that is neither unreserved in a URL nor listed in keep, so a space becomes
// "%20" and a two-byte UTF-8 letter becomes two escapes.
std::string PercentEncode(std::string_view s, std::string_view keep) {
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and a byte above 0x7F must format
  // as two hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Docker's answers are read leniently: text of another type is absent. Numbers and booleans are
// taken only as JSON numbers and booleans (the lenient reading would also take text, and refuse
// a fraction that Int cuts).
std::string Str(const nlohmann::json& j, const char* key) {
  return record::LenientMember<std::string>(j, key);
}

// A missing, null or non-numeric member gives 0, so callers that must tell absent from zero have
// to check for the key themselves, as DiskUsageVolumes does.
std::int64_t Int(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

bool Bool(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> Strings(const nlohmann::json& j, const char* key) {
  return record::LenientMember<std::vector<std::string>>(j, key);
}

// A null or missing "Labels" gives an empty map, and a label whose value is not text is dropped
// without failing the rest.
std::map<std::string, std::string> Labels(const nlohmann::json& j) {
  std::map<std::string, std::string> out;
  auto it = j.find("Labels");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

std::vector<MountPoint> Mounts(const nlohmann::json& j) {
  std::vector<MountPoint> out;
  auto it = j.find("Mounts");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& m : *it) {
    out.push_back(MountPoint{.Type = Str(m, "Type"),
                             .Name = Str(m, "Name"),
                             .Source = Str(m, "Source"),
                             .Destination = Str(m, "Destination"),
                             .RW = Bool(m, "RW")});
  }
  return out;
}

// Reads one listing entry. Each field falls back on its own, so one odd member does not cost the
// whole container.
ContainerSummary Summary(const nlohmann::json& j) {
  ContainerSummary c;
  c.ID = Str(j, "Id");
  c.Names = Strings(j, "Names");
  c.Image = Str(j, "Image");
  c.ImageID = Str(j, "ImageID");
  c.State = Str(j, "State");
  c.Status = Str(j, "Status");
  c.Created = Int(j, "Created");
  if (auto it = j.find("Ports"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) {
      c.Ports.push_back(Port{.PrivatePort = static_cast<int>(Int(p, "PrivatePort")),
                             .PublicPort = static_cast<int>(Int(p, "PublicPort")),
                             .Type = Str(p, "Type"),
                             .IP = Str(p, "IP")});
    }
  }
  c.Labels = Labels(j);
  c.Mounts = Mounts(j);
  c.SizeRw = Int(j, "SizeRw");
  c.SizeRootFs = Int(j, "SizeRootFs");
  return c;
}

// The daemon's own words for a refusal: {"message": "..."}.
Error DaemonError(int status, const std::string& body) {
  std::string message;
  try {
    auto j = nlohmann::json::parse(body);
    message = Str(j, "message");
  } catch (const std::exception&) {
  }
  if (message.empty()) message = std::string(strings::Trim(body));
  std::string text = fmt::format("Error response from daemon: {}", message);
  if (status == 404) return WrapAs(kErrNotFound, text, Error(message));
  return Error(text);
}

}  // namespace

// Slash, question mark, hash and percent are refused, so the text cannot add a segment or a query
// to the path. The colon is allowed for ids such as "sha256:abc"; an image name with a slash, such
// as "team/app", is refused.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == ':';
  });
}

// Checks only the configuration and contacts nothing, so success does not mean that the daemon is
// running; Ping tells that.
Result<std::unique_ptr<Client>> Client::New(Options options) {
  if (options.TLS) return Failf("docker: TLS daemon connections are not supported");
  std::string_view host = options.Host;
  if (host.starts_with("unix://")) {
    std::string path(host.substr(7));
    if (path.empty() || path.front() != '/')
      return Failf("docker: invalid unix address {:?}", host);
    // The host in this URL is only a placeholder that makes it well formed; the connection goes to
    // the socket path.
    return std::unique_ptr<Client>(new Client(std::move(options), path, "http://docker"));
  }
  if (host.starts_with("tcp://")) {
    std::string addr(host.substr(6));
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    // Trailing slashes are gone by now, so what is refused here is a path, query, fragment, user
    // part or space, which would otherwise end up in front of each request path.
    if (addr.empty() || addr.find_first_of("/?#@ ") != std::string::npos) {
      return Failf("docker: invalid tcp address {:?}", host);
    }
    return std::unique_ptr<Client>(new Client(std::move(options), "", "http://" + addr));
  }
  return Failf("docker: unsupported daemon address {:?}", host);
}

// A configured version always wins. Until a ping has succeeded the newest supported version is
// returned, which Get relies on when negotiation fails.
std::string Client::APIVersion() {
  if (!options_.APIVersion.empty()) return options_.APIVersion;
  std::lock_guard lock(mu_);
  return negotiated_.empty() ? std::string(kMaxAPIVersion) : negotiated_;
}

// Makes one exchange and reports any HTTP status as a success; judging the status is left to Ping
// and Get. Errors here mean that no usable answer came back.
Result<Client::Answer> Client::Raw(const Context& ctx, std::string_view path_and_query,
                                   std::size_t max_body) {
  if (auto err = ctx.Err(); !err) return Fail(err.error());
  // Most hosts without Docker have no socket at all, and the collector asks again and again:
  // that is answered here, so that an idle server never loads the HTTP client to learn it.
  if (struct stat st; !socket_.empty() && ::stat(socket_.c_str(), &st) != 0) {
    return Failf("docker: cannot reach {}: {}", socket_, std::strerror(errno));
  }
  httpclient::Request req;
  req.url = base_ + std::string(path_and_query);
  req.unix_socket = socket_;
  // Proxy settings in the environment are ignored, as the daemon is addressed directly.
  req.use_env_proxy = false;
  req.max_body = max_body;
  req.timeout = kDefaultTimeout;
  if (auto left = ctx.Remaining()) {
    // Rounded up, so that a request cut short by the caller's deadline finds it passed and
    // reports it as such.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left) + std::chrono::milliseconds(1);
    // The shorter of the default and the caller's time wins: with 199.2 ms left, rounding up and
    // adding one gives 201 ms. The lower bound of 1 ms covers a deadline that passed since the
    // check at the top, where the remainder could be zero or negative.
    req.timeout = std::max(std::chrono::milliseconds(1), std::min(req.timeout, ms));
  }
  auto resp = httpclient::Do(req);
  if (!resp) {
    // The context is asked first, so a caller whose deadline passed or who cancelled gets that
    // error instead of a transport failure.
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return Fail(Wrap("docker", resp.error()));
  }
  return Answer{resp->status, std::move(resp->body), std::string(resp->Header("Api-Version"))};
}

// Each successful ping settles the version again, so a daemon replaced by an older or newer one is
// followed. With a configured version this is only a reachability test.
Status Client::Ping(const Context& ctx) {
  // The path carries no version, because it is what the version is learned from.
  auto a = Raw(ctx, "/_ping");
  if (!a) return Fail(a.error());
  if (a->status / 100 != 2) return Fail(DaemonError(a->status, a->body));
  if (options_.APIVersion.empty()) {
    std::string use(kMaxAPIVersion);
    // A daemon at 1.41 is met at 1.41; one at 1.45, or one that sends no version header, gets
    // 1.43.
    if (!a->api_version.empty() && VersionParts(a->api_version) < VersionParts(kMaxAPIVersion)) {
      use = a->api_version;
    }
    // Taken only after the request has finished, so a slow daemon does not block threads that
    // merely read the version.
    std::lock_guard lock(mu_);
    negotiated_ = use;
  }
  return Ok();
}

Result<std::string> Client::Get(const Context& ctx, std::string_view path_and_query,
                                std::size_t max_body) {
  // Negotiation happens on first use and is tried again on later calls until a ping succeeds. Two
  // threads may both ping at the start; each stores its own result.
  if (options_.APIVersion.empty()) {
    bool settled = false;
    {
      // The inner scope releases the lock before Ping, which takes the same non-recursive mutex
      // and would otherwise deadlock.
      std::lock_guard lock(mu_);
      settled = !negotiated_.empty();
    }
    // A failed negotiation leaves the newest version in use, as the daemon may still accept it.
    if (!settled) (void)Ping(ctx);
  }
  auto a = Raw(ctx, fmt::format("/v{}{}", APIVersion(), path_and_query), max_body);
  if (!a) return Fail(a.error());
  if (a->status / 100 != 2) return Fail(DaemonError(a->status, a->body));
  return std::move(a->body);
}

Result<nlohmann::json> Client::GetJSON(const Context& ctx, std::string_view path_and_query) {
  auto body = Get(ctx, path_and_query);
  if (!body) return Fail(body.error());
  // parse throws on malformed, truncated or empty text; catching it here keeps this class's
  // callers on Result errors alone.
  try {
    return nlohmann::json::parse(*body);
  } catch (const std::exception& e) {
    return Failf("docker: unreadable answer to {}: {}", path_and_query, e.what());
  }
}

Result<std::vector<ContainerSummary>> Client::ListContainers(const Context& ctx, bool all,
                                                             bool size) {
  auto j = GetJSON(ctx, fmt::format("/containers/json?all={}&size={}", all ? 1 : 0, size ? 1 : 0));
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Failf("docker: container listing is not a list");
  std::vector<ContainerSummary> out;
  out.reserve(j->size());
  for (const auto& c : *j) {
    // Entries that are not objects are skipped, so the result can be shorter than the daemon's
    // array.
    if (c.is_object()) out.push_back(Summary(c));
  }
  return out;
}

Result<std::vector<NetworkSummary>> Client::ListNetworks(const Context& ctx) {
  auto j = GetJSON(ctx, "/networks");
  if (!j) return Fail(j.error());
  if (!j->is_array()) return Failf("docker: network listing is not a list");
  std::vector<NetworkSummary> out;
  for (const auto& n : *j) {
    if (n.is_object()) out.push_back({Str(n, "Id"), Str(n, "Name"), Str(n, "Driver")});
  }
  return out;
}

Result<std::int64_t> Client::NetworkContainerCount(const Context& ctx, std::string_view id) {
  if (!ValidID(id)) return Failf("docker: invalid network id {:?}", id);
  auto j = GetJSON(ctx, fmt::format("/networks/{}", id));
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("docker: network inspection is not an object");
  auto c = j->find("Containers");
  // "Containers" is an object with one member per attached container, so its size is the count;
  // missing or null means none.
  return c != j->end() && c->is_object() ? static_cast<std::int64_t>(c->size()) : 0;
}

Result<ContainerInspect> Client::InspectContainer(const Context& ctx, std::string_view id) {
  if (!ValidID(id)) return Failf("docker: invalid container id {:?}", id);
  auto j = GetJSON(ctx, fmt::format("/containers/{}/json", id));
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Failf("docker: container inspection is not an object");
  ContainerInspect c;
  c.ID = Str(*j, "Id");
  c.Image = Str(*j, "Image");
  c.Created = Str(*j, "Created");
  if (auto st = j->find("State"); st != j->end() && st->is_object()) {
    c.FinishedAt = Str(*st, "FinishedAt");
  }
  if (auto cfg = j->find("Config"); cfg != j->end() && cfg->is_object()) {
    // Tells a container with an empty configuration from an answer that had none, which the empty
    // fields alone cannot show.
    c.HasConfig = true;
    c.Labels = Labels(*cfg);
    c.ConfigImage = Str(*cfg, "Image");
    c.Entrypoint = Strings(*cfg, "Entrypoint");
    c.Cmd = Strings(*cfg, "Cmd");
    c.Tty = Bool(*cfg, "Tty");
  }
  if (auto hc = j->find("HostConfig"); hc != j->end() && hc->is_object()) {
    c.NanoCPUs = Int(*hc, "NanoCpus");
    c.CPUQuota = Int(*hc, "CpuQuota");
    c.CPUPeriod = Int(*hc, "CpuPeriod");
  }
  c.Mounts = Mounts(*j);
  // Must stay last: the move empties the document that all the reads above depend on.
  c.Raw = std::move(*j);
  return c;
}

Result<std::string> Client::ContainerStatsOneShot(const Context& ctx, std::string_view id) {
  if (!ValidID(id)) return Failf("docker: invalid container id {:?}", id);
  // stream=false makes the daemon end its answer after one sample; a continuous stream would keep
  // the request open until its timeout.
  return Get(ctx, fmt::format("/containers/{}/stats?stream=false", id));
}

Result<std::string> Client::ContainerLogs(const Context& ctx, std::string_view id,
                                          const LogsOptions& options) {
  if (!ValidID(id)) return Failf("docker: invalid container id {:?}", id);
  // Tail is free text, so it is encoded to remain one value: "2&x=1" is sent as "2%26x%3D1" and
  // cannot add a parameter.
  return Get(ctx, fmt::format("/containers/{}/logs?stdout={}&stderr={}&timestamps={}&tail={}", id,
                              options.Stdout ? 1 : 0, options.Stderr ? 1 : 0,
                              options.Timestamps ? 1 : 0, PercentEncode(options.Tail, "")));
}

Result<std::string> Client::DockerRootDir(const Context& ctx) {
  auto j = GetJSON(ctx, "/info");
  if (!j) return Fail(j.error());
  std::string dir = Str(*j, "DockerRootDir");
  if (dir.empty()) return Failf("docker: the daemon did not say where it keeps its data");
  return dir;
}

Result<std::vector<VolumeUsage>> Client::DiskUsageVolumes(const Context& ctx) {
  auto j = GetJSON(ctx, "/system/df?type=volume");
  if (!j) return Fail(j.error());
  std::vector<VolumeUsage> out;
  auto it = j->find("Volumes");
  // No volumes is a normal state, so a missing or null list gives an empty result, not an error.
  if (it == j->end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    VolumeUsage u{.Name = Str(v, "Name")};
    if (auto ud = v.find("UsageData"); ud != v.end() && ud->is_object()) {
      u.HasUsage = true;
      // Int would turn a missing size into 0, which reads as an empty volume, so absence is kept
      // apart as -1.
      u.Size = ud->contains("Size") ? Int(*ud, "Size") : -1;
    }
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::string> Client::CopyFromContainer(const Context& ctx, std::string_view id,
                                              std::string_view path, std::size_t max_bytes) {
  if (!ValidID(id)) return Failf("docker: invalid container id {:?}", id);
  // Slashes stay readable in the query value while other special characters are escaped: "/a b"
  // becomes "/a%20b".
  return Get(ctx, fmt::format("/containers/{}/archive?path={}", id, PercentEncode(path, "/")),
             max_bytes);
}

Result<std::vector<std::string>> Client::ImageRepoDigests(const Context& ctx,
                                                          std::string_view image) {
  // An id or a name without a slash passes, such as "nginx:1.25".
  if (!ValidID(image)) return Failf("docker: invalid image id {:?}", image);
  auto j = GetJSON(ctx, fmt::format("/images/{}/json", image));
  if (!j) return Fail(j.error());
  return Strings(*j, "RepoDigests");
}

Result<ImageInspect> Client::InspectImage(const Context& ctx, std::string_view image) {
  if (!ValidID(image)) return Failf("docker: invalid image id {:?}", image);
  auto j = GetJSON(ctx, fmt::format("/images/{}/json", image));
  if (!j) return Fail(j.error());
  ImageInspect out{.RepoTags = Strings(*j, "RepoTags"), .RepoDigests = Strings(*j, "RepoDigests")};
  if (auto cfg = j->find("Config"); cfg != j->end() && cfg->is_object()) {
    out.HasConfig = true;
    out.Labels = Labels(*cfg);
    out.Env = Strings(*cfg, "Env");
  }
  return out;
}

// ValidID does not fit here, since references contain slashes and "@". Those and the colon are
// kept, so "ghcr.io/team/app:1.2" goes into the path unchanged, and everything else special is
// escaped.
Result<std::string> Client::DistributionDigest(const Context& ctx, std::string_view reference) {
  if (reference.empty()) return Failf("docker: empty image reference");
  auto j = GetJSON(ctx, fmt::format("/distribution/{}/json", PercentEncode(reference, "/:@")));
  if (!j) return Fail(j.error());
  auto d = j->find("Descriptor");
  if (d == j->end() || !d->is_object()) return Failf("docker: no descriptor for {:?}", reference);
  return Str(*d, "digest");
}

Status Demultiplex(std::string_view stream, std::string& out) {
  // Each frame: one byte naming the stream (0 in, 1 out, 2 err), three zero bytes, a 32-bit
  // big-endian length, then that many bytes.
  while (!stream.empty()) {
    if (stream.size() < 8) return Failf("docker: log frame header cut short");
    // Through unsigned char first, as a plain char of 0x80 or more may be negative and would
    // spread its sign over the upper bits of the length.
    auto b = [&](int i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(stream[i]));
    };
    std::uint32_t kind = b(0);
    // Length bytes 0, 0, 1, 2 give 256 + 2 = 258.
    std::size_t len = (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
    stream.remove_prefix(8);
    std::size_t have = std::min(len, stream.size());
    // Appended before the length check so that a cut frame still yields its part: with 10 bytes
    // announced and 4 present, those 4 are kept and then the call fails. Frames of other kinds are
    // passed over but still consumed.
    if (kind == 1 || kind == 2) out.append(stream.substr(0, have));
    if (have < len) return Failf("docker: log frame cut short");
    // Reached only when the whole payload is present, as removing more than the view holds is
    // undefined.
    stream.remove_prefix(len);
  }
  return Ok();
}

}  // namespace keldra::dockerclient
