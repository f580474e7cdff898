/*
 * Finds the image lines of a compose file by indentation alone and replaces their values without
 * parsing the YAML. One scanner walks the lines and reports each service's image with its line
 * index; reading collects these reports in a map, while rewriting uses the index to change that
 * line in a copy. Lines are joined again exactly as they were split, which keeps all others
 * unchanged. The file function checks every image first, then rewrites in memory, and touches the
 * disk only when a service was found, backup before original.
 */
#include "appbackup/compose.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "lib/base/strings.h"

namespace keldra::appbackup {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A text with n line breaks gives n + 1 lines: "a\nb\n" becomes "a", "b" and "". Joining them with
// "\n" therefore restores the text exactly. A carriage return stays at the end of its line.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::size_t Indent(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && IsBlank(line[n])) ++n;
  return n;
}

// Both views point into the scanned text and are valid only as long as it is.
struct KeyLine {
  std::string_view key;
  std::string_view value;
};

// A "key: value" line (already trimmed); list items and lines without a key are not.
std::optional<KeyLine> SplitKey(std::string_view trimmed) {
  if (trimmed == "-" || trimmed.starts_with("- ")) return std::nullopt;
  // The first colon separates key and value, so "image: nginx:1" gives "image" and "nginx:1".
  std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || colon < 1) return std::nullopt;
  std::string_view key = strings::Trim(trimmed.substr(0, colon));
  if (key.empty() || key.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
  return KeyLine{key, strings::Trim(trimmed.substr(colon + 1))};
}

// The value before a trailing comment: a "#" outside quotes right after a blank begins it.
std::string_view CutTrailingComment(std::string_view text) {
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#' && i > 0 && IsBlank(text[i - 1])) {
      // The blanks before the "#" go too: "nginx:1 # pin" gives "nginx:1", while "app#1" stays
      // whole because no blank precedes the "#".
      std::size_t end = i;
      while (end > 0 && IsBlank(text[end - 1])) --end;
      return text.substr(0, end);
    }
  }
  return text;
}

std::string_view Unquote(std::string_view text) {
  text = strings::Trim(text);
  // At least two characters are needed, or a lone quote would count as both the opening and the
  // closing one.
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
      text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

// Calls fn(service, image, line index) for every image line of every service.
void ForEachServiceImage(
    const std::vector<std::string_view>& lines,
    const std::function<void(std::string_view, std::string_view, std::size_t)>& fn) {
  bool in_services = false;
  std::size_t services_indent = 0;
  bool has_service_indent = false;
  std::size_t service_indent = 0;
  std::optional<std::string_view> service;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view trimmed = strings::Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    std::size_t indent = Indent(line);
    // A line no deeper than "services" ends the block. It is not skipped but goes on to the check
    // at the end of the loop, since it may open a block itself.
    if (in_services && indent <= services_indent) {
      in_services = false;
      has_service_indent = false;
      service.reset();
    }
    if (in_services) {
      if (!has_service_indent) {
        // The first setting below "services" fixes the column of the service names, so any
        // indentation width works.
        service_indent = indent;
        has_service_indent = true;
      }
      if (indent == service_indent) {
        auto kl = SplitKey(trimmed);
        // A line in this column without a key clears the service, so that image lines below it are
        // not credited to the one before.
        service = kl ? std::optional(kl->key) : std::nullopt;
      } else if (indent > service_indent && service) {
        auto kl = SplitKey(trimmed);
        if (kl && kl->key == "image") fn(*service, Unquote(CutTrailingComment(kl->value)), i);
      }
      continue;
    }
    auto kl = SplitKey(trimmed);
    if (kl && kl->key == "services") {
      in_services = true;
      services_indent = indent;
    }
  }
}

// The line with its image value replaced; quoting, spacing and a trailing comment stay.
std::string ReplaceImageValue(std::string_view line, std::string_view image) {
  std::size_t at = line.find("image:");
  if (at == std::string_view::npos) return std::string(line);
  // Skips the 6 characters of "image:"; everything up to here is copied unchanged.
  std::size_t after = at + 6;
  std::size_t value_start = after;
  while (value_start < line.size() && IsBlank(line[value_start])) ++value_start;
  std::string_view space = line.substr(after, value_start - after);
  std::string_view rest = line.substr(value_start);
  // A carriage return ends the line's content, not its value.
  std::string_view cr;
  if (rest.ends_with('\r')) {
    cr = "\r";
    rest.remove_suffix(1);
  }
  std::string_view value = CutTrailingComment(rest);
  // Begins with the blanks before the "#", so with b:2 as the new image, the line 'image: "a:1"  #
  // pin' becomes 'image: "b:2"  # pin'.
  std::string_view comment = rest.substr(value.size());
  std::string out(line.substr(0, after));
  // YAML needs a blank between the colon and a value, so one is added when the line ended right
  // after the colon.
  out += space.empty() ? std::string_view(" ") : space;
  std::string quote;
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) quote = value.front();
  out += quote;
  out += image;
  out += quote;
  out += comment;
  out += cr;
  return out;
}

}  // namespace

ImageMap ComposeImages(std::string_view text) {
  ImageMap images;
  ForEachServiceImage(SplitLines(text),
                      [&](std::string_view service, std::string_view image, std::size_t) {
                        images[std::string(service)] = std::string(image);
                      });
  return images;
}

Rewritten RewriteImages(std::string_view text, const ImageMap& images) {
  std::vector<std::string_view> lines = SplitLines(text);
  // The edits go into copies, while the scanner keeps reading views of the unchanged text.
  std::vector<std::string> replaced(lines.begin(), lines.end());
  std::set<std::string> done;
  ForEachServiceImage(lines, [&](std::string_view service, std::string_view, std::size_t i) {
    auto it = images.find(std::string(service));
    if (it == images.end()) return;
    replaced[i] = ReplaceImageValue(lines[i], it->second);
    done.insert(it->first);
  });
  Rewritten out;
  out.text = strings::Join(replaced, "\n");
  for (const auto& [service, image] : images) {
    // Services are reported in the map's sorted order.
    if (!done.contains(service)) out.missing.push_back(service);
  }
  return out;
}

Status CheckImageRef(std::string_view image) {
  if (image.empty()) return Failf("empty image reference");
  // Unsigned, so that bytes above 0x7f, as in UTF-8 text, do not turn negative and fall under the
  // 0x20 limit.
  for (unsigned char c : image) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\'' || c == '#') {
      return Failf("image reference {} holds white space, a quote or a control character",
                   strings::Quoted(image));
    }
  }
  return Ok();
}

Result<std::vector<std::string>> RewriteComposeFile(const std::string& path,
                                                    const ImageMap& images) {
  // All images are checked before the file is opened, even those for services it may not contain.
  for (const auto& [service, image] : images) {
    if (auto st = CheckImageRef(image); !st) return Fail(st.error());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, std::strerror(errno));
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Failf("read {}", path);
  std::string text = buf.str();
  Rewritten out = RewriteImages(text, images);
  // No service was found, or the map is empty: file and earlier backup stay as they are.
  if (out.missing.size() == images.size()) return out.missing;

  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  auto write = [&](const std::string& target, const std::string& bytes) -> Status {
    std::ofstream f(target, std::ios::binary | std::ios::trunc);
    if (f) f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so an error such as a full disk may only show in the stream's
    // state afterwards.
    if (f) f.close();
    if (!f) return Failf("{}", std::strerror(errno));
    if (::chmod(target.c_str(), mode) != 0) return Failf("{}", std::strerror(errno));
    return Ok();
  };
  // The backup is complete before the original is truncated, so a failure in the second write
  // still leaves the previous text on disk.
  if (auto w = write(path + ".bak", text); !w) {
    return Fail(Wrap(fmt::format("write {}.bak", path), w.error()));
  }
  if (auto w = write(path, out.text); !w)
    return Fail(Wrap(fmt::format("write {}", path), w.error()));
  return out.missing;
}

}  // namespace keldra::appbackup
